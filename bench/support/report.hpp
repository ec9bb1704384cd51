#pragma once
// The table every benchmark prints: each figure as a ratio to the floor of the same run, with its
// goal beside it, and the peak resident memory.
//
// A missed goal is reported, never an error: the programs exit with 0 when every step ran, and
// with 1 only when something failed. A figure that was not measured is such a failure.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/outcome.hpp"
#include "bench/support/scale.hpp"

namespace vexa::bench {

struct Figure {
  enum class Role : unsigned char {
    Floor,  // what the others are divided by
    Goal,   // a figure with a goal
    Info,   // shown to tell where the time goes; no goal
  };

  std::string name;
  Role role = Role::Goal;
  double median_seconds = 0.0;
  double floor_seconds = 0.0;                // the floor this figure is divided by
  double goal_ratio = 0.0;                   // Goal: met when median / floor <= goal_ratio
  std::optional<double> goal_seconds;        // Goal, instead: met when the median is under this many seconds
  std::optional<std::size_t> peak_kib;       // peak resident memory of a process doing this work alone
  std::optional<double> memory_goal_kib;     // the memory goal, when there is one
  std::string per;                           // the unit of the time column, e.g. "per change"; empty: none
  double per_count = 1.0;                    // the median is divided by this for the time per unit

  double ratio() const { return floor_seconds > 0.0 ? median_seconds / floor_seconds : 0.0; }
  bool time_met() const {
    if (role != Role::Goal) return true;
    return goal_seconds ? median_seconds < *goal_seconds : ratio() <= goal_ratio;
  }
  bool memory_met() const {
    return !memory_goal_kib || !peak_kib || static_cast<double>(*peak_kib) < *memory_goal_kib;
  }
};

// A count with its thousands set apart by commas, as the tables name their sizes: "61,251".
std::string grouped(std::size_t count);

class Report {
 public:
  // At a scale whose figures are not judged the table gives no verdicts, and says so.
  Report(std::string title, const Scale& scale) : title_(std::move(title)), scale_(scale) {}
  void add(Figure figure) { figures_.push_back(std::move(figure)); }
  void note(std::string line) { notes_.push_back(std::move(line)); }
  // Prints the table and the notes. A failure, after them, when the table holds no figure or a
  // figure (or its floor) was never measured: a time that is not a number (Samples of no
  // repetition) or not finite.
  Outcome<void> print() const;

 private:
  std::string title_;
  Scale scale_;
  std::vector<Figure> figures_;
  std::vector<std::string> notes_;
};

}  // namespace vexa::bench
