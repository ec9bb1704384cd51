# Writes a C++ source that holds the bytes of one file:
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DFUNCTION=<name> -P embed_file.cmake
# The source defines `std::span<const std::uint8_t> vexa::shell::gtk::<name>()`.

file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n    " bytes "${bytes}")
if(size EQUAL 0)
  message(FATAL_ERROR "${INPUT} is empty")
endif()
file(WRITE ${OUTPUT}.tmp
"// Generated from ${INPUT} by embed_file.cmake. Do not edit.
#include <cstdint>
#include <span>

namespace vexa::shell::gtk {
namespace {
constexpr std::uint8_t kBytes[${size}] = {
    ${bytes}
};
}  // namespace

std::span<const std::uint8_t> ${FUNCTION}() { return kBytes; }

}  // namespace vexa::shell::gtk
")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
