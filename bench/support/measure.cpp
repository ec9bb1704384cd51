#include "bench/support/measure.hpp"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/model/try.hpp"

extern char** environ;

namespace vexa::bench {

double Samples::median() const {
  if (seconds_.empty()) return 0.0;
  std::vector<double> sorted = seconds_;
  std::ranges::sort(sorted);
  const std::size_t mid = sorted.size() / 2;
  return sorted.size() % 2 == 1 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2.0;
}

double Samples::min() const { return seconds_.empty() ? 0.0 : std::ranges::min(seconds_); }

std::size_t peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) {
      std::istringstream fields(line.substr(6));
      std::size_t kib = 0;
      if (fields >> kib) return kib;
    }
  }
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
  const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (length <= 0) return failure(fmt::format("readlink /proc/self/exe: {}", std::strerror(errno)));
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

}  // namespace

Outcome<std::string> run_self(std::span<const std::string> args) {
  VEXA_TRY(const std::string path, own_path());
  std::array<int, 2> ends{};
  if (pipe(ends.data()) != 0) return failure(fmt::format("pipe: {}", std::strerror(errno)));
  Descriptor read_end(ends[0]);
  Descriptor write_end(ends[1]);

  FileActions actions;
  posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addclose(actions.get(), read_end.get());

  std::vector<std::string> words{path};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_t child = 0;
  if (const int rc = posix_spawn(&child, path.c_str(), actions.get(), nullptr, argv.data(), environ); rc != 0) {
    return failure(fmt::format("spawn {}: {}", path, std::strerror(rc)));
  }
  write_end.reset();

  std::string output;
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t got = read(read_end.get(), chunk.data(), chunk.size());
    if (got > 0) {
      output.append(chunk.data(), static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return failure(fmt::format("waitpid: {}", std::strerror(errno)));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return failure(fmt::format("{} {} ended with status {}", path, fmt::join(args, " "), status));
  }
  return output;
}

Outcome<std::size_t> read_peak_line(const std::string& output) {
  const std::size_t at = output.rfind("peakKiB ");
  if (at == std::string::npos) return failure("a child reported no peakKiB line");
  std::istringstream fields(output.substr(at + 8));
  std::size_t kib = 0;
  if (!(fields >> kib)) return failure("a child's peakKiB line is unreadable");
  return kib;
}

}  // namespace vexa::bench
