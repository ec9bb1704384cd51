#pragma once
// libldap's headers and small RAII owners of what it hands out, so that no path can leak or
// double-free: the handle (LDAP), messages, BER elements, library strings, berval lists and
// controls. Internal to the LDAP provider; nothing outside core/ad/ldap includes this.
//
// libldap 2.5 is thread-safe: a handle and its copies (ldap_dup) may be used from several threads,
// each copy by one thread at a time. Options live with the shared connection, so they are set
// only while one thread owns the connection (during the connect) and never changed afterwards.

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <lber.h>
#include <ldap.h>
#include <openldap.h>  // ldap_init_fd
#include <sasl/sasl.h>
#pragma GCC diagnostic pop

#include <memory>
#include <string>
#include <string_view>

namespace vexa::core::ad::ldap {

struct LdapDestroy {
  // Releases this handle; the connection ends with the last handle that shares it.
  void operator()(LDAP* ld) const { ldap_destroy(ld); }
};
using LdapPtr = std::unique_ptr<LDAP, LdapDestroy>;

struct MessageFree {
  void operator()(LDAPMessage* message) const { ldap_msgfree(message); }
};
using MessagePtr = std::unique_ptr<LDAPMessage, MessageFree>;

struct BerElementFree {
  // The buffer belongs to the message the element reads from.
  void operator()(BerElement* ber) const { ber_free(ber, 0); }
};
using BerElementPtr = std::unique_ptr<BerElement, BerElementFree>;

struct LdapMemFree {
  void operator()(void* memory) const { ldap_memfree(memory); }
};
using LdapString = std::unique_ptr<char, LdapMemFree>;

struct BerMemFree {
  void operator()(void* memory) const { ber_memfree(memory); }
};
// A berval array of ldap_get_attribute_ber (one allocation, terminated by a null bv_val).
using BervalArray = std::unique_ptr<berval, BerMemFree>;

struct BervalFree {
  void operator()(berval* value) const { ber_bvfree(value); }
};
using BervalPtr = std::unique_ptr<berval, BervalFree>;

struct ReferralsFree {
  void operator()(char** referrals) const { ber_memvfree(reinterpret_cast<void**>(referrals)); }
};
using ReferralsPtr = std::unique_ptr<char*, ReferralsFree>;

struct ControlFree {
  void operator()(LDAPControl* control) const { ldap_control_free(control); }
};
using ControlPtr = std::unique_ptr<LDAPControl, ControlFree>;

struct ControlsFree {
  void operator()(LDAPControl** controls) const { ldap_controls_free(controls); }
};
using ControlsPtr = std::unique_ptr<LDAPControl*, ControlsFree>;

// The contents of a berval as a view (empty for a null value).
inline std::string_view view_of(const berval& value) {
  return value.bv_val == nullptr ? std::string_view() : std::string_view(value.bv_val, value.bv_len);
}

// libldap's on/off option values, without the casts of LDAP_OPT_ON / LDAP_OPT_OFF.
inline constexpr int kOptionOn = 1;
inline const void* option_on() { return &kOptionOn; }
inline const void* option_off() { return nullptr; }

}  // namespace vexa::core::ad::ldap
