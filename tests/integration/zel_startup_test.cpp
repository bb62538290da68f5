// Start-up of the real zel program against a private MariaDB server: which
// configuration row it takes, and every start-up failure ending with its
// line and status 1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "mariadb_fixture.h"
#include "test_support.h"

namespace {

using zeltest::local_host_name;

using namespace std::chrono_literals;

// All tests share one MariaDB server, created before the first test and destroyed after the last.
// SetUp empties the configuration tables before each test, and each test gets its own TempDir for
// the device file and the logs.
class ZelStartup : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fixture_ = std::make_unique<zeltest::MariaDbFixture>(); }
    static void TearDownTestSuite() { fixture_.reset(); }

    // Every test starts from beamline 1 and one KORS row with port '1'. Only the ZEL rows differ
    // between tests.
    void SetUp() override {
        fixture_->clear_configuration();
        fixture_->execute(
            "INSERT INTO Beamlines (id, Name) VALUES (1, 'BL-1');"
            "INSERT INTO KORS (BeamlineID, HostName, ListeningPort) VALUES (1, '127.0.0.1', '1');");
        // The ZEL rows must name the same host that zel reads for itself, otherwise zel finds no
        // row.
        host_ = local_host_name();
    }

    // Adds a ZEL row for this host; `columns` and `values` extend the insert.
    void add_zel(const std::string& instance_sql, const std::string& extra_columns = "",
                 const std::string& extra_values = "") {
        // instance_sql is pasted in as raw SQL, so callers pass the quotes themselves ("'bl1'").
        // extra_columns and extra_values must each start with a comma, for example ",
        // AutoFlushPeriod" and ", 1000".
        fixture_->execute("INSERT INTO ZEL (HostName, InstanceName, BeamlineID, LocalDatabaseFileName" +
                          extra_columns + ") VALUES ('" + host_ + "', " + instance_sql + ", 1, '" +
                          (dir_ / "devices.db").string() + "'" + extra_values + ")");
    }

    // Runs zel with the arguments until it ends (at most `timeout`).
    std::unique_ptr<zeltest::ChildProcess> start(std::vector<std::string> arguments,
                                                 std::map<std::string, std::string> extra_environment = {}) {
        // The zel binary is argv[0], and the test's arguments follow it in order.
        std::vector<std::string> argv{(zeltest::bin_dir() / "zel").string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        auto environment = fixture_->zel_environment();
        // Entries in extra_environment replace the fixture's entries with the same key. Other keys
        // are added.
        for (const auto& [key, value] : extra_environment) environment[key] = value;
        return std::make_unique<zeltest::ChildProcess>(argv, environment, dir_ / "out.log", dir_ / "err.log");
    }
    // If zel does not end within 60 s, the timeout is recorded as a failure and -1 is returned, so
    // the caller's comparison with 1 also fails. Assigning zel_ destroys the previous process
    // object.
    int run(std::vector<std::string> arguments, std::map<std::string, std::string> extra_environment = {}) {
        zel_ = start(std::move(arguments), std::move(extra_environment));
        const auto status = zel_->wait_for(60s);
        EXPECT_TRUE(status.has_value()) << "zel did not end\n" << out() << err();
        return status.value_or(-1);
    }
    // Before any start, zel_ is null and both logs read as empty.
    std::string out() const { return zel_ ? zel_->out() : ""; }
    std::string err() const { return zel_ ? zel_->err() : ""; }

    static std::unique_ptr<zeltest::MariaDbFixture> fixture_;
    zeltest::TempDir dir_;
    std::string host_;
    std::unique_ptr<zeltest::ChildProcess> zel_;
};

std::unique_ptr<zeltest::MariaDbFixture> ZelStartup::fixture_;

// With no ZEL row for this host, zel still logs the host name, then reports the missing
// configuration and exits with 1.
TEST_F(ZelStartup, NoRowForThisHost) {
    EXPECT_EQ(run({}), 1);
    EXPECT_NE(out().find("main -- local host name: " + host_ + "\n"), std::string::npos);
    EXPECT_NE(err().find("main -- configuration data not found for zel\n"), std::string::npos) << err();
}

// Two rows for one host and no instance name on the command line: zel lists each row as a command
// line to try.
TEST_F(ZelStartup, TwoRowsWithoutAnInstanceNameListsBoth) {
    add_zel("'bl1_a'");
    add_zel("'bl1_b'");
    EXPECT_EQ(run({}), 1);
    const std::string expected = "main -- found more than one configuration for this ZEL\n"
                                 "More than one instance of ZEL can run on " + host_ + "\n"
                                 "Be more specific. Try one of the following...\n"
                                 "zel bl1_a\n"
                                 "zel bl1_b\n";
    EXPECT_NE(err().find(expected), std::string::npos) << err();
}

// When the given name itself matches two rows, zel prints only the "more than one" line and no
// list of suggestions.
TEST_F(ZelStartup, TwoRowsWithTheGivenInstanceNameOnlySayThereAreSeveral) {
    add_zel("'bl1'");
    add_zel("'bl1'");
    EXPECT_EQ(run({"bl1"}), 1);
    EXPECT_NE(err().find("main -- found more than one configuration for this ZEL\n"), std::string::npos) << err();
    EXPECT_EQ(err().find("Be more specific"), std::string::npos) << err();
    EXPECT_EQ(err().find("zel bl1"), std::string::npos) << err();
}

// Each case removes exactly one required value from an otherwise complete configuration and
// expects its own error line.
TEST_F(ZelStartup, MissingRequiredValuesEndTheStartUp) {
    struct Case {
        const char* name;
        const char* sql;
        const char* line;
    } cases[] = {
        {"LocalDatabaseFileName", "UPDATE ZEL SET LocalDatabaseFileName = NULL",
         "main -- configuration database does not have LocalDatabaseFileName defined\n"},
        {"KORS host", "UPDATE KORS SET HostName = NULL", "main -- KORS hostname not in configuration database.\n"},
        {"KORS port", "UPDATE KORS SET ListeningPort = NULL",
         "main -- KORS connection port not specified in configuration database.\n"},
        {"instance name", "UPDATE ZEL SET InstanceName = NULL",
         "main -- ZEL instance name not specified in configuration database.\n"
         "This value is used by ZEL to announce itself to KORS.\n"},
    };
    for (const auto& c : cases) {
        // SetUp is called again so each case starts from cleared tables with the KORS values
        // restored, since earlier cases set some of them to NULL.
        SetUp();
        add_zel("'bl1'");
        fixture_->execute(c.sql);
        EXPECT_EQ(run({}), 1) << c.name;
        EXPECT_NE(err().find(c.line), std::string::npos) << c.name << "\n" << err();
    }
}

// With the period columns left NULL, every period falls back to a default, yet "default" appears
// only once, in the watchdog line.
TEST_F(ZelStartup, NullPeriodsUseDefaultsAndOnlyTheWatchdogOneIsReported) {
    add_zel("'bl1'");
    zel_ = start({});
    // Reaching this log line means the configuration was read, so zel is stopped here.
    ASSERT_TRUE(zel_->wait_for_output("main: initialize local database", 60s)) << out() << err();
    zel_->stop();
    const std::string log = out();
    EXPECT_NE(log.find("zel table id is : "), std::string::npos);
    EXPECT_NE(log.find("This ZEL serves beamline BL-1\n"), std::string::npos);
    // The KORS port value '1' from SetUp is printed on a line of its own after the "get listening
    // port" line.
    EXPECT_NE(log.find("main:  get kors hostname\nmain: get listening port\n1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("main: get ZEL instance name bl1\n"), std::string::npos);
    EXPECT_NE(log.find("main: using default watchdog time 500ms\n"), std::string::npos) << log;
    EXPECT_EQ(zeltest::count_occurrences(log, "default"), 1u) << log;
}

TEST_F(ZelStartup, GivenPeriodsAreNotReportedAsDefaults) {
    // Both extra lists start with a comma and are appended after LocalDatabaseFileName in column
    // order.
    add_zel("'bl1'", ", AutoFlushPeriod, DevicePollPeriod, WatchdogKickPeriod, privateNode",
            ", 1000, 100, 250, 'ctrl-net'");
    zel_ = start({"bl1"});
    ASSERT_TRUE(zel_->wait_for_output("main: initialize local database", 60s)) << out() << err();
    zel_->stop();
    // With every period given, no "default" text may appear in the log.
    EXPECT_EQ(out().find("default"), std::string::npos) << out();
}

TEST_F(ZelStartup, InstanceNameWithAQuoteSelectsTheLiteralName) {
    // In SQL, 'o''brien' is the literal o'brien. The second row makes sure the name truly picks
    // one row out of two.
    add_zel("'o''brien'");
    add_zel("'other'");
    zel_ = start({"o'brien"});
    ASSERT_TRUE(zel_->wait_for_output("main: get ZEL instance name o'brien\n", 60s)) << out() << err();
    zel_->stop();

    // A name crafted to widen the query matches nothing instead.
    EXPECT_EQ(run({"x' OR '1'='1"}), 1);
    // Two rows exist, so a widened query would have matched both and reported "more than one". The
    // not-found line shows the argument was compared as a literal name.
    EXPECT_NE(err().find("main -- configuration data not found for zel\n"), std::string::npos) << err();
}

TEST_F(ZelStartup, UnusableCommandLineValuesAreRefused) {
    // The 200-character name is refused before any connection attempt, as the missing "connected
    // to mysql database" line shows. The limit is 127 characters.
    EXPECT_EQ(run({std::string(200, 'i')}), 1);
    EXPECT_NE(err().find("main -- instance name longer than 127 characters refused"), std::string::npos) << err();
    EXPECT_EQ(out().find("connected to mysql database"), std::string::npos);

    // The second argument is the database host. 300 characters exceeds its 255-character limit.
    EXPECT_EQ(run({"bl1", std::string(300, 'h')}), 1);
    EXPECT_NE(err().find("main -- database host name longer than 255 characters refused"), std::string::npos)
        << err();
}

TEST_F(ZelStartup, UnreachableDatabaseEndsTheStartUp) {
    // Both the TCP port and the socket path point at nothing, so the connection fails whichever
    // one the client uses.
    EXPECT_EQ(run({}, {{"ZEL_DB_PORT", "1"}, {"ZEL_DB_SOCKET", "/nonexistent/socket"}}), 1);
    EXPECT_NE(err().find("main -- error connecting to configuration database.\n"), std::string::npos) << err();
}

TEST_F(ZelStartup, ThePasswordIsUsedButNeverShown) {
    add_zel("'bl1'");
    EXPECT_EQ(run({}, {{"ZEL_DB_PASSWORD", "Secret-Pw-42"}}), 1);  // zel has no password on the fixture
    EXPECT_NE(err().find("main -- error connecting to configuration database."), std::string::npos) << err();
    // "using password: YES" is part of MariaDB's access-denied message. It shows the password was
    // sent without printing the password itself.
    EXPECT_NE(err().find("using password: YES"), std::string::npos) << err();
    // The password must not appear in either log.
    EXPECT_EQ(out().find("Secret-Pw-42"), std::string::npos);
    EXPECT_EQ(err().find("Secret-Pw-42"), std::string::npos);
}

TEST_F(ZelStartup, DatabaseHostFromTheCommandLine) {
    add_zel("'bl1'");
    // The second argument replaces the configured host: a host that does not
    // exist fails the connection, the fixture's host works.
    EXPECT_EQ(run({"bl1", "no-such-host.invalid"}), 1);
    // The configured host is the fixture's, so this failure can only come from the argument.
    EXPECT_NE(err().find("main -- error connecting to configuration database."), std::string::npos) << err();

    // This time ZEL_DB_HOST names the unusable host while the argument names the fixture's host.
    // Reaching the instance-name line shows the argument wins.
    zel_ = start({"bl1", fixture_->host()}, {{"ZEL_DB_HOST", "no-such-host.invalid"}});
    ASSERT_TRUE(zel_->wait_for_output("main: get ZEL instance name bl1\n", 60s)) << out() << err();
    zel_->stop();
}

}  // namespace
