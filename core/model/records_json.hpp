#pragma once
// The JSON forms of the configuration and snapshot records: the writers used for command replies
// and for the stored JSON columns, and the readers of the records that arrive from the front end or
// from those columns.
//
// Written JSON is compact, holds every key of a record in the record's field order and writes an
// absent optional value as null. The stored columns (`projects.connection`, `norm_groups.source_values`,
// `snapshot_users.attributes`) are a file format: other programs read them, so the writers here are the
// only place that produces them.
//
// Reader messages describe a mismatch by key and JSON type only and never quote a value, because
// later records read the same way carry secrets. The one exception is an unknown transport text,
// which is named (it is a setting, not a secret).
//
// Every function here is a pure function of its arguments and may be called from any thread.

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/core_error.hpp"
#include "core/model/records.hpp"

namespace vexa::core::model {

// "ldaps", "startTls" or "kerberosSealed".
std::string_view transport_text(Transport transport);

// The inverse of transport_text, case-sensitive. Anything else fails with
// "unknown variant `TEXT`, expected one of `ldaps`, `startTls`, `kerberosSealed`".
std::expected<Transport, std::string> parse_transport(std::string_view text);

// Records as JSON values in record order, for replies that embed them in larger values. Texts must
// be valid UTF-8 for the value to be dumped; the serialize_ functions below check that.
nlohmann::ordered_json to_json(const ConnectionProfile& profile);
nlohmann::ordered_json to_json(const Project& project);
nlohmann::ordered_json to_json(const Plan& plan);
nlohmann::ordered_json to_json(const NormGroup& group);
nlohmann::ordered_json to_json(const Snapshot& snapshot);
nlohmann::ordered_json to_json(const SnapshotUser& user);

// Compact JSON texts. They fail (as Storage) only when a text is not valid UTF-8, which JSON
// cannot carry; no text is altered to make it fit.
Result<std::string> serialize_connection_profile(const ConnectionProfile& profile);
Result<std::string> serialize_project(const Project& project);
Result<std::string> serialize_plan(const Plan& plan);
Result<std::string> serialize_norm_group(const NormGroup& group);
Result<std::string> serialize_snapshot(const Snapshot& snapshot);
Result<std::string> serialize_snapshot_users(std::span<const SnapshotUser> users);

// The stored columns `norm_groups.source_values` (an array of strings) and
// `snapshot_users.attributes` (an object of arrays of strings, keys in byte order).
Result<std::string> serialize_source_values(std::span<const std::string> values);
Result<std::string> serialize_user_attributes(const std::map<std::string, std::vector<std::string>>& attributes);

// Readers of already parsed command arguments. The value is an object (unknown keys skipped, absent
// and null optional keys alike, the first missing required key reported) or an array of the fields
// in record order with exactly as many elements as the record has fields. On failure the reader's
// description, e.g. "missing field `server`" or "invalid type: string, expected u16".
std::expected<ConnectionProfile, std::string> connection_profile_from_json(const nlohmann::json& value);
std::expected<GroupDraft, std::string> group_draft_from_json(const nlohmann::json& value);

// Readers of the stored columns. These read the text themselves so that a key given twice is
// refused ("duplicate field `KEY`") instead of silently keeping one of the values. A failure is
// Storage with the reader's description followed by " at line L column C", the place where
// reading stopped (both 1-based; the column counts bytes).
Result<ConnectionProfile> parse_connection_profile(std::string_view stored);
Result<std::vector<std::string>> parse_source_values(std::string_view stored);
Result<std::map<std::string, std::vector<std::string>>> parse_user_attributes(std::string_view stored);

}  // namespace vexa::core::model
