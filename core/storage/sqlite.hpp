#pragma once
// A thin owner of one SQLite connection and its prepared statements.
//
// A Database is not thread-safe: it is opened without SQLite's own mutexes, and every use goes
// through the caller's lock (AppState::db). Every SQLite failure comes back as CoreError::Storage
// with SQLite's own message; nothing throws.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/core_error.hpp"

namespace vexa::core::storage {

class Statement;

class Database {
 public:
  // Opens (creating when missing) read-write with URI names, no mutex and extended result
  // codes, and a busy time-out of 5000 ms. A failure to open carries SQLite's text, ": " and
  // the path.
  static Result<Database> open(const std::filesystem::path& path);

  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) noexcept = default;

  // Runs a batch of statements one after the other; stops at the first failing one.
  Result<void> exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  bool in_transaction() const;

  // The connection's current error as Storage.
  CoreError error() const;
  sqlite3* handle() const { return db_.get(); }

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  explicit Database(sqlite3* db) : db_(db) {}
  std::unique_ptr<sqlite3, Closer> db_;
};

class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;

  // Parameters are numbered from 1 (?1, ?2, ...). Binding copies the value.
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, const std::optional<std::string>& text);
  Result<void> bind_null(int index);

  // One step: true when a row is ready, false when the statement has finished.
  Result<bool> step();
  // Steps to the end, for statements that return no rows.
  Result<void> run();
  // Makes the statement ready to run again with new bindings.
  void reset();

  // Column readers for the current row; a NULL or a value of another type is a Storage error.
  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;
  Result<std::int64_t> integer(int column) const;

 private:
  friend class Database;
  struct Finalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Result<void> check_bind(int rc) const;

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

// BEGIN on creation; ROLLBACK when destroyed without commit(). The caller holds the db lock for
// the whole life of the transaction.
class Transaction {
 public:
  static Result<Transaction> begin(Database& db);
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Result<void> commit();

 private:
  explicit Transaction(Database& db) : db_(&db) {}
  Database* db_;
};

}  // namespace vexa::core::storage
