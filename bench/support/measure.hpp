#pragma once
// Timing and memory readings of the benchmarks.
//
// Machines are noisy, so every figure is a median of several repetitions, and every figure is
// compared with a floor measured in the same run, never with a fixed number of milliseconds.

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "bench/support/outcome.hpp"

namespace vexa::bench {

// The wall-clock seconds of the repetitions of one piece of work.
class Samples {
 public:
  void add(double seconds) { seconds_.push_back(seconds); }
  // The middle repetition (the mean of the two middle ones for an even count); 0 when empty.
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

// Runs this program once more with `args` and returns what it wrote to standard output. A child
// that does not exit with 0 is a failure carrying its exit status.
Outcome<std::string> run_self(std::span<const std::string> args);

// Reads the last line "peakKiB N" of a child's output.
Outcome<std::size_t> read_peak_line(const std::string& output);

}  // namespace vexa::bench
