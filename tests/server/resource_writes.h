#pragma once
// The workspace side of POST /v1/resources: who may write in which scope, which authority base a
// write must carry, and what an organization keeps of a write besides the revision (the creation
// listed in its authorization document, a root group's journal row). The revision, epoch, parent
// and size checks every write shares stay with the route. Called under the state mutex.

#include "tests/server/server_core.h"

namespace zrtest {

// Refuses with 403 "forbidden" unless the caller may make this write: in its own personal scope
// always; in another person's personal scope, or as an organization member, with a live grant
// giving "owner" or the right the write needs on the item (or, for a new item, on its parent);
// organization owners and administrators write anywhere in their organization, and only an owner
// creates a root group. `current` is the item's latest revision, or null for a new item.
void checkResourceWriteAccess(const ServerCore& core, const Exchange& exchange, const JsonObject& data,
                              const JsonObject* current);

// Refuses with 409 "authority_revision_conflict" unless the write's authority base fits its
// scope: position 0 with no head in the caller's own personal scope; in an organization a real
// past position of its journal with that position's head, and exactly the present one for a root
// group creation; no base at all in another person's personal scope.
void checkResourceWriteBase(const ServerCore& core, const Exchange& exchange, const JsonObject& data,
                            bool created);

// What an organization records of a committed write beyond the revision: a new item's creation
// in the authorization document and a root group creation in the authority journal. Nothing for
// personal scopes, whose document is built from their revisions.
void recordOrganizationWrite(ServerCore& core, const Exchange& exchange, const SignedRequest& request,
                             const QString& certificate, bool created);

}  // namespace zrtest
