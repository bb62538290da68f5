// Configuration-database access against a private MariaDB server: name
// lookup in joins and reused results, NULLs, the end of the rows, the lookup
// of a missing name, and concurrent connections from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lum_database.h"
#include "mariadb_fixture.h"

namespace {

// One MariaDB server serves the whole suite and is seeded once; each test opens its own lum_db and
// result, so tests share rows but no connection state.
class LumDatabase : public ::testing::Test {
protected:
    // Beamline 8 has a NULL Name and ZEL 4 a NULL LocalDatabaseFileName, for the NULL test; ZEL 3
    // joins to beamline 7.
    static void SetUpTestSuite() {
        fixture_ = std::make_unique<zeltest::MariaDbFixture>();
        fixture_->execute(
            "INSERT INTO Beamlines (id, Name) VALUES (7, 'BL-7'), (8, NULL);"
            "INSERT INTO ZEL (id, HostName, InstanceName, BeamlineID, LocalDatabaseFileName) VALUES"
            " (3, 'hostA', 'bl7a', 7, '/tmp/a.db'), (4, 'hostB', 'bl8', 8, NULL);");
    }
    static void TearDownTestSuite() { fixture_.reset(); }

    // Connects as the read-only user zel with an empty password.
    void connect(lum_db& db) {
        // Host, database, user, password and port are all set before connect, whose 0 means
        // success and is required before any query.
        db.set_connection(fixture_->host().c_str(), "beamline_configuration", "zel", "");
        db.set_port(fixture_->port());
        ASSERT_EQ(db.connect(), 0);
    }

    static std::unique_ptr<zeltest::MariaDbFixture> fixture_;
};

// The static member is only declared in the class, so it needs this one definition outside it.
std::unique_ptr<zeltest::MariaDbFixture> LumDatabase::fixture_;

// D.id and B.id both end in id; the qualified names reach their own columns, while the bare name
// id resolves to column 0, D.id, whose value is 3.
TEST_F(LumDatabase, JoinWithTwoIdColumnsKeepsQualifiedAndBareNamesApart) {
    lum_db db;
    connect(db);
    lum_database_result result;
    ASSERT_EQ(db.query("SELECT D.id, B.id, B.Name FROM ZEL D, Beamlines B WHERE B.id = D.BeamlineID AND D.id = 3",
                       result),
              0);
    EXPECT_EQ(result.num_rows(), 1u);
    ASSERT_EQ(result.get_next_row(), 0);
    EXPECT_STREQ(result["D.id"], "3");
    EXPECT_STREQ(result["B.id"], "7");
    EXPECT_STREQ(result["id"], "3");  // the bare name: the first column that carried it
    EXPECT_STREQ(result["Name"], "BL-7");
    EXPECT_STREQ(result["B.Name"], "BL-7");
}

TEST_F(LumDatabase, ReusedResultKeepsTheFirstBareIndexAndTakesTheLatestQualifiedOne) {
    lum_db db;
    connect(db);
    lum_database_result result;
    ASSERT_EQ(db.query("SELECT id, Name FROM Beamlines WHERE id = 7", result), 0);
    ASSERT_EQ(result.get_next_row(), 0);
    EXPECT_STREQ(result["Name"], "BL-7");

    // Name now sits at index 0: the qualified name follows, the bare one
    // still points at index 1 (callers use a fresh result for this reason).
    ASSERT_EQ(db.query("SELECT Name, id FROM Beamlines WHERE id = 7", result), 0);
    ASSERT_EQ(result.get_next_row(), 0);
    EXPECT_STREQ(result["Beamlines.Name"], "BL-7");
    // The bare name Name still maps to index 1 from the first query, and index 1 now holds id, so
    // it yields "7" rather than "BL-7".
    EXPECT_STREQ(result["Name"], "7");
    EXPECT_STREQ(result["Beamlines.id"], "7");
}

TEST_F(LumDatabase, NullIsANullPointerAndRowsEndForGood) {
    lum_db db;
    connect(db);
    lum_database_result result;
    ASSERT_EQ(db.query("SELECT D.LocalDatabaseFileName, B.Name FROM ZEL D, Beamlines B "
                       "WHERE B.id = D.BeamlineID AND D.id = 4",
                       result),
              0);
    ASSERT_EQ(result.get_next_row(), 0);
    // A NULL column comes back as a null pointer, not as an empty string.
    EXPECT_EQ(result["D.LocalDatabaseFileName"], nullptr);
    EXPECT_EQ(result["B.Name"], nullptr);
    // ZEL 4 joins to exactly one beamline, so after the single row get_next_row returns 1 and
    // keeps returning 1 on every further call.
    EXPECT_EQ(result.get_next_row(), 1);
    EXPECT_EQ(result.get_next_row(), 1);
    EXPECT_EQ(result.get_next_row(), 1);
}

TEST_F(LumDatabase, NothingStoredMeansNoRows) {
    lum_database_result result;
    // A result that no query filled reports zero rows, ends at once with 1, and can still be freed
    // with 0.
    EXPECT_EQ(result.num_rows(), 0u);
    EXPECT_EQ(result.get_next_row(), 1);
    EXPECT_EQ(result.free_result(), 0);
}

TEST_F(LumDatabase, FailuresAreReportedAndReturned) {
    lum_db db;
    connect(db);
    lum_database_result result;
    // An unknown column and a refused statement both come back as 1 from query instead of ending
    // the process.
    EXPECT_EQ(db.query("SELECT nope FROM Beamlines", result), 1);
    EXPECT_EQ(db.query("DELETE FROM Beamlines", result), 1);  // zel may only read

    lum_db wrong;
    wrong.set_connection(fixture_->host().c_str(), "beamline_configuration", "zel", "not-the-password");
    wrong.set_port(fixture_->port());
    // A refused login gives 1 from connect and leaves connected() at 0.
    EXPECT_EQ(wrong.connect(), 1);
    EXPECT_EQ(wrong.connected(), 0);
}

TEST_F(LumDatabase, EscapedTextStaysAValue) {
    lum_db db;
    connect(db);
    lum_database_result result;
    // With its quotes escaped, the whole text is compared as one InstanceName, which no row has,
    // so no row comes back.
    const std::string hostile = db.escape("x' OR '1'='1");
    const std::string sql = "SELECT id FROM ZEL WHERE InstanceName = '" + hostile + "'";
    ASSERT_EQ(db.query(sql.c_str(), result), 0);
    EXPECT_EQ(result.num_rows(), 0u);
}

TEST_F(LumDatabase, MissingNameListsTheNamesAndEndsTheProcess) {
    // The fast style forks and runs the block in the child; exits 3 and 4 tell a failed query or
    // row apart from the expected exit code 1 with the listed message on stderr.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            lum_db db;
            connect(db);
            lum_database_result result;
            if (db.query("SELECT D.id FROM ZEL D WHERE D.id = 3", result) != 0) std::exit(3);
            if (result.get_next_row() != 0) std::exit(4);
            (void)result["D.nope"];
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "fieldname 'D.nope' does not exist in query result\nlist of fieldnames in result:");
}

// Four threads run ten connect-and-query rounds each, forty in all, every round with its own
// lum_db; failures is atomic because every lambda shares it by reference.
TEST_F(LumDatabase, ThreadsQueryAtTheSameTimeOnTheirOwnConnections) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                lum_db db;
                db.set_connection(fixture_->host().c_str(), "beamline_configuration", "zel", "");
                db.set_port(fixture_->port());
                lum_database_result result;
                if (db.connect() != 0 || db.query("SELECT Name FROM Beamlines WHERE id = 7", result) != 0 ||
                    result.get_next_row() != 0 || std::string(result["Name"]) != "BL-7")
                    ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
