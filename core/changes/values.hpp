#pragma once
// The two value helpers of the change executor: how a list of directory values is quoted in a
// message, and when two values are the same value written in another case. Pure; any thread.

#include <span>
#include <string>
#include <string_view>

namespace vexa::core::changes {

// Each value between single quotes, joined by ", ", in the order given ('Sales', 'sales');
// "(empty)" for no values. Values are quoted as they are, without escaping.
std::string format_value_list(std::span<const std::string> values);

// True when the Unicode default full lower-case forms of both texts (root locale, with the final
// sigma rule) are equal byte for byte; not an ASCII-only folding.
bool values_equal_ignore_case(std::string_view a, std::string_view b);

}  // namespace vexa::core::changes
