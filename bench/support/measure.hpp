#pragma once
// Timing and memory readings of the benchmarks.
//
// Machines are noisy, so every figure is a median of several repetitions, and every figure is
// compared with a floor measured in the same run, never with a fixed number of milliseconds.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support/outcome.hpp"

namespace vexa::bench {

// The wall-clock seconds of the repetitions of one piece of work.
class Samples {
 public:
  void add(double seconds) { seconds_.push_back(seconds); }
  // The middle repetition (the mean of the two middle ones for an even count). Of no repetition,
  // not a number, like min(): a figure that was never measured, on which Report::print fails.
  double median() const;
  double min() const;
  std::size_t count() const { return seconds_.size(); }

 private:
  std::vector<double> seconds_;
};

// Runs `work` (returning Outcome<void>) once and returns its wall-clock seconds.
template <class Work>
Outcome<double> time_once(Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  Outcome<void> done = work();
  const auto stop = std::chrono::steady_clock::now();
  if (!done) return std::unexpected(std::move(done).error());
  return std::chrono::duration<double>(stop - start).count();
}

// The process's peak resident memory so far, in KiB: VmHWM of /proc/self/status, else
// getrusage's ru_maxrss.
std::size_t peak_resident_kib();

// What becomes of a child's standard output.
enum class ChildOutput : unsigned char { Capture, Discard };

// Runs a program (looked up in PATH) with its arguments (argv[0] included) and returns what it
// wrote to standard output, or "" when that goes to /dev/null. `extra_environment` holds
// NAME=VALUE entries added to (or replacing those of) this process's environment. A child that
// does not exit with 0 is a failure carrying its command line and exit status.
Outcome<std::string> run_program(std::span<const std::string> argv, ChildOutput output = ChildOutput::Capture,
                                 std::span<const std::string> extra_environment = {});

// A child program that answers lines: each request is one line on its input, answered by one
// line on its output (as vexa-orrin-driver does). One thread uses it.
class LineChild {
 public:
  // Starts `argv` (looked up in PATH) with the extra environment entries of run_program.
  static Outcome<std::unique_ptr<LineChild>> start(std::span<const std::string> argv,
                                                   std::span<const std::string> extra_environment = {});
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;
  // Closes the child's input and waits for it, when finish() has not.
  ~LineChild();

  // Writes `line` and a line end, then reads up to the next line end; gives that line.
  Outcome<std::string> request(std::string_view line);
  // Closes the child's input and waits for it: a failure unless it exited with 0.
  Outcome<void> finish();

 private:
  LineChild(int to_child, int from_child) : to_child_(to_child), from_child_(from_child) {}

  int to_child_;
  int from_child_;
  pid_t pid_ = 0;
  std::vector<std::string> argv_;
  std::string buffer_;  // read, not yet given
};

// Runs this program once more with `args` and returns what it wrote to standard output. A child
// that does not exit with 0 is a failure carrying its exit status.
Outcome<std::string> run_self(std::span<const std::string> args);

// The main function of a benchmark called as `NAME WORK [ROUNDS]`: checks the arguments and runs
// `run` with the work folder and the rounds (`default_rounds` when none are given); 0 when it
// succeeded, 1 with its failure on standard error otherwise.
int bench_main(int argc, char** argv, const char* name, std::size_t default_rounds,
               Outcome<void> (*run)(const std::filesystem::path& work, std::size_t rounds));

// Reads the last line "peakKiB N" of a child's output.
Outcome<std::size_t> read_peak_line(const std::string& output);

}  // namespace vexa::bench
