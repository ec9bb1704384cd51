#pragma once
// MockDirectory: the in-memory demo directory, the program's built-in directory for working
// without a domain. Nothing of it is ever written to disk; its modifications live as long as the
// object.
//
// Threads: the entries are behind one mutex, which read_users, read_values and modify each hold
// for the whole of their work (and never wait for anything else while holding it), so every
// modification is atomic with respect to every read. The connection record and the single-valued
// names never change after construction and are read without a lock. close() does nothing: a
// closed demo directory answers as before.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/ad/directory_provider.hpp"

namespace vexa::core::ad::mock {

class MockDirectory final : public DirectoryProvider {
 public:
  // Keys the users by their DN with A-Z folded to lower case. The folded DNs must be unique.
  // Attributes without values must be absent from a user's map, never an empty list.
  MockDirectory(Connection connection, std::vector<model::SnapshotUser> users);

  const Connection& connection() const override;
  // Every user in key order, with only the attributes whose names equal a requested name exactly.
  Result<std::vector<model::SnapshotUser>> read_users(std::span<const std::string> attributes) override;
  // Looks the DN up with A-Z folded; the attribute name is matched exactly.
  Result<std::vector<std::string>> read_values(std::string_view dn, std::string_view attribute) override;
  // Values are compared by their Unicode lower-case forms; a second value of a single-valued
  // attribute is refused. Refusals are outcomes and leave the entries unchanged.
  // `sent` is called before the entries are changed (the request is handed over at once).
  using DirectoryProvider::modify;
  ModifyOutcome modify(std::string_view dn, std::string_view attribute, std::optional<std::string_view> remove,
                       std::optional<std::string_view> add, const SentCallback& sent) override;
  void close() override;

 private:
  const Connection connection_;
  // The supported attributes that are not multi-valued, A-Z folded to lower case.
  const std::set<std::string> single_valued_;
  mutable std::mutex entries_mutex_;
  std::map<std::string, model::SnapshotUser> entries_;  // guarded by entries_mutex_
};

// A new demo directory: the 1,200 generated users from the seed, connected now.
std::shared_ptr<MockDirectory> generate_demo_directory();

}  // namespace vexa::core::ad::mock
