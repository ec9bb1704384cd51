#pragma once
// The configuration records and the records of a directory read. Plain values: they own their
// texts and lists and know neither SQL nor the window.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vexa::core::model {

// How the LDAP connection is secured. The order is part of the stored format.
enum class Transport : std::uint8_t { Ldaps = 0, StartTls = 1, KerberosSealed = 2 };

// A project's stored connection settings. It never holds a password.
struct ConnectionProfile {
  std::string server;
  std::optional<std::uint16_t> port;
  std::optional<Transport> transport;
  std::string domain;
  std::string username;
  std::optional<std::string> base_dn;

  bool operator==(const ConnectionProfile&) const = default;
};

struct Project {
  std::string id;
  std::string name;
  ConnectionProfile connection;
  std::string created_at;
  std::string updated_at;

  bool operator==(const Project&) const = default;
};

struct Plan {
  std::string id;
  std::string project_id;
  std::string name;
  std::uint32_t group_count = 0;  // counted by the query that reads the plan; never stored
  std::string created_at;
  std::string updated_at;

  bool operator==(const Plan&) const = default;
};

struct NormGroup {
  std::string id;
  std::string plan_id;
  std::string attribute;
  std::vector<std::string> source_values;
  std::string target_value;
  std::string created_at;
  std::string updated_at;

  bool operator==(const NormGroup&) const = default;
};

// A group as the user edits it; checked and normalised before anything is stored.
struct GroupDraft {
  std::string attribute;
  std::vector<std::string> source_values;
  std::string target_value;

  bool operator==(const GroupDraft&) const = default;
};

struct Snapshot {
  std::int64_t id = 0;
  std::string project_id;
  std::string provider;  // "demo" or "activeDirectory"
  std::string domain;
  std::string server;
  std::string base_dn;
  std::string taken_at;
  std::uint32_t user_count = 0;
  // Derived when the row is read, never stored: a run of the project changed the directory after
  // the read that this snapshot holds began, so its values may no longer be the directory's.
  bool outdated = false;

  bool operator==(const Snapshot&) const = default;
};

struct SnapshotUser {
  std::string dn;
  std::string display_name;
  std::string account_name;
  // Supported attributes only, sorted by name in byte order (std::string's order).
  std::map<std::string, std::vector<std::string>> attributes;

  bool operator==(const SnapshotUser&) const = default;
};

}  // namespace vexa::core::model
