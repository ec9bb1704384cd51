#pragma once
// The distinct values of one user's attribute, in stored order.
//
// A user's value list normally holds a handful of values, but a multi-valued attribute may hold
// thousands; the walk stays linear in the list's length either way. Pure; any thread.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::core::workflow {

// Replaces the contents of `out` with the first occurrence of every value of `values`, in their
// order (exact comparison of the bytes). The views point into `values`, which must outlive them.
// `out` is the caller's buffer so that a walk over many users allocates once.
void first_occurrences(std::span<const std::string> values, std::vector<std::string_view>& out);

}  // namespace vexa::core::workflow
