// lum_database: the small layer through which zel reads its configuration
// database: one connection (lum_db) and a stored result whose current row is
// read by column name, bare ("ListeningPort") or qualified by the table or
// alias of the query ("D.id", "KORS.HostName").
//
// Every object belongs to one thread.  Several threads may each use their
// own connection at the same time: the client library is initialised once
// (lum_database_library_init, before any thread starts) and each thread that
// connects is registered with it.
#pragma once

#include <mysql.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lum.h"

// Initialises the client library for the whole process.  Called by start-up
// before any other thread exists; connect() also calls it (once) so tools
// and tests that skip start-up stay safe.
lum_result_t lum_database_library_init();

class lum_database_result {
public:
    lum_database_result() = default;
    ~lum_database_result();
    lum_database_result(const lum_database_result&) = delete;
    lum_database_result& operator=(const lum_database_result&) = delete;

    // Stores the whole result of the last query on `handle` and adds its
    // column names to the lookup table.  Called by lum_db::query.
    lum_result_t store_result(MYSQL* handle);
    // Rows of the stored result, 0 when nothing is stored.
    unsigned long num_rows();
    // 0: the next row is current; 1: no more rows, or nothing stored.
    lum_result_t get_next_row();
    // The current row's value for the column `name` (null pointer for SQL
    // NULL).  A name the result does not have is a programming error: the
    // known names are listed and the process ends.
    const char* operator[](std::string_view name);
    lum_result_t free_result();

    // A result held as texts in memory, read through the same calls as a
    // stored query result: bare column names and rows of values (nullopt
    // for SQL NULL; a row shorter than the columns has NULL in the rest).
    // For tests and fuzzers of the code that reads configuration rows.
    using text_row = std::vector<std::optional<std::string>>;
    lum_result_t store_texts(const std::vector<std::string>& columns, std::vector<text_row> rows);

    // Lookup names and their column indices, in byte order (for tests and the
    // report of a missing name).
    [[nodiscard]] const std::map<std::string, unsigned, std::less<>>& names() const { return names_; }

private:
    MYSQL_ROW row_ = nullptr;
    unsigned fields_ = 0;
    std::map<std::string, unsigned, std::less<>> names_;
    MYSQL_RES* result_ = nullptr;
    lum_boolean_t stored_ = 0;
    // Held texts (store_texts): the rows, the next row to make current and
    // the current row's value pointers, which row_ points at.
    bool from_texts_ = false;
    std::vector<text_row> text_rows_;
    std::size_t next_text_row_ = 0;
    std::vector<char*> text_values_;
};

class lum_db {
public:
    lum_db() = default;
    ~lum_db();
    lum_db(const lum_db&) = delete;
    lum_db& operator=(const lum_db&) = delete;

    lum_result_t set_connection(const char* host, const char* database, const char* user, const char* password);
    // TCP port (0: the client library's default) and Unix socket path (empty:
    // the default); an installation sets them when its server is not on the
    // default port, and the tests run a private server.
    void set_port(unsigned port) { port_ = port; }
    void set_unix_socket(const char* path) { unix_socket_ = path != nullptr ? path : ""; }

    lum_result_t connect();
    lum_result_t disconnect();
    lum_result_t query(const char* sql_text, lum_database_result& result);

    // `text` as the body of a SQL string literal, escaped by the client
    // library for this connection's character set (connected only).
    [[nodiscard]] std::string escape(std::string_view text);

    [[nodiscard]] lum_boolean_t connected() const { return connected_; }
    [[nodiscard]] MYSQL* handle() { return handle_; }

private:
    MYSQL* handle_ = nullptr;
    lum_boolean_t connected_ = 0;
    std::string host_;
    std::string database_;
    std::string user_;
    std::string password_;  // never logged
    unsigned port_ = 0;
    std::string unix_socket_;
};
