/*
 * Times benchmark work and runs child processes for it. Samples reduces repetition times to a
 * median or minimum, and peak_resident_kib reads this process's memory high-water mark.
 * run_program, run_self and LineChild start programs through spawn_child, which builds argv and
 * the environment for posix_spawnp, and reap them through wait_for. bench_main checks a
 * benchmark's command line and hands the work folder and round count to its run function.
 * read_peak_line takes the figure a child prints.
 */
#include "bench/support/measure.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/model/try.hpp"

// The parent's environment, copied by spawn_child into each child's.
extern char** environ;

namespace vexa::bench {

double Samples::median() const {
  if (seconds_.empty()) return std::numeric_limits<double>::quiet_NaN();
  // Sorting a copy leaves the stored order intact and keeps the method const.
  std::vector<double> sorted = seconds_;
  std::ranges::sort(sorted);
  const std::size_t mid = sorted.size() / 2;
  // Four samples {3,1,4,2} sort to {1,2,3,4}; mid is 2, so the result is (2+3)/2 = 2.5. Three
  // samples give sorted[1].
  return sorted.size() % 2 == 1 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2.0;
}

double Samples::min() const {
  return seconds_.empty() ? std::numeric_limits<double>::quiet_NaN() : std::ranges::min(seconds_);
}

std::size_t peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) {
      // A line "VmHWM:   12345 kB" leaves "   12345 kB" after the prefix; >> skips the spaces and
      // stops at " kB", giving 12345.
      std::istringstream fields(line.substr(6));
      std::size_t kib = 0;
      if (fields >> kib) return kib;
    }
  }
  // Reached when the file is missing or has no readable VmHWM line.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::size_t>(usage.ru_maxrss);  // KiB on Linux
}

namespace {

// Closes a descriptor when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  // Setting -1 after closing lets reset run early and again in the destructor without closing
  // twice.
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Owns the file actions of one spawn.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

Outcome<std::string> own_path() {
  std::array<char, 4096> buffer{};
  // readlink does not add a terminator, so the string is built from the returned length.
  const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (length <= 0) return failure(fmt::format("readlink /proc/self/exe: {}", std::strerror(errno)));
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

}  // namespace

namespace {

// Starts `argv` (looked up in PATH) with this process's environment plus `extra_environment`
// (NAME=VALUE entries in place of any of the same name) and the file actions `actions`.
Outcome<pid_t> spawn_child(std::span<const std::string> argv, std::span<const std::string> extra_environment,
                           FileActions& actions) {
  if (argv.empty()) return failure("spawn: no program");
  // posix_spawnp takes non-const char*, so the words are copied; words is not resized afterwards,
  // which keeps the pointers valid.
  std::vector<std::string> words(argv.begin(), argv.end());
  std::vector<char*> child_argv;
  for (std::string& word : words) child_argv.push_back(word.data());
  child_argv.push_back(nullptr);

  std::vector<std::string> extra(extra_environment.begin(), extra_environment.end());
  std::vector<char*> child_env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const bool replaced = std::ranges::any_of(extra, [&](const std::string& e) {
      const std::size_t eq = e.find('=');
      // The prefix includes '=', so "HOME=/tmp" drops the inherited HOME but keeps HOMEDIR. An
      // entry with no '=' gives npos+1 == 0, an empty prefix matching every inherited entry.
      return text.starts_with(std::string_view(e).substr(0, eq + 1));
    });
    if (!replaced) child_env.push_back(*entry);
  }
  for (std::string& entry : extra) child_env.push_back(entry.data());
  child_env.push_back(nullptr);

  pid_t child = 0;
  // posix_spawnp returns its error number instead of setting errno, hence strerror(rc).
  if (const int rc = posix_spawnp(&child, words[0].c_str(), actions.get(), nullptr, child_argv.data(), child_env.data());
      rc != 0) {
    return failure(fmt::format("spawn {}: {}", words[0], std::strerror(rc)));
  }
  return child;
}

// Waits for `child`; a failure unless it exited with 0.
Outcome<void> wait_for(pid_t child, std::span<const std::string> argv) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return failure(fmt::format("waitpid: {}", std::strerror(errno)));
  }
  // The message carries the raw waitpid status, not the exit code, so a child ended by a signal is
  // reported too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return failure(fmt::format("{} ended with status {}", fmt::join(argv, " "), status));
  }
  return {};
}

}  // namespace

Outcome<std::string> run_program(std::span<const std::string> argv, ChildOutput output,
                                 std::span<const std::string> extra_environment) {
  std::array<int, 2> ends{};
  if (pipe(ends.data()) != 0) return failure(fmt::format("pipe: {}", std::strerror(errno)));
  Descriptor read_end(ends[0]);
  Descriptor write_end(ends[1]);

  FileActions actions;
  if (output == ChildOutput::Capture) {
    // Both modes still close the pipe's original ends in the child below, so its only copy of the
    // write end is stdout in capture mode.
    posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // If the child kept these ends, the parent's read could not see end of file while the child
  // lived.
  posix_spawn_file_actions_addclose(actions.get(), read_end.get());
  posix_spawn_file_actions_addclose(actions.get(), write_end.get());
  VEXA_TRY(const pid_t child, spawn_child(argv, extra_environment, actions));
  // The parent's own write end must close before reading; otherwise read never returns 0.
  write_end.reset();

  std::string text;
  std::array<char, 4096> chunk{};
  for (;;) {
    // Interrupted reads retry; any other error stops reading, and the child is still waited for.
    const ssize_t got = read(read_end.get(), chunk.data(), chunk.size());
    if (got > 0) {
      text.append(chunk.data(), static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  // Waiting only after reading everything keeps a child with more output than the pipe holds from
  // blocking forever.
  VEXA_CHECK(wait_for(child, argv));
  return text;
}

Outcome<std::unique_ptr<LineChild>> LineChild::start(std::span<const std::string> argv,
                                                     std::span<const std::string> extra_environment) {
  std::array<int, 2> input{};
  std::array<int, 2> output{};
  // O_CLOEXEC keeps the parent's ends out of the child; dup2 onto stdin and stdout yields
  // descriptors without the flag.
  if (pipe2(input.data(), O_CLOEXEC) != 0 || pipe2(output.data(), O_CLOEXEC) != 0) {
    return failure(fmt::format("pipe: {}", std::strerror(errno)));
  }
  // These child-side ends close in the parent when start returns, so closing to_child_ later gives
  // the child end of file.
  Descriptor child_in(input[0]);
  Descriptor child_out(output[1]);
  auto line_child = std::unique_ptr<LineChild>(new LineChild(input[1], output[0]));
  line_child->argv_.assign(argv.begin(), argv.end());

  FileActions actions;
  posix_spawn_file_actions_adddup2(actions.get(), child_in.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), child_out.get(), STDOUT_FILENO);
  VEXA_TRY(line_child->pid_, spawn_child(argv, extra_environment, actions));
  return line_child;
}

// Input is closed before waiting so a child reading until end of file can exit; its status is
// ignored here.
LineChild::~LineChild() {
  if (to_child_ >= 0) close(to_child_);
  if (from_child_ >= 0) close(from_child_);
  if (pid_ > 0) {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

Outcome<std::string> LineChild::request(std::string_view line) {
  std::string out(line);
  out += '\n';
  std::string_view left = out;
  // write may take only part of the line, so the rest is retried until all is sent.
  while (!left.empty()) {
    const ssize_t put = write(to_child_, left.data(), left.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return failure(fmt::format("write to {}: {}", argv_.front(), std::strerror(errno)));
    }
    left.remove_prefix(static_cast<std::size_t>(put));
  }
  // Only what came in since the last look is searched: an answer of many megabytes arrives in
  // many reads.
  std::size_t searched = 0;
  for (;;) {
    // With buffer "ab" and a read of "c\nd", the search starts at 2 and finds '\n' at 3. The
    // answer is "abc", and "d" stays in buffer_ for the next request.
    if (const std::size_t end = buffer_.find('\n', searched); end != std::string::npos) {
      std::string answer = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return answer;
    }
    searched = buffer_.size();
    std::array<char, 1 << 16> chunk{};
    const ssize_t got = read(from_child_, chunk.data(), chunk.size());
    if (got > 0) {
      buffer_.append(chunk.data(), static_cast<std::size_t>(got));
    } else if (got == 0) {
      return failure(fmt::format("{} ended before it answered", argv_.front()));
    } else if (errno != EINTR) {
      return failure(fmt::format("read from {}: {}", argv_.front(), std::strerror(errno)));
    }
  }
}

Outcome<void> LineChild::finish() {
  // The exchanges leave -1 and 0 so the destructor neither closes nor waits a second time.
  close(std::exchange(to_child_, -1));
  close(std::exchange(from_child_, -1));
  return wait_for(std::exchange(pid_, 0), argv_);
}

Outcome<std::string> run_self(std::span<const std::string> args) {
  VEXA_TRY(const std::string path, own_path());
  // The absolute path contains a slash, so posix_spawnp runs it directly without searching PATH.
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv);
}

int bench_main(int argc, char** argv, const char* name, std::size_t default_rounds,
               Outcome<void> (*run)(const std::filesystem::path& work, std::size_t rounds)) {
  // args leaves out the program name, so WORK is args[0].
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args.size() > 2) {
    std::fprintf(stderr, "usage: %s WORK [ROUNDS]\n", name);
    return 1;
  }
  std::size_t rounds = default_rounds;
  if (args.size() == 2) {
    const Outcome<std::size_t> parsed = parse_count(args[1]);
    // An unparsable count and a count of 0 are both refused.
    if (!parsed || *parsed == 0) {
      std::fprintf(stderr, "%s: ROUNDS must be a positive count\n", name);
      return 1;
    }
    rounds = *parsed;
  }
  const Outcome<void> done = run(args[0], rounds);
  if (!done) {
    std::fprintf(stderr, "%s: %s\n", name, done.error().c_str());
    return 1;
  }
  return 0;
}

Outcome<std::size_t> read_peak_line(const std::string& output) {
  // rfind takes the last report. The 8 skipped characters are "peakKiB ", so "…\npeakKiB 5120\n"
  // gives 5120.
  const std::size_t at = output.rfind("peakKiB ");
  if (at == std::string::npos) return failure("a child reported no peakKiB line");
  std::istringstream fields(output.substr(at + 8));
  std::size_t kib = 0;
  if (!(fields >> kib)) return failure("a child's peakKiB line is unreadable");
  return kib;
}

}  // namespace vexa::bench
