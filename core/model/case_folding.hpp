#pragma once
// The two case foldings of the program. DNs and attribute names fold the ASCII letters A-Z only;
// attribute values compare by their full Unicode lower-case forms (root locale, never the process
// locale), both where the demo directory matches values and where the change executor asks
// whether a value is already present in another case. Pure functions, callable from any thread.

#include <string>
#include <string_view>

namespace vexa::core::model {

// `text` with A-Z replaced by a-z; every other byte unchanged.
std::string fold_ascii(std::string_view text);

// Whether the two texts are equal once A-Z are folded to a-z in both; no other byte is folded, so
// equal texts have equal lengths.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// The full Unicode lower-case mapping of `text` (so "Müller" gives "müller", and a final capital
// sigma becomes ς). Ill-formed UTF-8 bytes are kept as they are, so two different ill-formed texts
// never fold to the same result.
std::string unicode_lower(std::string_view text);

}  // namespace vexa::core::model
