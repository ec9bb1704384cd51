#pragma once
// Reading a line of input that may hold a password into a buffer that leaves no copy behind.

#include <istream>
#include <string>

namespace vexa::core::model {

// Reads the next line of `in` into `line` (replacing its content, without the line feed), as
// std::getline does, but grows the buffer itself: into a new one of twice the size, wiping the old
// one before it is released, so that no reallocation leaves a part of the line in freed memory.
// The caller wipes `line` (wipe_string) when done with it. False at the end of the input when no
// character was read.
bool read_line_wiped(std::istream& in, std::string& line);

}  // namespace vexa::core::model
