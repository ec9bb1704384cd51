/*
 * Enforces the responder's exactly-once rule, provides the host's JSON helpers and finds the data
 * folder. A responder passes its outcome to its deliver function once and clears it. After that, a
 * second answer aborts the process, and so does destroying a responder that never answered. The
 * data folder comes from XDG_DATA_HOME, then HOME, then the password database, each used only when
 * it is an absolute path.
 */
#include "shell/host.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

namespace vexa::shell {

Responder::~Responder() {
  if (deliver_) {
    std::fputs("fatal: a command call was dropped without an answer\n", stderr);
    std::abort();
  }
}

void Responder::answer(bool ok, std::string json) {
  // Clearing deliver_ before the call means the responder already counts as answered while
  // delivery runs, so any further answer aborts instead of delivering twice.
  Deliver deliver = std::exchange(deliver_, nullptr);
  if (!deliver) {
    std::fputs("fatal: a command call was answered twice\n", stderr);
    std::abort();
  }
  deliver(ok, std::move(json));
}

std::string command_not_found(std::string_view name) {
  return json_text(nlohmann::json(fmt::format("Command {} not found", name)));
}

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::string> repeated_argument_keys(std::span<const std::string> message_keys,
                                                std::string_view args_member) {
  const std::string prefix = fmt::format("/{}/", args_member);
  std::vector<std::string> inside;
  for (const std::string& pointer : message_keys) {
    // The substring keeps the prefix's trailing slash: with member "args", "/args/request/server"
    // becomes "/request/server", while "/args" itself and "/argsx/a" do not match.
    if (pointer.starts_with(prefix)) inside.push_back(pointer.substr(prefix.size() - 1));
  }
  return inside;
}

std::expected<std::filesystem::path, std::string> resolve_app_data_dir() {
  namespace fs = std::filesystem;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && fs::path(xdg).is_absolute()) {
    return fs::path(xdg) / kAppIdentifier;
  }
  fs::path home;
  if (const char* env = std::getenv("HOME"); env != nullptr && fs::path(env).is_absolute()) {
    home = env;
  } else {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system sets no limit, and a 16384-byte buffer is used instead.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && fs::path(found->pw_dir).is_absolute()) {
      home = found->pw_dir;
    }
  }
  // Reached when HOME is unset or relative and the password entry is missing or has no absolute
  // home.
  if (home.empty()) return std::unexpected(std::string("unknown path: no home folder for the local data folder"));
  return home / ".local" / "share" / kAppIdentifier;
}

}  // namespace vexa::shell
