#pragma once
// The result type of the benchmark programs: a value, or the text of the failure that ends the
// run. Core results are turned into it with `lift`, so that VEXA_TRY and VEXA_CHECK read the same
// here as in the core.

#include <charconv>
#include <cstddef>
#include <expected>
#include <string>
#include <utility>

#include "core/model/core_error.hpp"

namespace vexa::bench {

template <class T>
using Outcome = std::expected<T, std::string>;

template <class T>
Outcome<T> lift(core::Result<T> result) {
  if (!result) return std::unexpected(core::fmt_core_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

inline std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

// A decimal count given on the command line.
inline Outcome<std::size_t> parse_count(const std::string& text) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return failure("'" + text + "' is not a count");
  }
  return value;
}

}  // namespace vexa::bench
