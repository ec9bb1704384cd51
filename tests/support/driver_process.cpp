/*
 * Runs the driver, directly or through a launcher, as a child whose standard input, output and
 * error are pipes, and exchanges newline-ended JSON lines with it. call numbers each request, and
 * answer_to reads lines until the one with that id, parking the rest in others_. read_line keeps
 * partial output in buffer_ between calls. finish reaps the child; otherwise the destructor kills
 * it with SIGKILL and reaps it.
 */
#include "support/driver_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace vexa::test {

DriverProcess::DriverProcess(const std::filesystem::path& data_home,
                             const std::map<std::string, std::string>& extra_env,
                             const std::vector<std::string>& args, const std::vector<std::string>& launcher) {
  // Every end is close-on-exec, so the child keeps only the copies that the dup2 actions put on 0,
  // 1 and 2.
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Later assignments win, so extra_env overrides both the inherited variables and this
  // XDG_DATA_HOME.
  env["XDG_DATA_HOME"] = data_home.string();
  for (const auto& [k, v] : extra_env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<std::string> arg_strings = launcher;
  arg_strings.push_back(VEXA_DRIVER_PATH);
  arg_strings.insert(arg_strings.end(), args.begin(), args.end());
  // The program run is the launcher's first word when a launcher is given, else the driver;
  // posix_spawn does not search PATH for it.
  std::string path = arg_strings.front();
  std::vector<char*> argv;
  for (auto& arg : arg_strings) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends so that the driver's exit shows up as end of file on out_.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  in_ = in_pipe[1];
  out_ = out_pipe[0];
  err_ = err_pipe[0];
}

DriverProcess::~DriverProcess() {
  // finish sets pid_ to -1 after reaping the child, so a finished driver is not killed or waited
  // for again.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) close(fd);
  }
}

void DriverProcess::send_line(const std::string& line) {
  std::string data = line + "\n";
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = write(in_, p, left);
    if (n <= 0) throw std::runtime_error("write to the driver failed");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::optional<std::string> DriverProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Output read past the previous line stays in buffer_, so a line that has already arrived is
    // returned without waiting.
    if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which ends the wait.
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = read(out_, chunk, sizeof chunk);
    // Zero means the driver closed its output; an unterminated line left in buffer_ is then not
    // returned.
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

nlohmann::json DriverProcess::call(const std::string& cmd, const nlohmann::json& args) {
  const long id = next_id_++;
  send_line(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
  return answer_to(id);
}

nlohmann::json DriverProcess::answer_to(const nlohmann::json& id) {
  for (;;) {
    auto line = read_line();
    if (!line) throw std::runtime_error("the driver gave no answer to the call " + id.dump() + ": " + stderr_text());
    auto json = nlohmann::json::parse(*line);
    // Lines without this id, such as events, go to others_ in the order they were read; a line
    // that is not JSON makes parse throw.
    if (json.contains("id") && json["id"] == id) return json;
    others_.push_back(std::move(json));
  }
}

int DriverProcess::finish() {
  if (in_ >= 0) {
    close(in_);
    in_ = -1;
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  // A driver ended by a signal gives 128 plus the signal's number, e.g. 137 for SIGKILL.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string DriverProcess::stderr_text() {
  std::string text;
  // The descriptor is non-blocking only for this loop, so read fails once the pipe is empty
  // instead of waiting for the driver to write or exit.
  int flags = fcntl(err_, F_GETFL);
  fcntl(err_, F_SETFL, flags | O_NONBLOCK);
  char chunk[4096];
  ssize_t n;
  while ((n = read(err_, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
  fcntl(err_, F_SETFL, flags);
  return text;
}

}  // namespace vexa::test
