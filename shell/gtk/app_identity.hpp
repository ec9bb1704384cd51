#pragma once
// What the program calls itself. The identifier and the version are the host interface's
// (shell/host.hpp), shared with the driver.

#include <string_view>

#include "shell/host.hpp"

namespace vexa::shell::gtk {

inline constexpr std::string_view kProductName = "Vexa Orrin";
inline constexpr std::string_view kProgramName = "vexa-orrin";
inline constexpr std::string_view kDescription =
    "Vexa Orrin \u2013 controlled, reviewed normalization of Active Directory attribute values";
using shell::kAppIdentifier;
using shell::kAppVersion;

}  // namespace vexa::shell::gtk
