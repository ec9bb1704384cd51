/*
 * Wraps the SQLite C API in calls that return Result instead of codes. Database owns the
 * connection handle. Statement owns one prepared statement and keeps the raw connection pointer to
 * read error text. Transaction drives BEGIN, COMMIT and ROLLBACK through Database::exec. A
 * Statement is made by Database::prepare, then bound, stepped, read column by column and, if it is
 * to run again, reset. Each failure becomes a Storage CoreError whose text is read from the
 * connection right after the failing call, so nothing may use the connection in between.
 */
#include "core/storage/sqlite.hpp"

#include <climits>

#include <fmt/format.h>

namespace vexa::core::storage {
namespace {

// Reads the connection's most recent error text, so it only means something directly after the
// call that failed.
CoreError error_of(sqlite3* db) { return CoreError::storage(sqlite3_errmsg(db)); }

}  // namespace

Result<Database> Database::open(const std::filesystem::path& path) {
  const std::string utf8 = path.string();
  // A path with an embedded NUL would be cut short by c_str() and name a different file, so it is
  // refused before opening.
  if (utf8.find('\0') != std::string::npos) {
    return std::unexpected(CoreError::storage("the database path holds a NUL character"));
  }
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  const int rc = sqlite3_open_v2(utf8.c_str(), &raw, flags, nullptr);
  // Wrapped before rc is checked: SQLite can hand back a handle even when opening fails, and the
  // owner then closes it on every return below.
  Database db(raw);
  if (rc != SQLITE_OK) {
    // Without a handle there is no connection message, so the text comes from the result code
    // alone.
    const char* text = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return std::unexpected(CoreError::storage(fmt::format("{}: {}", text, utf8)));
  }
  // On this failure db still owns the handle and closes it as the function returns.
  if (sqlite3_busy_timeout(raw, 5000) != SQLITE_OK) return std::unexpected(db.error());
  return db;
}

Result<void> Database::exec(std::string_view sql) {
  // sqlite3_exec needs a NUL-terminated string, which a string_view does not promise.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // The message is copied into the error before sqlite3_free releases SQLite's buffer; when
    // there is no message, the text of rc is used.
    CoreError error = CoreError::storage(message != nullptr ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    return std::unexpected(std::move(error));
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  // sqlite3_prepare_v2 takes the byte count as an int, so longer text could not be passed without
  // narrowing.
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(CoreError::storage("statement too long"));
  }
  sqlite3_stmt* stmt = nullptr;
  // Passing the length lets sql be any view rather than a NUL-terminated string; with no tail
  // pointer, any text after the first statement is not compiled.
  const int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  // Wrapped before the check so that a statement handle, if one came back, is finalized on the
  // error path too.
  Statement statement(db_.get(), stmt);
  if (rc != SQLITE_OK) return std::unexpected(error());
  return statement;
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }
std::int64_t Database::changes() const { return sqlite3_changes64(db_.get()); }
// SQLite leaves autocommit mode while a BEGIN is open and returns to it after COMMIT or ROLLBACK,
// including a rollback it does on its own.
bool Database::in_transaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }
CoreError Database::error() const { return error_of(db_.get()); }

Result<void> Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_));
  return {};
}

Result<void> Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view may end right after
  // it; the 64-bit length takes the size_t without narrowing.
  return check_bind(sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT,
                                        SQLITE_UTF8));
}

Result<void> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_.get(), index, value));
}

Result<void> Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Result<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_.get(), index)); }

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(db_));
}

Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) return {};
  }
}

void Statement::reset() {
  // Clearing the bindings sets every parameter back to NULL, so each new run must bind all of them
  // again.
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
}

Result<std::string> Statement::text(int column) const {
  // The type is checked before anything is read, so an integer or NULL column is refused rather
  // than converted into text.
  if (sqlite3_column_type(stmt_.get(), column) != SQLITE_TEXT) {
    return std::unexpected(CoreError::storage(
        fmt::format("column {} is not text", sqlite3_column_name(stmt_.get(), column))));
  }
  const auto* bytes = sqlite3_column_text(stmt_.get(), column);
  // Asked after sqlite3_column_text so that it counts the bytes of that UTF-8 text; using the
  // count keeps embedded NUL bytes.
  const int size = sqlite3_column_bytes(stmt_.get(), column);
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
  // NULL gives an empty optional; every other type still goes through text(), so an integer column
  // stays an error.
  if (sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL) return std::optional<std::string>{};
  auto value = text(column);
  if (!value) return std::unexpected(std::move(value).error());
  return std::optional<std::string>(std::move(*value));
}

Result<std::int64_t> Statement::integer(int column) const {
  if (sqlite3_column_type(stmt_.get(), column) != SQLITE_INTEGER) {
    return std::unexpected(CoreError::storage(
        fmt::format("column {} is not an integer", sqlite3_column_name(stmt_.get(), column))));
  }
  return sqlite3_column_int64(stmt_.get(), column);
}

Result<Transaction> Transaction::begin(Database& db) {
  // The Transaction object only comes into being once BEGIN has worked.
  if (auto ok = db.exec("BEGIN"); !ok) return std::unexpected(std::move(ok).error());
  return Transaction(db);
}

Transaction::~Transaction() {
  // db_ is null after commit() or after a move. The in_transaction check skips a transaction that
  // SQLite has already ended, and a failing ROLLBACK is dropped because a destructor cannot report
  // it.
  if (db_ != nullptr && db_->in_transaction()) (void)db_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
  // Cleared first so that the destructor never acts on this transaction again, whether COMMIT
  // works or not.
  Database* db = std::exchange(db_, nullptr);
  if (auto ok = db->exec("COMMIT"); !ok) {
    // A COMMIT that fails, for example on a busy database, can leave the transaction open; rolling
    // back here keeps the connection from staying inside it.
    if (db->in_transaction()) (void)db->exec("ROLLBACK");
    return std::unexpected(std::move(ok).error());
  }
  return {};
}

}  // namespace vexa::core::storage
