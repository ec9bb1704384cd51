// The operations of a connected LdapDirectory: the paged user read, the value read, the
// single-value modify and the unbind.

#include "core/ad/ldap/ldap_directory.hpp"

#include <fmt/format.h>

#include "core/ad/ldap/client.hpp"
#include "core/ad/ldap/connection_guard.hpp"
#include "core/ad/ldap/entry_attributes.hpp"
#include "core/model/text.hpp"

namespace vexa::core::ad::ldap {
namespace {

constexpr std::string_view kUserFilter = "(&(objectCategory=person)(objectClass=user))";
constexpr std::string_view kClosedText = "the connection was closed";
constexpr std::string_view kTimedOutText = "the connection was closed after a request timed out";
constexpr std::string_view kServerClosedText = "the server closed the connection";

// A server's diagnostic text as it goes into a message: trimmed, or the decoding failure when it
// is not text.
std::string message_text(const std::string& diagnostic) {
  if (!model::is_valid_utf8(diagnostic)) return ldap_error_text(LdapFailure::utf8());
  return std::string(model::trim_unicode_whitespace(diagnostic));
}

// The cookie of the paged-results answer; empty when the server sent none (the last page).
ClientResult<std::string> page_cookie(LDAP* ld, LDAPControl** controls) {
  LDAPControl* control = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, controls, nullptr);
  if (control == nullptr) return std::string();
  ber_int_t estimate = 0;
  berval cookie{};
  const int rc = ldap_parse_pageresponse_control(ld, control, &estimate, &cookie);
  const std::unique_ptr<char, BerMemFree> owned(cookie.bv_val);
  if (rc != LDAP_SUCCESS) return std::unexpected(client_failure(ld, rc, Stage::Receive));
  return std::string(view_of(cookie));
}

ModifyOutcome classify(const ResultInfo& result) {
  const std::string text = message_text(result.diagnostic);
  switch (result.code) {
    case LDAP_SUCCESS: return ModifyOutcome::applied();
    case LDAP_NO_SUCH_ATTRIBUTE: return ModifyOutcome::conflict(fmt::format("The expected value is no longer present ({})", text));
    case LDAP_TYPE_OR_VALUE_EXISTS: return ModifyOutcome::conflict(fmt::format("The value already exists ({})", text));
    case LDAP_CONSTRAINT_VIOLATION: return ModifyOutcome::failed(fmt::format("Constraint violation: {}", text));
    case LDAP_NO_SUCH_OBJECT: return ModifyOutcome::failed(fmt::format("The object no longer exists: {}", text));
    case LDAP_INSUFFICIENT_ACCESS: return ModifyOutcome::failed(fmt::format("Insufficient access rights: {}", text));
    default: return ModifyOutcome::failed(fmt::format("LDAP result code {}: {}", result.code, text));
  }
}

}  // namespace

// A copy of the provider's handle for one operation: the copy shares the connection and has
// error fields of its own.
class LdapDirectory::OperationHandle {
 public:
  static ClientResult<LdapPtr> copy(LdapDirectory& directory) {
    // A connection that the server closed while it was idle gets no request: it would only fail.
    directory.end_if_server_closed();
    std::lock_guard lock(directory.mutex_);
    if (directory.handle_ == nullptr) return std::unexpected(directory.ended_failure());
    LDAP* copy = ldap_dup(directory.handle_);
    if (copy == nullptr) return std::unexpected(LdapFailure::op_send("cannot copy the client handle"));
    return LdapPtr(copy);
  }
};

LdapDirectory::LdapDirectory(Connection connection, ConnectionSecurity security, TimeLimits limits, ::ldap* handle,
                             std::unique_ptr<ConnectionGuard> guard)
    : connection_(std::move(connection)),
      security_(security),
      limits_(limits),
      guard_(std::move(guard)),
      handle_(handle) {}

LdapDirectory::~LdapDirectory() {
  // The guard is still alive here: members are destroyed after this body.
  if (handle_ != nullptr) ldap_destroy(handle_);
}

Result<std::vector<model::SnapshotUser>> LdapDirectory::read_users(std::span<const std::string> attributes) {
  const auto failed = [this](const LdapFailure& failure) {
    end_if_lost(failure);
    return std::unexpected(CoreError::directory(ldap_error_text(failure)));
  };
  auto handle = OperationHandle::copy(*this);
  if (!handle) return failed(handle.error());
  LDAP* ld = handle->get();

  std::vector<std::string> names{"displayName", "cn", "sAMAccountName"};
  names.insert(names.end(), attributes.begin(), attributes.end());
  const std::string filter(kUserFilter);

  std::vector<model::SnapshotUser> users;
  std::string cookie;
  do {
    // A closed provider reads no further page. (Not through `failed`, which may take the lock.)
    {
      std::lock_guard lock(mutex_);
      if (handle_ == nullptr) return std::unexpected(CoreError::directory(ldap_error_text(ended_failure())));
    }
    berval cookie_value{static_cast<ber_len_t>(cookie.size()), cookie.data()};
    LDAPControl* raw = nullptr;
    const int created = ldap_create_page_control(ld, kPageSize, cookie.empty() ? nullptr : &cookie_value, 1, &raw);
    const ControlPtr page_control(raw);
    if (created != LDAP_SUCCESS) return failed(LdapFailure::adapter_init(ldap_err2string(created)));
    LDAPControl* controls[] = {page_control.get(), nullptr};

    auto msgid = send_search(ld, connection_.base_dn, LDAP_SCOPE_SUBTREE, filter, names, controls);
    if (!msgid) return failed(msgid.error());
    // No limit on the read as a whole; a page that does not arrive in time ends it.
    const Deadline page_deadline = Clock::now() + limits_.page;
    while (true) {
      auto message = wait_for(ld, *msgid, LDAP_MSG_ONE, page_deadline);
      if (!message) return failed(message.error());
      const int type = ldap_msgtype(message->get());
      if (type == LDAP_RES_SEARCH_ENTRY) {
        auto entry = read_entry(ld, message->get());
        if (!entry) {
          abandon(ld, *msgid);
          return failed(entry.error());
        }
        users.push_back(snapshot_user(std::move(entry->dn), entry->attributes, attributes));
      } else if (type == LDAP_RES_SEARCH_RESULT) {
        auto result = parse_result(ld, message->get());
        if (!result) return failed(result.error());
        if (result->code != LDAP_SUCCESS) return failed(result_failure(*result));
        auto next = page_cookie(ld, result->controls.get());
        if (!next) return failed(next.error());
        cookie = std::move(*next);
        break;
      }
      // References and intermediate messages are dropped.
    }
  } while (!cookie.empty());
  return users;
}

Result<std::vector<std::string>> LdapDirectory::read_values(std::string_view dn, std::string_view attribute) {
  const auto failed = [this](const LdapFailure& failure) {
    end_if_lost(failure);
    return std::unexpected(CoreError::directory(ldap_error_text(failure)));
  };
  const auto not_found = [&] { return std::unexpected(CoreError::not_found(fmt::format("object {}", dn))); };
  auto handle = OperationHandle::copy(*this);
  if (!handle) return failed(handle.error());
  LDAP* ld = handle->get();

  const std::string name(attribute);
  auto read = read_base_object(ld, std::string(dn), {name}, Clock::now() + limits_.request);
  if (!read) return failed(read.error());
  if (read->result.code == LDAP_NO_SUCH_OBJECT) return not_found();
  if (read->result.code != LDAP_SUCCESS) return failed(result_failure(read->result));
  std::optional<Entry>& first = read->entry;
  if (!first) return not_found();
  const std::string requested[] = {name};
  auto selected = select_requested_attributes(requested, first->attributes);
  const auto values = selected.find(name);
  return values == selected.end() ? std::vector<std::string>() : std::move(values->second);
}

ModifyOutcome LdapDirectory::modify(std::string_view dn, std::string_view attribute,
                                    std::optional<std::string_view> remove, std::optional<std::string_view> add,
                                    const SentCallback& sent) {
  const auto failed = [this](const LdapFailure& failure) {
    end_if_lost(failure);
    return ModifyOutcome::failed(ldap_error_text(failure));
  };
  auto handle = OperationHandle::copy(*this);
  if (!handle) return failed(handle.error());
  LDAP* ld = handle->get();

  std::string name(attribute);
  std::string removed(remove.value_or(""));
  std::string added(add.value_or(""));
  berval removed_value{static_cast<ber_len_t>(removed.size()), removed.data()};
  berval added_value{static_cast<ber_len_t>(added.size()), added.data()};
  berval* removed_values[] = {&removed_value, nullptr};
  berval* added_values[] = {&added_value, nullptr};
  LDAPMod deletion{};
  deletion.mod_op = LDAP_MOD_DELETE | LDAP_MOD_BVALUES;
  deletion.mod_type = name.data();
  deletion.mod_vals.modv_bvals = removed_values;
  LDAPMod addition{};
  addition.mod_op = LDAP_MOD_ADD | LDAP_MOD_BVALUES;
  addition.mod_type = name.data();
  addition.mod_vals.modv_bvals = added_values;
  std::vector<LDAPMod*> modifications;
  if (remove) modifications.push_back(&deletion);
  if (add) modifications.push_back(&addition);
  modifications.push_back(nullptr);

  clear_diagnostic(ld);
  int msgid = -1;
  const std::string target(dn);
  const int rc = ldap_modify_ext(ld, target.c_str(), modifications.data(), nullptr, nullptr, &msgid);
  if (rc != LDAP_SUCCESS) return failed(client_failure(ld, rc, Stage::Send));
  // The request is on the connection: the caller notes that while the server works on it.
  if (sent) sent();
  // When the answer does not come, the request went out, and nobody knows whether the server
  // carried it out: the executor reads the values again to find out, and its record says so when
  // they cannot tell. The failure itself is reported as it is.
  auto answer = wait_for(ld, msgid, LDAP_MSG_ALL, Clock::now() + limits_.request);
  if (!answer) return failed(answer.error());
  auto result = parse_result(ld, answer->get());
  if (!result) return failed(result.error());
  return classify(*result);
}

void LdapDirectory::close() { end(Ending::Closed); }

std::optional<std::string> LdapDirectory::lost() const {
  std::lock_guard lock(mutex_);
  Ending ending = ending_;
  // Closed by the server before any request found it; the next operation ends the handle.
  if (ending == Ending::Open && guard_->server_closed()) ending = Ending::ServerClosed;
  switch (ending) {
    case Ending::TimedOut: return std::string("a request timed out");
    case Ending::ServerClosed: return std::string(kServerClosedText);
    case Ending::Open:
    case Ending::Closed: break;
  }
  return std::nullopt;
}

void LdapDirectory::end(Ending why) {
  ::ldap* handle = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (handle_ == nullptr) return;
    handle = std::exchange(handle_, nullptr);
    ending_ = why;
  }
  // Operations still running hold copies: the connection (and its Unbind) ends with the last one.
  ldap_unbind_ext(handle, nullptr, nullptr);
}

void LdapDirectory::end_if_server_closed() {
  {
    std::lock_guard lock(mutex_);
    if (ending_ != Ending::Open) return;
  }
  if (guard_->server_closed()) end(Ending::ServerClosed);
}

void LdapDirectory::end_if_lost(const LdapFailure& failure) {
  // IdScrubSend is a time-out too: the request ran out of time and even its abandon failed.
  if (failure.kind() == LdapFailure::Kind::Timeout || failure.kind() == LdapFailure::Kind::IdScrubSend) {
    end(Ending::TimedOut);
  } else if (failure.connection_gone()) {
    // libldap has dropped the connection (the guard lets it open no other): every later request
    // would fail the same way.
    end(Ending::ServerClosed);
  }
}

LdapFailure LdapDirectory::ended_failure() const {
  switch (ending_) {
    case Ending::TimedOut: return LdapFailure::op_send(std::string(kTimedOutText));
    case Ending::ServerClosed: return LdapFailure::op_send(std::string(kServerClosedText));
    case Ending::Open:
    case Ending::Closed: break;
  }
  return LdapFailure::op_send(std::string(kClosedText));
}

}  // namespace vexa::core::ad::ldap
