#pragma once
// The container part of a distinguished name, as planned changes and run changes show it.
// Pure; any thread.

#include <string>
#include <string_view>

namespace vexa::core::workflow {

// Everything after the first comma of `dn` that a backslash does not escape, without the white
// space at its start (Unicode White_Space; white space at the end stays); empty when there is no
// such comma. A backslash escapes exactly the one byte after it, so "\\\\," ends the first
// component while "\\," does not; a trailing backslash escapes nothing. Nothing is unescaped or
// case-folded, and no byte beyond `dn` is ever read.
std::string dn_parent(std::string_view dn);

}  // namespace vexa::core::workflow
