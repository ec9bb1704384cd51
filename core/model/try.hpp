#pragma once
// Early return for std::expected results, so that a chain of fallible steps reads straight down.
//   VEXA_TRY(auto user, load_user(db, id));   // declares `user` or returns the error
//   VEXA_CHECK(tx.commit());                  // for results without a value

#include <expected>
#include <utility>

#define VEXA_CONCAT_INNER(a, b) a##b
#define VEXA_CONCAT(a, b) VEXA_CONCAT_INNER(a, b)

#define VEXA_TRY_IMPL(tmp, decl, expr)                          \
  auto tmp = (expr);                                            \
  if (!tmp) return std::unexpected(std::move(tmp).error());     \
  decl = std::move(*tmp)

#define VEXA_TRY(decl, expr) VEXA_TRY_IMPL(VEXA_CONCAT(vexa_try_, __LINE__), decl, expr)

#define VEXA_CHECK(expr)                                                        \
  do {                                                                          \
    if (auto vexa_check_ = (expr); !vexa_check_)                                \
      return std::unexpected(std::move(vexa_check_).error());                   \
  } while (false)
