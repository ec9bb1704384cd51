#pragma once
// DirectoryProvider: the one interface to a directory, implemented by the LDAP directory and by the
// in-memory demo directory.
//
// A provider exists only in the connected state: a successful connect builds it with its
// Connection record, and it is never reconnected. It is owned through a std::shared_ptr and lives
// until the last handle is released, so an operation that copied the handle keeps using it after
// the provider was replaced (and closed).
//
// Threads: every operation may be called from several threads at once, on the same object,
// without outside synchronisation; implementations synchronise internally. connection() returns a
// record that never changes after construction and may be read without any lock. The operations
// block the calling thread until they are done (each command runs on a thread of its own).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/core_error.hpp"
#include "core/model/records.hpp"

namespace vexa::core::ad {

enum class ProviderKind : std::uint8_t { ActiveDirectory = 0, Demo = 1 };

// "activeDirectory" or "demo": the texts that snapshots store and the same-directory guard compares.
std::string_view provider_text(ProviderKind kind);

// The transport labels a Connection carries.
std::string_view transport_label(model::Transport transport);
inline constexpr std::string_view kDemoTransportLabel = "In-memory demo directory (no network)";

// The description of a connected directory, filled once by the connect.
struct Connection {
  ProviderKind provider = ProviderKind::Demo;
  std::string domain;            // DNS domain name of the directory
  std::string server;            // the host the provider talks to
  std::string base_dn;           // where users are read
  std::string authenticated_as;  // the identity the directory reports for the bound connection
  std::string transport;         // one of the labels above
  std::string connected_at;      // time text of the connect
  // Which directory this is: the same text on every connection to one directory, another for every
  // other one. A domain's is domain_directory_id of its domain; a demo directory has one of its
  // own for every connect, since each starts afresh. Empty identifies no directory. Runs keep it,
  // so that nothing of a run is ever done in another directory. Not part of the JSON form.
  std::string directory_id;

  bool operator==(const Connection&) const = default;
};

// "activeDirectory:" and the domain with A-Z in lower case; empty for an empty domain.
std::string domain_directory_id(std::string_view domain);

// {"provider", "domain", "server", "baseDn", "authenticatedAs", "transport", "connectedAt"}, all strings.
nlohmann::ordered_json to_json(const Connection& connection);

// The result of a modification. A modification is never a CoreError: every refusal is an
// outcome with a message, which the change executor records with the change.
class ModifyOutcome {
 public:
  enum class Kind : std::uint8_t {
    Conflict = 0,  // the current values do not allow the change as asked; nothing was changed
    Failed = 1,    // refused or impossible (rights, constraints, missing object, transport); nothing was changed
    Applied = 2,   // the change was made
  };

  static ModifyOutcome conflict(std::string message) { return ModifyOutcome(Kind::Conflict, std::move(message)); }
  static ModifyOutcome failed(std::string message) { return ModifyOutcome(Kind::Failed, std::move(message)); }
  static ModifyOutcome applied() { return ModifyOutcome(Kind::Applied, {}); }

  Kind kind() const { return kind_; }
  bool is_applied() const { return kind_ == Kind::Applied; }
  // The directory's message; empty for Applied.
  const std::string& message() const { return message_; }

  bool operator==(const ModifyOutcome&) const = default;

 private:
  ModifyOutcome(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

class DirectoryProvider;

// Told that a modification request has gone out (DirectoryProvider::modify).
using SentCallback = std::function<void()>;

// "the connection to <server> was lost (<why>)" when the provider has ended its connection, else none.
std::optional<std::string> lost_connection_text(const DirectoryProvider& provider);

class DirectoryProvider {
 public:
  virtual ~DirectoryProvider() = default;
  DirectoryProvider(const DirectoryProvider&) = delete;
  DirectoryProvider& operator=(const DirectoryProvider&) = delete;

  // The record made by the connect; the reference stays valid as long as the caller holds a handle.
  virtual const Connection& connection() const = 0;

  // All user objects. Each user's map holds only the requested names (in the requested spelling),
  // each with at least one value. Errors: Directory.
  virtual Result<std::vector<model::SnapshotUser>> read_users(std::span<const std::string> attributes) = 0;

  // The attribute's current values on the object (empty when it has none). Errors: NotFound with
  // "object DN" when there is no such object, Directory for anything else.
  virtual Result<std::vector<std::string>> read_values(std::string_view dn, std::string_view attribute) = 0;

  // Removes `remove` and adds `add` (either may be absent) in one request: both take effect or
  // neither does.
  // `sent` (when set) is called on the calling thread once the request has been handed to the
  // connection, before its answer is awaited, and never when it could not be sent: from then on
  // the directory may carry it out whatever becomes of the caller.
  virtual ModifyOutcome modify(std::string_view dn, std::string_view attribute, std::optional<std::string_view> remove,
                               std::optional<std::string_view> add, const SentCallback& sent) = 0;
  ModifyOutcome modify(std::string_view dn, std::string_view attribute, std::optional<std::string_view> remove,
                       std::optional<std::string_view> add) {
    return modify(dn, attribute, remove, add, SentCallback{});
  }

  // Ends the connection (LDAP: unbind). Called at most once, by whoever replaces the current
  // provider; operations on a held handle afterwards report the directory's failure as usual.
  virtual void close() = 0;

  // Why the connection has ended without close(): the LDAP provider ends it when a request runs
  // out of time or finds it gone, and knows it gone as soon as the server has closed it, before
  // any request. None while the connection stands; close() does not count. Once ended, the
  // connection stays ended and every later operation fails at once, so callers stop or refuse
  // instead of going through those failures. Cheap and never waits: callers ask before every
  // directory command and the page asks for the connection status every few seconds. The demo
  // directory never ends its own.
  virtual std::optional<std::string> lost() const { return std::nullopt; }

 protected:
  DirectoryProvider() = default;
};

}  // namespace vexa::core::ad
