#pragma once
// The two ways the demo directory folds letter case: DNs and attribute names fold the ASCII letters
// A-Z only; values compare by their full Unicode lower-case forms (root locale, never the process
// locale). Pure functions, callable from any thread.

#include <string>
#include <string_view>

namespace vexa::core::ad::mock {

// `text` with A-Z replaced by a-z; every other byte unchanged.
std::string fold_ascii(std::string_view text);

// The full Unicode lower-case mapping of `text` (so "Müller" gives "müller", and a final capital
// sigma becomes ς). Ill-formed UTF-8 bytes are kept as they are, so two different ill-formed texts
// never fold to the same result.
std::string unicode_lower(std::string_view text);

}  // namespace vexa::core::ad::mock
