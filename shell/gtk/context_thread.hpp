#pragma once
// Runs one piece of start-up work on a thread of its own with a stack of a given size, and waits
// for it. The application context is built this way, on an 8 MiB stack.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace vexa::shell::gtk {

inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// Returns once `work` has finished on the new thread; the system's error when the thread could
// not be created (then `work` has not run).
std::expected<void, std::string> run_on_own_thread(std::size_t stack_size, std::move_only_function<void()> work);

}  // namespace vexa::shell::gtk
