#pragma once
// liblber's memory, wiped before it is released. libldap and liblber keep what they encode and
// decode in blocks of liblber's allocator: the bind request, password and all, stays in the
// encoder's buffer until the answer comes, and is then freed as it is. The program gives liblber
// a release of its own that overwrites every block with zeros first, and a reallocation that
// moves a block to a new one and wipes the old (a plain realloc would free the old bytes as they
// are).
//
// liblber's own hook for this (LBER_OPT_MEMORY_FNS) is consulted only for blocks of an element
// that has a memory context, which no element of libldap's requests has; so the program defines
// liblber's release and reallocation functions (ber_memfree_x, ber_memrealloc_x) itself, and the
// dynamic linker binds every call of libldap and liblber to them. Blocks of a memory context, which
// nothing here uses, are passed on to liblber's own functions.

namespace vexa::core::ad::ldap {

// Ends the process when liblber's calls do not reach the program's functions (then passwords would
// stay in freed memory). Called before the first LDAP call of a connect; cheap after the first.
void require_wiping_ber_memory();

}  // namespace vexa::core::ad::ldap
