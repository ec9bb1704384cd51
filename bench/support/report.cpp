/*
 * Prints a benchmark's figures as one table row each, then its notes and a summary line, and only
 * then reports failures. Figure's own ratio, time_met and memory_met supply the judged columns.
 * The scale decides whether verdicts and the goal summary are shown at all. A missed goal only
 * changes the printed text, while an empty table or an unmeasured time makes print return a
 * failure.
 */
#include "bench/support/report.hpp"

#include <cmath>
#include <cstdio>
#include <string>

#include <fmt/format.h>

namespace vexa::bench {
namespace {

// Converts KiB to MiB with one decimal: 153600 KiB prints as "150.0 MiB".
std::string mib(double kib) { return fmt::format("{:.1f} MiB", kib / 1024.0); }

std::string verdict(const Figure& f) {
  if (f.role == Figure::Role::Info) return "(info)";
  const bool time = f.time_met();
  const bool memory = f.memory_met();
  // A floor has no time goal, since it is what the ratios are divided by, so only an exceeded
  // memory goal is shown for it.
  if (f.role == Figure::Role::Floor) return memory ? "" : "(floor over memory goal)";
  if (time && memory) return "met";
  if (!time && !memory) return "MISSED (time, memory)";
  return !time ? "MISSED (time)" : "MISSED (memory)";
}

// isfinite is false for NaN as well as for infinities, so a median or floor left as NaN by an
// empty sample counts as not measured.
bool measured(const Figure& f) { return std::isfinite(f.median_seconds) && std::isfinite(f.floor_seconds); }

}  // namespace

std::string grouped(std::size_t count) {
  const std::string digits = std::to_string(count);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before every digit whose remaining count is a multiple of three, except the
    // first digit. For 61251 (5 digits), i = 2 leaves 3 digits, giving "61,251"; 0 prints as "0".
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

Outcome<void> Report::print() const {
  std::size_t missed = 0;
  fmt::print("\n== {}{} ==\n", title_, scale_.judged ? "" : fmt::format(" at the {} scale", scale_.name));
  fmt::print("{:<40} {:>11} {:>20} {:>6} {:>7} {:>10} {:>11}  {}\n", "figure", "median", "time per unit", "ratio",
             "goal", "peak RSS", "memory goal", "verdict");
  for (const Figure& f : figures_) {
    // The median in milliseconds divided by per_count: a 2.0 s median over 5,000 changes shows
    // "0.4000 ms per change".
    const std::string per_unit =
        f.per.empty() ? "" : fmt::format("{:.4f} ms {}", f.median_seconds * 1000.0 / f.per_count, f.per);
    const std::string goal = f.role == Figure::Role::Floor ? "floor"
                             : f.role == Figure::Role::Goal && f.goal_seconds ? fmt::format("<{:.0f}ms", *f.goal_seconds * 1000.0)
                             : f.role == Figure::Role::Goal ? fmt::format("<={:.1f}", f.goal_ratio)
                                                            : "-";
    const std::string peak = f.peak_kib ? mib(static_cast<double>(*f.peak_kib)) : "-";
    const std::string memory_goal = f.memory_goal_kib && f.role != Figure::Role::Info ? fmt::format("<{}", mib(*f.memory_goal_kib)) : std::string("-");
    // Only Goal figures are counted, when time or memory falls short. The count is printed only at
    // a judged scale.
    if (f.role != Figure::Role::Floor && !(f.time_met() && f.memory_met()) && f.role == Figure::Role::Goal) ++missed;
    fmt::print("{:<40} {:>8.1f} ms {:>20} {:>6.2f} {:>7} {:>10} {:>11}  {}\n", f.name, f.median_seconds * 1000.0, per_unit,
               f.ratio(), goal, peak, memory_goal, scale_.judged ? verdict(f) : "");
  }
  for (const std::string& line : notes_) fmt::print("  {}\n", line);
  if (!scale_.judged) {
    fmt::print("no goal judged at the {} scale\n", scale_.name);
  } else {
    fmt::print("{}\n", missed == 0 ? std::string("all goals met") : fmt::format("{} figure(s) missed a goal", missed));
  }
  // Flushing before the failure checks puts the whole table on stdout before any error text the
  // caller prints.
  std::fflush(stdout);
  if (figures_.empty()) return failure(fmt::format("{}: no figure", title_));
  std::string unmeasured;
  for (const Figure& f : figures_) {
    if (!measured(f)) unmeasured += fmt::format("{}\"{}\"", unmeasured.empty() ? "" : ", ", f.name);
  }
  if (!unmeasured.empty()) return failure(fmt::format("{}: not measured: {}", title_, unmeasured));
  return {};
}

}  // namespace vexa::bench
