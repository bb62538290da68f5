// lum_database: configuration-database connection and name-indexed results
// over the MySQL-compatible client library.
#include "lum_database.h"

#include <cstdio>
#include <mutex>

namespace {

// The call_once flag and the saved status make the library start once per process. Every later
// call gives back the first outcome, a failure included, with no second attempt.
std::once_flag gLibraryOnce;
int gLibraryStatus = 0;

// Registers the calling thread with the client library the first time it
// connects, and unregisters it when the thread ends.
struct client_thread_registration {
    // This is set only after mysql_thread_init has run, so the destructor ends registration only
    // for threads that began it.
    bool registered = false;
    ~client_thread_registration() {
        if (registered) mysql_thread_end();
    }
};

void register_client_thread() {
    // Being thread_local, this object is destroyed when its thread exits, and that is when
    // mysql_thread_end runs. Only the first connect on each thread does the init.
    thread_local client_thread_registration registration;
    if (!registration.registered) {
        mysql_thread_init();
        registration.registered = true;
    }
}

}  // namespace

lum_result_t lum_database_library_init() {
    std::call_once(gLibraryOnce, [] { gLibraryStatus = mysql_library_init(0, nullptr, nullptr); });
    if (gLibraryStatus != 0) {
        lum_error("lum_database_library_init -- could not initialize the client library");
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------- lum_db

lum_db::~lum_db() {
    // disconnect closes and clears the handle. The second check is for a handle that is present
    // while the connected flag is 0.
    if (connected_) disconnect();
    if (handle_ != nullptr) {
        mysql_close(handle_);
        handle_ = nullptr;
    }
}

// A null argument becomes an empty text. Later, connect turns an empty host into the library's
// local default, but it passes an empty database, user or password on as given.
lum_result_t lum_db::set_connection(const char* host, const char* database, const char* user, const char* password) {
    host_ = host != nullptr ? host : "";
    database_ = database != nullptr ? database : "";
    user_ = user != nullptr ? user : "";
    password_ = password != nullptr ? password : "";
    return 0;
}

lum_result_t lum_db::connect() {
    // The order matters: the library is started, then the thread is registered, before mysql_init.
    // An existing handle is closed first, so reconnecting does not leak it.
    if (lum_database_library_init() != 0) return 1;
    register_client_thread();
    if (handle_ != nullptr) disconnect();
    handle_ = mysql_init(nullptr);
    if (handle_ == nullptr) {
        std::printf("lum_db:: could not initialize database handle\n");
        return 1;
    }
    // The password is passed as given, also when empty (an empty text, not a
    // missing one).  An empty host means the local server.
    const char* socket_path = unix_socket_.empty() ? nullptr : unix_socket_.c_str();
    // When port_ is 0 and socket_path is null, the client library chooses its defaults.
    if (mysql_real_connect(handle_, host_.empty() ? nullptr : host_.c_str(), user_.c_str(), password_.c_str(),
                           database_.c_str(), port_, socket_path, 0) == nullptr) {
        lum_error("lum_db::connect %s", mysql_error(handle_));
        // After a failure the handle is cleared and connected_ stays 0, so query refuses to run
        // until a later connect succeeds.
        mysql_close(handle_);
        handle_ = nullptr;
        return 1;
    }
    std::printf("connected to mysql database\n");
    connected_ = 1;
    return 0;
}

lum_result_t lum_db::disconnect() {
    if (handle_ != nullptr) mysql_close(handle_);
    handle_ = nullptr;
    connected_ = 0;
    return 0;
}

lum_result_t lum_db::query(const char* sql_text, lum_database_result& result) {
    std::printf("do query %s\n", sql_text);
    if (handle_ == nullptr || !connected_) {
        std::printf("error\n");
        lum_error("lum_db::query not connected");
        return 1;
    }
    if (mysql_query(handle_, sql_text) != 0) {
        std::printf("error\n");
        lum_error("lum_db::query %s", mysql_error(handle_));
        return 1;
    }
    std::printf("store query\n");
    // store_result reads the whole result of the statement just run on this handle. It replaces
    // whatever `result` held before.
    if (result.store_result(handle_) != 0) {
        lum_error("lum_db::query: could not store result");
        return 1;
    }
    std::printf("results stored\n");
    return 0;
}

std::string lum_db::escape(std::string_view text) {
    if (handle_ == nullptr) return {};
    // In the worst case every byte is escaped to two, plus a terminator. For example, 3 input
    // bytes need 7. The returned length leaves out the terminator, so the resize trims the spare
    // room.
    std::string out(text.size() * 2 + 1, '\0');
    const unsigned long length = mysql_real_escape_string(handle_, out.data(), text.data(), text.size());
    out.resize(length);
    return out;
}

// ------------------------------------------------------ lum_database_result

lum_database_result::~lum_database_result() {
    std::printf("clean up\n");
    // A result made from held texts owns no library memory, so only a stored query result is freed
    // here.
    if (stored_ && !from_texts_) {
        mysql_free_result(result_);
        result_ = nullptr;
        stored_ = 0;
    }
}

lum_result_t lum_database_result::store_result(MYSQL* handle) {
    if (stored_) {
        std::printf("unallocating previous query\n");
        free_result();
    }
    // Clearing row_ means no row from the earlier result can be read. names_ is not cleared, so
    // old names stay in the table.
    row_ = nullptr;
    from_texts_ = false;
    result_ = mysql_store_result(handle);
    // A statement that returns no result set also gives null here, so it counts as a failure with
    // stored_ 0.
    if (result_ == nullptr) {
        lum_error("lum_db::query %s", mysql_error(handle));
        stored_ = 0;
        return 1;
    }
    stored_ = 1;
    fields_ = mysql_num_fields(result_);
    const MYSQL_FIELD* fields = mysql_fetch_fields(result_);
    if (fields == nullptr) {
        lum_error("no fieldnames returned from query");
        return 1;
    }
    // The bare name keeps the first column (of this or an earlier result)
    // that carried it; the qualified name always takes the latest.
    for (unsigned i = 0; i < fields_; ++i) {
        const std::string name(fields[i].name, fields[i].name_length);
        const std::string table(fields[i].table, fields[i].table_length);
        // Example: column 0 is id from table D and column 3 is id from K. The lookup then gets
        // id→0, D.id→0 and K.id→3.
        names_.try_emplace(name, i);
        if (!table.empty()) names_[table + "." + name] = i;
    }
    return 0;
}

unsigned long lum_database_result::num_rows() {
    std::printf("num_rows:entered\n");
    // Held texts are counted from the vector. A stored query is counted by the library.
    const unsigned long count = !stored_     ? 0UL
                                : from_texts_ ? static_cast<unsigned long>(text_rows_.size())
                                              : static_cast<unsigned long>(mysql_num_rows(result_));
    std::printf("number of rows in result: %lu\n", count);
    std::printf("num_rows:exit\n");
    return count;
}

lum_result_t lum_database_result::get_next_row() {
    if (!stored_) {
        lum_error("lum_database_result: result is not stored");
        return 1;
    }
    if (from_texts_) {
        if (next_text_row_ >= text_rows_.size()) {
            // Clearing row_ at the end makes operator[] report that there is no current row
            // instead of returning old values.
            row_ = nullptr;
            return 1;
        }
        text_row& row = text_rows_[next_text_row_++];
        // Every slot starts null, so a short row reads as NULL in its missing columns. Values
        // beyond fields_ are dropped. For columns a,b,c and the row {"1"}, the result is "1",
        // null, null.
        text_values_.assign(fields_, nullptr);
        for (std::size_t i = 0; i < row.size() && i < fields_; ++i)
            if (row[i]) text_values_[i] = row[i]->data();
        // row_ points into text_values_, and that points into the strings of text_rows_. It stays
        // valid until the next row or a free.
        row_ = text_values_.data();
        return 0;
    }
    row_ = mysql_fetch_row(result_);
    if (row_ == nullptr) return 1;
    return 0;
}

lum_result_t lum_database_result::store_texts(const std::vector<std::string>& columns, std::vector<text_row> rows) {
    if (stored_) free_result();
    from_texts_ = true;
    text_rows_ = std::move(rows);
    next_text_row_ = 0;
    fields_ = static_cast<unsigned>(columns.size());
    // Like store_result, this leaves earlier names in place. A repeated column keeps its first
    // index.
    for (unsigned i = 0; i < fields_; ++i) names_.try_emplace(columns[i], i);
    stored_ = 1;
    return 0;
}

const char* lum_database_result::operator[](std::string_view name) {
    const auto found = names_.find(name);
    if (found == names_.end()) {
        lum_error("lum_database_result:: fieldname '%.*s' does not exist in query result",
                  static_cast<int>(name.size()), name.data());
        lum_error("list of fieldnames in result:");
        for (const auto& [key, index] : names_) std::printf("%s ", key.c_str());
        std::printf("\n");
        // lum_error_exit ends the process, so the code below runs only for a name that exists.
        lum_error_exit(" ");
    }
    // A name kept from an earlier result may point past this result's
    // columns; such a column has no value in the current row.
    if (row_ == nullptr || found->second >= fields_) {
        lum_error("lum_database_result:: no current row for fieldname '%.*s'", static_cast<int>(name.size()),
                  name.data());
        return nullptr;
    }
    return row_[found->second];
}

// With nothing stored, this only prints a note. It still resets every field except names_.
lum_result_t lum_database_result::free_result() {
    if (stored_) {
        if (!from_texts_) mysql_free_result(result_);
    } else {
        std::printf("lum_database_result:: result was not allocated. cannot free.");
    }
    result_ = nullptr;
    row_ = nullptr;
    fields_ = 0;
    stored_ = 0;
    from_texts_ = false;
    text_rows_.clear();
    text_values_.clear();
    return 0;
}
