#pragma once
// Record identifiers and time texts, the two conventions every stored row relies on.

#include <chrono>
#include <string>

namespace vexa::core {

// A random version-4 UUID as 36 lower-case hyphenated characters. Takes its bytes from the
// kernel's random source; when that fails the process ends, since no record can be made
// without an identifier.
std::string new_id();

// The current UTC time as YYYY-MM-DDTHH:MM:SS.mmmZ (milliseconds truncated, 24 characters).
// Because the width is fixed, byte order of these texts is time order.
std::string now_rfc3339();

// The same form for a given instant; now_rfc3339 is this of the system clock.
std::string format_rfc3339(std::chrono::system_clock::time_point when);

}  // namespace vexa::core
