#pragma once
// The host of vexa-orrin-driver: the back end without a window, for tests. It reads one JSON
// object a line from its input and writes answers and events as JSON lines to its output.
//
//   in:  {"id":1,"cmd":"list_projects","args":{}}
//   out: {"id":1,"ok":true,"value":[...]}   or   {"id":1,"ok":false,"error":...}
//   out: {"event":"run-progress","payload":{...}}
//   in:  {"id":2,"asset":"/connect"}
//   out: {"id":2,"ok":true,"value":{"status":200,"headers":{...},"body":"<base64>"}}
//        (the window's serving of the embedded front end: same file, headers and policy)
//   in:  {"id":3,"testModify":{"dn":"CN=…","attribute":"company","remove":"old","add":"new"}}
//   out: {"id":3,"ok":true,"value":{"outcome":"applied"|"conflict"|"failed","message":"…"}}
//        (tests only: a change made in the current connection's directory through the provider's
//        modify, outside every run, as another administrator would make it; answered at once)
//
// Each call is answered as soon as it finishes, so answers may come out of order: those of the
// synchronous commands keep the order of their calls among themselves, those of asynchronous
// commands, assets and test modifications go out whenever they are ready. Output lines are written whole, one at a time, from any thread. Every line gets an
// answer, also one that is blank, is not JSON, nests deeper than 64 levels, repeats keys beyond
// what is checked or is longer than 64 MiB (the answer's id is then null, or the line's id when it
// is a plain integer or text). An answer carries the id as it was sent; an id that holds a number
// which cannot be written back as sent (beyond 64 bits, or with a fraction or an exponent) is
// refused, with the id null.

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "shell/host.hpp"
#include "shell/task_runtime.hpp"

namespace vexa::shell::headless {

class DriverHost final : public Host {
 public:
  // `extra_ca`: the one extra CA that directory connections trust besides the system store (the
  // test servers' own CA, from --extra-ca); `request_limit`: the wait for each directory request
  // (from --directory-request-limit). The program itself has neither.
  DriverHost(AppHooks hooks, std::FILE* out, std::optional<std::filesystem::path> extra_ca = std::nullopt,
             std::optional<std::chrono::milliseconds> request_limit = std::nullopt)
      : hooks_(std::move(hooks)), out_(out), extra_ca_(std::move(extra_ca)), request_limit_(request_limit) {}

  void emit(std::string_view event, std::string payload_json) override;
  std::expected<std::filesystem::path, std::string> app_data_dir() const override;
  std::optional<std::filesystem::path> extra_trusted_ca() const override { return extra_ca_; }
  std::optional<std::chrono::milliseconds> directory_request_limit() const override { return request_limit_; }
  void spawn(std::move_only_function<void()> task) override { runtime_.spawn(std::move(task)); }

  // Runs the setup hook, then serves the file descriptor `in` line by line until it ends and
  // every call has been answered. Returns the process's exit status.
  int run(int in);

 private:
  void handle_line(const std::string& line);
  void write_line(const std::string& line);
  std::string test_modify(const std::string& id_json, const nlohmann::json& request);
  void answer(const std::string& id_json, bool ok, const std::string& json);

  AppHooks hooks_;
  std::FILE* out_;
  std::optional<std::filesystem::path> extra_ca_;
  std::optional<std::chrono::milliseconds> request_limit_;
  std::mutex out_mutex_;
  std::mutex pending_mutex_;
  std::condition_variable idle_;
  std::size_t pending_ = 0;
  TaskRuntime runtime_;
};

}  // namespace vexa::shell::headless
