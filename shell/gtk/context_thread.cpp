#include "shell/gtk/context_thread.hpp"

#include <pthread.h>

#include <system_error>

#include <fmt/format.h>

#include "shell/gtk/fatal.hpp"

namespace vexa::shell::gtk {
namespace {

// Destroys thread attributes that were initialised.
struct AttrOwner {
  pthread_attr_t* attr;
  ~AttrOwner() { pthread_attr_destroy(attr); }
};

void* trampoline(void* work) {
  (*static_cast<std::move_only_function<void()>*>(work))();
  return nullptr;
}

std::string system_error_text(int code) {
  return fmt::format("{} (os error {})", std::generic_category().message(code), code);
}

}  // namespace

std::expected<void, std::string> run_on_own_thread(std::size_t stack_size, std::move_only_function<void()> work) {
  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(system_error_text(rc));
  const AttrOwner owner{&attr};
  if (const int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0) {
    return std::unexpected(system_error_text(rc));
  }
  pthread_t thread{};
  if (const int rc = pthread_create(&thread, &attr, &trampoline, &work); rc != 0) {
    return std::unexpected(system_error_text(rc));
  }
  // `work` lives in this frame until the thread has ended; a joinable thread that cannot be
  // joined is a broken invariant.
  if (const int rc = pthread_join(thread, nullptr); rc != 0) fatal(fmt::format("pthread_join: {}", system_error_text(rc)));
  return {};
}

}  // namespace vexa::shell::gtk
