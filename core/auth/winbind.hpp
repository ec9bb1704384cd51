#pragma once
// Samba's winbind, the domain member service of this machine, through libwbclient: whether it
// runs, and its domain controller locator (the same flags and answer as the Windows one).

#include <cstdint>
#include <optional>

#include "core/auth/discovery.hpp"

namespace vexa::core::auth {

// Whether winbindd answers on this machine; false at once when its socket is not there.
bool winbind_running();

// winbind's controller lookup for the machine's own domain; none when it fails or has no answer.
// An answer with a text that is not valid UTF-8 counts as none.
std::optional<DomainControllerInfo> winbind_locate_domain_controller(std::uint32_t flags);

}  // namespace vexa::core::auth
