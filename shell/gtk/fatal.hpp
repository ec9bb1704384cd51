#pragma once
// Ends the process at once on an internal fault (a broken invariant of the program itself, never
// a property of the user's input or of the directory's data).

#include <string_view>

namespace vexa::shell::gtk {

[[noreturn]] void fatal(std::string_view what);

}  // namespace vexa::shell::gtk
