#pragma once
// The notes of modifications in doubt (SentNote): what a note stands for, and what values read
// from the directory say of it.
//
// A note is written before a modification is sent and cleared with its recorded outcome, so a
// note that stands means that nobody knows whether the modification was made: the program ended
// in between, or the directory could not tell. A note holds the values the modification met; the
// values read later settle it: unchanged, the modification was not made; exactly as the
// modification leaves them, it was; otherwise someone else has changed them since, and only a
// modification that replaces a value can still be told by the two values it is about (its removed
// value gone, its added one there that was not); anything else cannot be settled on them.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/changes/run_records.hpp"
#include "core/model/core_error.hpp"
#include "core/model/records.hpp"
#include "core/storage/sqlite.hpp"

namespace vexa::core::changes {

// The one request a change makes of the directory. The texts point into the change.
struct Modification {
  std::optional<std::string_view> remove;
  std::optional<std::string_view> add;

  bool operator==(const Modification&) const = default;
};

// The modification a note of `change` stands for: apply and redo remove the old value and add the
// new one when the note says it is added; a rollback removes the new value when the note says the
// change had added it, and adds the old one.
Modification noted_modification(const RunChange& change, const SentNote& note);

// `values` in byte order, the form in which notes keep them.
std::vector<std::string> in_note_order(std::vector<std::string> values);

// `values` (in byte order) as the modification leaves them: the value removed (exactly), the value
// added unless it is there already in some case; in byte order.
std::vector<std::string> with_modification(std::vector<std::string> values, const Modification& m);

// What values read for a noted change say about its noted modification.
enum class Verdict : std::uint8_t {
  InEffect,     // it was made
  NotInEffect,  // it was not made (or the object is gone)
  Undecided,    // someone else changed the values since, and they do not tell
  Unreadable,   // the directory cannot be read now
};

Verdict verdict_of(const Result<std::vector<std::string>>& values, const RunChange& change, const SentNote& note);

// The values of `attribute` (its name compared with the ASCII letters folded) among a snapshot
// user's attributes; none when the user holds none.
std::vector<std::string> values_of(const std::map<std::string, std::vector<std::string>>& attributes,
                                   std::string_view attribute);

// The notes of the project's runs that a read of the whole directory refutes: each whose values
// the read found exactly as the note met them loses its note (its modification was not made
// before the read). Only for a read during which no directory operation of the program ran, so
// that no noted modification could still have been on its way; the caller holds the db lock, in
// the transaction that stores the read. Returns how many notes went.
Result<std::size_t> refute_notes(storage::Database& db, std::string_view project_id,
                                 std::span<const model::SnapshotUser> users);

}  // namespace vexa::core::changes
