#pragma once
// The fingerprint of a preview: what the user reviewed, so that an apply can tell whether the
// plan or the snapshot moved in between. Pure; any thread.

#include <span>
#include <string>

#include "core/workflow/preview.hpp"

namespace vexa::core::workflow {

// SHA-256 over, for each change in order, userDn, attribute, oldValue, newValue and groupId, each
// as its byte length (unsigned 64-bit, little-endian) followed by its bytes; 64 lower-case hex
// digits. The length prefixes keep field boundaries unambiguous, so moving bytes from one field to
// the next changes the digest. Nothing else enters it: display name, account name, container,
// plan and snapshot do not, so a plan rename or an identical re-read keeps the fingerprint. No
// changes give the digest of empty input.
std::string preview_fingerprint(std::span<const PlannedChange> changes);

}  // namespace vexa::core::workflow
