/*
 * Journals sends to the directory as open rows in `sends`, closes them by id, and finds the ones
 * still open. SendJournal holds four prepared statements. append_unsynced turns synchronous writes
 * off around one insert, then restores the connection's earlier setting. close marks one row
 * closed and fails unless that row was open. settle_on_directory_read compares the values a
 * directory read shows with each open send of the project's directory. It closes a send when
 * settlement_of, for the DirectoryRead situation, gives Close.
 */
#include "core/changes/send_journal.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/changes/runs_store.hpp"
#include "core/model/case_folding.hpp"
#include "core/model/try.hpp"
#include "core/storage/queries.hpp"

namespace vexa::core::changes {
namespace {

using storage::Database;
using storage::Statement;

// The values a send met, stored as a JSON list of texts in byte order.
std::string values_json(const std::vector<std::string>& values) {
  // With error_handler_t::replace, invalid UTF-8 is replaced instead of throwing, so a value met
  // that is not UTF-8 is stored altered.
  return nlohmann::json(values).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::vector<std::string>> parse_values(std::string_view text) {
  // Parses with exceptions off, so malformed JSON gives a discarded value. That value is not an
  // array, so it gets the same Storage error as a non-list.
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_array()) return std::unexpected(CoreError::storage("the values of a send are not a list"));
  std::vector<std::string> values;
  for (const nlohmann::json& value : parsed) {
    if (!value.is_string()) return std::unexpected(CoreError::storage("the values of a send are not texts"));
    values.push_back(value.get<std::string>());
  }
  return values;
}

// The columns of a send after the change's columns (kRunChangeColumns).
constexpr std::string_view kSendColumns = "s.id, s.action, s.target_added, s.executed_by, s.values_met";
// Starts the send columns after the twelve change columns, so column 12 is s.id and column 16 is
// s.values_met.
constexpr int kFirstSendColumn = kRunChangeColumnCount;

Result<OpenSend> map_open_send_row(const Statement& row) {
  OpenSend open;
  // Reads the change with the shared change reader from columns 0 to 11. Its id also becomes
  // send.change_id below.
  VEXA_TRY(open.change, map_run_change_row(row));
  Send& send = open.send;
  VEXA_TRY(send.id, row.integer(kFirstSendColumn));
  VEXA_TRY(const std::string action, row.text(kFirstSendColumn + 1));
  const std::optional<RunAction> parsed = parse_run_action(action);
  if (!parsed) return std::unexpected(CoreError::storage(fmt::format("unknown send action '{}'", action)));
  send.action = *parsed;
  VEXA_TRY(const std::int64_t target_added, row.integer(kFirstSendColumn + 2));
  send.target_added = target_added != 0;
  VEXA_TRY(send.executed_by, row.text(kFirstSendColumn + 3));
  VEXA_TRY(const std::string values, row.text(kFirstSendColumn + 4));
  VEXA_TRY(send.values_met, parse_values(values));
  send.change_id = open.change.id;
  return open;
}

// Puts the caller's condition in parentheses after s.open = 1, so an OR inside it cannot bring
// closed sends into the result.
Result<std::vector<OpenSend>> query_open_sends(Database& db, std::string_view condition,
                                               const std::function<Result<void>(Statement&)>& bind) {
  VEXA_TRY(Statement stmt,
           db.prepare(fmt::format("SELECT {}, {} FROM sends s JOIN run_changes c ON c.id = s.change_id "
                                  "JOIN runs r ON r.id = c.run_id WHERE s.open = 1 AND ({}) ORDER BY s.id",
                                  kRunChangeColumns, kSendColumns, condition)));
  VEXA_CHECK(bind(stmt));
  return storage::collect_rows(stmt, &map_open_send_row);
}

// The values of `attribute` (its name compared with the ASCII letters folded) among a snapshot
// user's attributes; none when the user holds none.
std::vector<std::string> values_of(const std::map<std::string, std::vector<std::string>>& attributes,
                                   std::string_view attribute) {
  // Scans every entry because the map's keys compare with case, while attribute names must match
  // without it. The first match in key order wins.
  for (const auto& [name, held] : attributes) {
    if (model::equal_ignoring_ascii_case(name, attribute)) return held;
  }
  return {};
}

}  // namespace

Result<SendJournal> SendJournal::prepare(Database& db) {
  VEXA_TRY(Statement append, db.prepare("INSERT INTO sends (change_id, action, target_added, executed_by, values_met) "
                                        "VALUES (?1, ?2, ?3, ?4, ?5)"));
  // The open = 1 test makes closing an already closed or missing row change nothing, which close
  // then detects through db.changes().
  VEXA_TRY(Statement close, db.prepare("UPDATE sends SET open = 0 WHERE id = ?1 AND open = 1"));
  // The connection's own setting comes back after the append; every other commit waits for the
  // disk as it did.
  VEXA_TRY(Statement setting, db.prepare("PRAGMA synchronous"));
  // Reads the current level once here, so synced_ restores that exact number rather than a fixed
  // level.
  VEXA_TRY(const bool row, setting.step());
  if (!row) return std::unexpected(CoreError::storage("PRAGMA synchronous returned no row"));
  VEXA_TRY(const std::int64_t synchronous, setting.integer(0));
  VEXA_TRY(Statement unsynced, db.prepare("PRAGMA synchronous = OFF"));
  VEXA_TRY(Statement synced, db.prepare(fmt::format("PRAGMA synchronous = {}", synchronous)));
  return SendJournal(std::move(append), std::move(close), std::move(unsynced), std::move(synced));
}

Result<std::int64_t> SendJournal::append_unsynced(Database& db, const Send& send) {
  // Keeps the append's result instead of returning at once, so the setting is restored even when
  // the insert fails. A failed restore takes precedence over the append's result.
  unsynced_.reset();
  VEXA_CHECK(unsynced_.run());
  const Result<std::int64_t> appended = append(db, send);
  synced_.reset();
  const Result<void> restored = synced_.run();
  VEXA_CHECK(restored);
  return appended;
}

Result<std::int64_t> SendJournal::append(Database& db, const Send& send) {
  append_.reset();
  VEXA_CHECK(append_.bind(1, send.change_id));
  VEXA_CHECK(append_.bind(2, run_action_text(send.action)));
  VEXA_CHECK(append_.bind(3, std::int64_t{send.target_added ? 1 : 0}));
  VEXA_CHECK(append_.bind(4, std::string_view(send.executed_by)));
  VEXA_CHECK(append_.bind(5, std::string_view(values_json(send.values_met))));
  const Result<void> appended = append_.run();
  append_.reset();
  VEXA_CHECK(appended);
  return db.last_insert_rowid();
}

Result<void> SendJournal::close(Database& db, std::int64_t send_id) {
  close_.reset();
  VEXA_CHECK(close_.bind(1, send_id));
  const Result<void> closed = close_.run();
  close_.reset();
  VEXA_CHECK(closed);
  // Requires exactly one changed row. Closing send 7 twice fails the second time with "send #7 is
  // not open".
  if (db.changes() != 1) return std::unexpected(CoreError::storage(fmt::format("send #{} is not open", send_id)));
  return {};
}

Result<std::vector<OpenSend>> open_sends(Database& db, std::int64_t run_id, std::string_view directory_id) {
  // Also returns open sends of other runs made on the same directory. The ?2 <> '' test stops an
  // empty directory id from matching runs stored with an empty one.
  return query_open_sends(db, "c.run_id = ?1 OR (?2 <> '' AND r.directory_id = ?2)", [&](Statement& stmt) -> Result<void> {
    VEXA_CHECK(stmt.bind(1, run_id));
    return stmt.bind(2, directory_id);
  });
}

Result<std::set<std::int64_t>> changes_with_open_sends(Database& db, std::int64_t run_id) {
  VEXA_TRY(Statement stmt, db.prepare("SELECT s.change_id FROM sends s JOIN run_changes c ON c.id = s.change_id "
                                      "WHERE s.open = 1 AND c.run_id = ?1"));
  VEXA_CHECK(stmt.bind(1, run_id));
  std::set<std::int64_t> changes;
  for (;;) {
    VEXA_TRY(const bool row, stmt.step());
    if (!row) return changes;
    VEXA_TRY(const std::int64_t id, stmt.integer(0));
    changes.insert(id);
  }
}

Result<std::int64_t> last_send_id(Database& db) {
  // COALESCE gives 0 for an empty table, so the row always holds a number.
  VEXA_TRY(Statement stmt, db.prepare("SELECT COALESCE(MAX(id), 0) FROM sends"));
  VEXA_TRY(const bool row, stmt.step());
  if (!row) return std::unexpected(CoreError::storage("the last send query returned no row"));
  return stmt.integer(0);
}

Result<std::size_t> settle_on_directory_read(Database& db, std::string_view project_id, std::string_view directory_id,
                                             std::span<const model::SnapshotUser> users) {
  // Returns early with no directory id, so nothing is queried or closed.
  if (directory_id.empty()) return std::size_t{0};
  VEXA_TRY(const std::vector<OpenSend> open,
           query_open_sends(db, "r.project_id = ?1 AND r.directory_id = ?2", [&](Statement& stmt) -> Result<void> {
             VEXA_CHECK(stmt.bind(1, project_id));
             return stmt.bind(2, directory_id);
           }));
  if (open.empty()) return std::size_t{0};

  std::map<std::string_view, const model::SnapshotUser*> by_dn;
  // Keeps the first user of a DN and ignores later duplicates. The keys view the users' own
  // strings, so the span must stay alive through the loop.
  for (const model::SnapshotUser& user : users) by_dn.emplace(user.dn, &user);
  VEXA_TRY(Statement close, db.prepare("UPDATE sends SET open = 0 WHERE id = ?1 AND open = 1"));
  std::size_t closed = 0;
  for (const auto& [change, send] : open) {
    const auto user = by_dn.find(change.user_dn);
    if (user == by_dn.end()) continue;  // not among the users read: nothing to say
    const std::vector<std::string> values = values_of(user->second->attributes, change.attribute);
    if (settlement_of(Situation::DirectoryRead, verdict_of(values, change, send)) != Settlement::Close) continue;
    close.reset();
    VEXA_CHECK(close.bind(1, send.id));
    VEXA_CHECK(close.run());
    // Adds db.changes(), which is 1 for a row this call closed and 0 for one that was no longer
    // open.
    closed += static_cast<std::size_t>(db.changes());
  }
  return closed;
}

}  // namespace vexa::core::changes
