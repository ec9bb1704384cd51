/*
 * Starts, stops and inspects the test directory servers through a fixture script, and reads
 * slapd's log to count what the servers did. run_program spawns a command with piped standard
 * streams, feeds it its whole input, collects standard output and error together and waits for it
 * to exit. The constructor runs the script's start command and keeps each KEY=VALUE line it
 * prints. Every other member reads those values, so the folder, ports and pid file are known only
 * from that output. The log readers match the line forms slapd writes for connections, searches
 * and modifications.
 */
#include "support/directory_servers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace vexa::test {
namespace {

// VEXA_SOURCE_DIR is a macro supplied at build time, so the script is taken from the source tree.
const std::string kScript = std::string(VEXA_SOURCE_DIR) + "/tests/fixtures/directory_servers";

// Each extra key replaces an inherited one, and the result comes out sorted by name; an entry
// without '=' is dropped.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : extra) env[key] = value;
  std::vector<std::string> out;
  for (const auto& [key, value] : env) out.push_back(key + "=" + value);
  return out;
}

}  // namespace

ProgramResult run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          const std::string& input) {
  int out_pipe[2], in_pipe[2];
  // O_CLOEXEC keeps these pipe ends out of the child except where dup2 places them (dup2 clears
  // the flag on the copy), so the child holds no stray write end.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> env_strings = environment_with(env);
  std::vector<char*> envp;
  // These pointers point into env_strings and args, which stay alive until posix_spawnp returns.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  // Standard error shares the output pipe, so the result holds both streams interleaved.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
  pid_t pid = -1;
  // posix_spawnp searches PATH for argp[0], which lets a bare name like ldapmodify run; it returns
  // an error number rather than setting errno.
  const int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its copies of the child's ends; while it held the output write end, the read
  // loop below would never see end of file.
  close(out_pipe[1]);
  close(in_pipe[0]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(in_pipe[1]);
    throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(rc));
  }
  // The whole input goes in one write call before any output is read, and a short write counts as
  // failure.
  if (!input.empty() && write(in_pipe[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    throw std::runtime_error("cannot write the input");
  }
  // Closing the write end gives the child end of file on its standard input.
  close(in_pipe[1]);
  ProgramResult result;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = read(out_pipe[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<std::size_t>(got));
  close(out_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by signal is reported as the shell does: SIGKILL (9) gives 128 + 9 = 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

DirectoryServers::DirectoryServers(Options options) {
  std::vector<std::string> argv{kScript, "start", "--users", std::to_string(options.generated_users), "--owner-pid",
                                std::to_string(getpid())};
  if (!options.naming_context) argv.emplace_back("--no-naming-context");
  if (!options.sasl_layer) argv.emplace_back("--no-sasl-layer");
  if (options.audit_log) argv.emplace_back("--audit-log");
  // An idle_timeout of 0 or less passes no flag.
  if (options.idle_timeout > 0) {
    argv.emplace_back("--idle-timeout");
    argv.push_back(std::to_string(options.idle_timeout));
  }
  const ProgramResult started = run_program(argv);
  if (started.status != 0) throw std::runtime_error("the directory servers did not start:\n" + started.output);
  std::istringstream lines(started.output);
  std::string line;
  while (std::getline(lines, line)) {
    const auto eq = line.find('=');
    // Lines without '=' are ignored, and a repeated key keeps its last value.
    if (eq != std::string::npos) values_[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // DIR is required because the destructor and every log reader build their paths from it.
  if (!values_.contains("DIR")) throw std::runtime_error("the start script printed no folder:\n" + started.output);
}

DirectoryServers::~DirectoryServers() { run_program({kScript, "stop", value("DIR")}); }

DirectoryServers& DirectoryServers::shared() {
  // A function-local static: the servers start once, on first use, and are stopped by the
  // destructor at program exit.
  static const std::unique_ptr<DirectoryServers> servers = std::make_unique<DirectoryServers>();
  return *servers;
}

const std::string& DirectoryServers::value(const std::string& key) const {
  const auto it = values_.find(key);
  if (it == values_.end()) throw std::runtime_error("the fixture has no " + key);
  return it->second;
}

// std::stoi throws if the script printed no number for the port.
std::uint16_t DirectoryServers::ldap_port() const { return static_cast<std::uint16_t>(std::stoi(value("LDAP_PORT"))); }
std::uint16_t DirectoryServers::ldaps_port() const { return static_cast<std::uint16_t>(std::stoi(value("LDAPS_PORT"))); }
unsigned DirectoryServers::user_count() const { return static_cast<unsigned>(std::stoul(value("USER_COUNT"))); }

void DirectoryServers::use_kerberos() const {
  // Sets the variables in this process itself, for clients run in-process; client_environment
  // gives the same settings for a spawned child.
  setenv("KRB5_CONFIG", value("KRB5_CONFIG").c_str(), 1);
  setenv("KRB5CCNAME", value("KRB5CCNAME").c_str(), 1);
}

std::map<std::string, std::string> DirectoryServers::client_environment() const {
  // For a spawned client: nss_wrapper is preloaded so that host names resolve through the
  // fixture's hosts file.
  return {{"KRB5_CONFIG", value("KRB5_CONFIG")},
          {"KRB5CCNAME", value("KRB5CCNAME")},
          {"LD_PRELOAD", "libnss_wrapper.so"},
          {"NSS_WRAPPER_HOSTS", value("HOSTS_FILE")},
          // What makes nss_wrapper and a sanitizer build get along: no RTLD_DEEPBIND (which the
          // sanitizer runtime refuses), and the wrapper ahead of the runtime in the library list.
          {"NSS_WRAPPER_DISABLE_DEEPBIND", "1"},
          {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
}

void DirectoryServers::stop_slapd() {
  if (run_program({kScript, "stop-slapd", value("DIR")}).status != 0) throw std::runtime_error("cannot stop slapd");
}

void DirectoryServers::kill_slapd() {
  const pid_t pid = slapd_pid();
  // The pid file is removed first, so slapd_pid fails from here on instead of naming the killed
  // process.
  std::filesystem::remove(value("SLAPD_PID_FILE"));
  kill(pid, SIGKILL);
  // Gone once it is no longer running (it may stay a zombie until its parent reaps it).
  while (true) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string skip, state;
    // The third field of /proc/PID/stat is the state. A missing file (the process was reaped) or
    // state Z ends the wait, which is checked every 10 ms.
    if (!(stat >> skip >> skip >> state) || state == "Z") return;
    usleep(10'000);
  }
}

void DirectoryServers::start_slapd() {
  const ProgramResult started = run_program({kScript, "start-slapd", value("DIR")});
  if (started.status != 0) throw std::runtime_error("cannot start slapd again:\n" + started.output);
}

pid_t DirectoryServers::slapd_pid() const {
  std::ifstream in(value("SLAPD_PID_FILE"));
  pid_t pid = -1;
  // A missing or unreadable pid file reads as slapd not running.
  if (!(in >> pid)) throw std::runtime_error("slapd is not running");
  return pid;
}

namespace {

// Whether every thread of the process is in the stopped state ('T' in /proc/PID/task/*/stat).
bool all_threads_stopped(pid_t pid) {
  const std::filesystem::path tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  std::error_code ec;
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // a thread that has just ended
    // The state follows the command name, which is in parentheses and may hold blanks.
    const std::size_t close = line.rfind(')');
    // close + 2 skips ") " to reach the state letter; a line too short to hold one counts as not
    // stopped.
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    // In /proc, T is stopped by a signal and t is stopped by tracing.
    if (line[close + 2] != 'T' && line[close + 2] != 't') return false;
    any = true;
  }
  // An unreadable task folder, or one with no thread left, counts as not stopped.
  return !ec && any;
}

}  // namespace

void DirectoryServers::pause_slapd() const {
  const pid_t pid = slapd_pid();
  kill(pid, SIGSTOP);
  // The signal is sent at once, but a thread running on another processor stops a moment later
  // and could still answer a request sent meanwhile: wait until every thread has stopped.
  for (int i = 0; i < 5000 && !all_threads_stopped(pid); ++i) usleep(1000);
  // After up to 5000 polls one millisecond apart (about five seconds plus the reads), a process
  // still running throws.
  if (!all_threads_stopped(pid)) throw std::runtime_error("slapd did not stop");
}
// SIGCONT resumes every thread that SIGSTOP stopped.
void DirectoryServers::resume_slapd() const { kill(slapd_pid(), SIGCONT); }

void DirectoryServers::ldapmodify(const std::string& ldif) const {
  const ProgramResult done = run_program({"ldapmodify", "-x", "-H", "ldap://127.0.0.1:" + value("LDAP_PORT"), "-D",
                                          value("MANAGER_DN"), "-w", value("MANAGER_PASSWORD")},
                                         {{"LDAPNOINIT", "1"}}, ldif);
  if (done.status != 0) throw std::runtime_error("ldapmodify failed:\n" + done.output);
}

std::size_t DirectoryServers::logged_searches(const std::string& fragment) const {
  std::ifstream in(value("DIR") + "/slapd.log");
  std::size_t count = 0;
  std::string line;
  while (std::getline(in, line)) {
    // Scans the whole log, counting each search line whose text also holds `fragment` anywhere.
    if (line.find(" SRCH base=") != std::string::npos && line.find(fragment) != std::string::npos) ++count;
  }
  return count;
}

std::map<std::string, std::size_t> DirectoryServers::successful_modifications() const {
  std::ifstream in(value("DIR") + "/slapd.log");
  // slapd logs "conn=N op=M MOD dn=\"...\"" when a modification arrives and "conn=N op=M RESULT
  // tag=103 err=E ..." when it answers it.
  std::map<std::string, std::string> pending;  // "conn=N op=M " -> DN
  std::map<std::string, std::size_t> made;
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t conn = line.find("conn=");
    if (conn == std::string::npos) continue;
    const std::size_t op = line.find(" op=", conn);
    // key_end is the blank after the op number. The key "conn=N op=M " keeps that blank, so op=1
    // cannot be taken as the start of op=12.
    const std::size_t key_end = op == std::string::npos ? op : line.find(' ', op + 1);
    if (key_end == std::string::npos) continue;
    const std::string key = line.substr(conn, key_end + 1 - conn);
    const std::string_view rest = std::string_view(line).substr(key_end + 1);
    if (rest.starts_with("MOD dn=\"") && rest.ends_with("\"")) {
      // Skips the 8 characters of MOD dn=" and the closing quote: MOD dn="cn=A" gives cn=A,
      // lowered below to cn=a.
      std::string dn(rest.substr(8, rest.size() - 9));
      // DNs are lowered byte by byte, so keys that differ only in ASCII case count together.
      for (char& c : dn) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      pending[key] = std::move(dn);
    } else if (rest.starts_with("RESULT ")) {
      const auto it = pending.find(key);
      if (it == pending.end()) continue;
      // Only err=0 counts; every RESULT clears its pending operation, so each MOD is counted at
      // most once.
      if (rest.find(" err=0 ") != std::string_view::npos) ++made[it->second];
      pending.erase(it);
    }
  }
  return made;
}

std::size_t DirectoryServers::closed_connections(const std::string& reason) const {
  std::ifstream in(value("DIR") + "/slapd.log");
  // slapd logs "conn=N fd=M closed (reason)" when it ends a connection for a reason of its own.
  const std::string wanted = " closed (" + reason + ")";
  std::size_t count = 0;
  std::string line;
  while (std::getline(in, line)) {
    // The line must end with exactly this reason; a close with no reason, or with another one, is
    // not counted.
    if (line.find("conn=") != std::string::npos && line.ends_with(wanted)) ++count;
  }
  return count;
}

// The log's size in bytes at this moment; passed later as `from`, it limits
// wait_for_connections_closed to lines written after it.
std::uintmax_t DirectoryServers::log_end() const { return std::filesystem::file_size(value("DIR") + "/slapd.log"); }

void DirectoryServers::wait_for_connections_closed(std::uintmax_t from) const {
  // slapd logs "conn=N fd=M ACCEPT from ..." when a connection comes and "conn=N fd=M closed" (with
  // a reason or none) when it is gone.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    std::ifstream in(value("DIR") + "/slapd.log");
    // Each pass rereads the log from `from`, so only connections accepted after that offset are
    // tracked.
    in.seekg(static_cast<std::streamoff>(from));
    std::set<std::string> open;
    for (std::string line; std::getline(in, line);) {
      const std::size_t conn = line.find("conn=");
      const std::size_t fd = conn == std::string::npos ? conn : line.find(" fd=", conn);
      if (fd == std::string::npos) continue;
      const std::size_t event = line.find(' ', fd + 1);
      if (event == std::string::npos) continue;
      // The id is "conn=N " without the fd, so an ACCEPT and its later closed line meet under one
      // key.
      const std::string id = line.substr(conn, fd - conn);
      const std::string_view rest = std::string_view(line).substr(event + 1);
      if (rest.starts_with("ACCEPT ")) open.insert(id);
      // A close whose ACCEPT came before `from` finds nothing to erase, so only connections opened
      // after `from` are waited for.
      if (rest.starts_with("closed")) open.erase(id);
    }
    if (open.empty()) return;
    // After a minute the error names the first id still open in text order, such as "conn=1012 "
    // before "conn=1013 ".
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("slapd still holds " + *open.begin() + " open after a minute");
    }
    // Polls every 10 ms until a pass finds no connection left open.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vexa::test
