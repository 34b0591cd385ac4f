#pragma once
// OrganizationHistory, historical key access: the parent group a resource's key epoch was wrapped
// under, as that parent stood at the authority position of the epoch, taken only from signed
// history (the parent's creation, accepted key rotations, or the rotation projections a personal
// scope's journal committed). Synchronous reads of the access; interface thread only.

#include "base/strict_json.h"

namespace quorvane {

class OrganizationAccess;
class OrganizationConnections;

namespace OrganizationHistory {

// The signed descriptor of the resource's parent at its epoch's position: the parent's entry as
// the signed statement carries it, with "revision" = its "baseRevision" + 1, "proof" = that
// statement's token and no "baseRevision". Fails with "This resource has no inherited wrapping
// parent", "The historical parent key has no authenticated position" or "SECURITY: Invalid signed
// historical parent".
JsonObject historicalWrappingParent(const OrganizationAccess& access, const JsonObject& resource);

// Whether this identity may rebuild the resource's historical wrapping family: it is an active
// member (always, in personal sharing) and either the resource's current recovery custodian or
// the recipient of a usable recovery grant covering it among `resources` (item id to resource).
bool canRecoverHistoricalFamily(OrganizationConnections& connections, OrganizationAccess& access,
                                const JsonObject& resource, const JsonObject& resources);

}  // namespace OrganizationHistory

}  // namespace quorvane
