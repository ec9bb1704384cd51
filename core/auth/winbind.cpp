#include "core/auth/winbind.hpp"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

// The header declares C functions without a C++ guard of its own.
extern "C" {
#include <wbclient.h>
}

#include "core/model/text.hpp"

namespace vexa::core::auth {
namespace {

struct WinbindFree {
  void operator()(void* memory) const { wbcFreeMemory(memory); }
};

// A text of the answer; a missing one is empty, as the Windows locator gives it.
std::optional<std::string> utf8_text(const char* text) {
  std::string out(text == nullptr ? "" : text);
  if (!model::is_valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace

bool winbind_running() { return WBC_ERROR_IS_OK(wbcPing()); }

std::optional<DomainControllerInfo> winbind_locate_domain_controller(std::uint32_t flags) {
  wbcDomainControllerInfoEx* raw = nullptr;
  const wbcErr status = wbcLookupDomainControllerEx(nullptr, nullptr, nullptr, flags, &raw);
  const std::unique_ptr<wbcDomainControllerInfoEx, WinbindFree> info(raw);
  if (!WBC_ERROR_IS_OK(status) || !info) return std::nullopt;
  std::optional<std::string> controller = utf8_text(info->dc_unc);
  std::optional<std::string> domain = utf8_text(info->domain_name);
  if (!controller || !domain) return std::nullopt;
  return DomainControllerInfo{std::move(*controller), std::move(*domain)};
}

}  // namespace vexa::core::auth
