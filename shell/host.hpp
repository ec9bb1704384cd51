#pragma once
// The one thing the back end knows of the window: the host that carries command calls from the
// page, delivers replies and events to it, names the data folder, runs asynchronous tasks and
// keeps the managed state. The GTK window and the headless driver are its two implementations.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>
#include <expected>

#include <nlohmann/json.hpp>

namespace vexa::shell {

// The identifier of the program; the data folder is named after it.
inline constexpr std::string_view kAppIdentifier = "app.vexa.orrin";
inline constexpr std::string_view kAppVersion = "0.1.0";

// Accepts exactly one outcome of a call: a reply or a rejection, each a JSON text. May be used
// from any thread; the host delivers the outcome to the page on its own loop. Dropping a
// responder that has not answered is an internal fault: every call is answered exactly once.
class Responder {
 public:
  using Deliver = std::function<void(bool ok, std::string json)>;

  explicit Responder(Deliver deliver) : deliver_(std::move(deliver)) {}
  Responder(Responder&& other) noexcept : deliver_(std::exchange(other.deliver_, nullptr)) {}
  Responder& operator=(Responder&&) = delete;
  Responder(const Responder&) = delete;
  ~Responder();

  void resolve(std::string json) { answer(true, std::move(json)); }
  void reject(std::string json) { answer(false, std::move(json)); }

 private:
  void answer(bool ok, std::string json);
  Deliver deliver_;
};

// One call from the page as the host hands it over.
struct CommandCall {
  std::string name;
  // The argument object. A call that carried raw bytes instead has `bytes_payload` set and an
  // empty object here.
  nlohmann::json args = nlohmann::json::object();
  bool bytes_payload = false;
  Responder responder;
  // The keys that occurred more than once in an object of the arguments as they were sent, as
  // JSON pointers relative to the argument object ("/request/server"). `args` keeps the last of
  // the values; a reader that refuses repeated keys finds them here.
  std::vector<std::string> repeated_keys = {};
};

// Of the repeated keys of a whole message (JSON pointers from its top), those inside the member
// `args_member` (the argument object), relative to it.
std::vector<std::string> repeated_argument_keys(std::span<const std::string> message_keys,
                                                std::string_view args_member);

class Host {
 public:
  virtual ~Host() = default;

  // Sends an event with a JSON payload to the page. Any thread; events reach the page in the
  // order in which they were emitted.
  virtual void emit(std::string_view event, std::string payload_json) = 0;

  // The per-user data folder of the program (not created here).
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;

  // An extra certificate authority that directory connections trust besides the system store.
  // Only the test driver has one (for the test servers' own CA); the program trusts the system
  // store alone.
  virtual std::optional<std::filesystem::path> extra_trusted_ca() const { return std::nullopt; }

  // A shorter wait than the program's own for each directory request and each page of a read.
  // Only the test driver has one, for tests of a server that stops answering; the program keeps
  // its limits.
  virtual std::optional<std::chrono::milliseconds> directory_request_limit() const { return std::nullopt; }

  // Runs `task` on a thread of its own. Never a fixed pool: a task that waits for a lock must
  // not keep another from running.
  virtual void spawn(std::move_only_function<void()> task) = 0;

  // Managed state: registered once by the setup step, shared with every command.
  template <class T>
  void manage(std::shared_ptr<T> state) {
    states_[std::type_index(typeid(T))] = std::move(state);
  }
  template <class T>
  std::shared_ptr<T> state() const {
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// The two program hooks a host is built with.
struct AppHooks {
  // Handles a call; returns false, leaving `call` untouched, when no command has its name.
  std::function<bool(Host&, CommandCall&)> dispatch;
  // Runs once when the host is ready, before any call is served.
  std::function<std::expected<void, std::string>(Host&)> setup;
};

// The host's own rejection of a name that no command has.
std::string command_not_found(std::string_view name);

// `value` as compact JSON text, whatever its texts hold: a byte sequence that is not UTF-8 is
// written as U+FFFD instead of failing, so that no answer or event ever fails to go out.
std::string json_text(const nlohmann::json& value);

// The per-user data folder: $XDG_DATA_HOME when it is set and absolute, else ~/.local/share,
// joined with the program's identifier.
std::expected<std::filesystem::path, std::string> resolve_app_data_dir();

}  // namespace vexa::shell
