#pragma once
// The authority journal record: the one verified record of a scope's governance state, derived
// by replaying the signed authority journal and stored in the trust document under
// "authorityJournal". These helpers give the record its fixed shape (keys always in one order),
// and take the steps every replayed statement shares: recording an applied statement and moving
// the record one position on. Positions and revisions are the same numbers: the statement at
// position p carries "authorityRevision" p, and revision p + 1 is the state after it. Plain
// functions over JSON; any thread.

#include "base/strict_json.h"

#include <QString>

namespace quorvane {

class OrganizationAccess;

namespace AuthorityJournal {

// The record of a journal without statements whose founding owner is `authority`: revision 0,
// head null, `authority` the only owner and historical owner, snapshot "0", the initial security
// and sharing policies, every other map and list empty.
JsonObject emptyRecord(const QString& authority);

// What the consecutive snapshots of one replay share beyond the record's maps: the suspended map
// the last list of suspended identities was made from, and that list. Holding the map keeps its
// storage alive, so a map that no statement changed is still the very same object.
struct SnapshotMemo {
    JsonValue suspendedMap;
    JsonValue suspendedList;
};

// The snapshot entry of the record's current state: head, the roles, the suspended identity IDs,
// the membership exclusions, the teams and the security policy's authority protocol (0 when
// absent). The maps share storage with the record until either side changes, so a snapshot costs
// the same whatever the organization's size; with `memo`, an unchanged suspended list is shared
// with the previous snapshot too.
JsonObject snapshot(const JsonObject& record, SnapshotMemo* memo = nullptr);

// Records an applied statement that carries its proof: "accepted" maps the proof to the claims
// (a map; held as given, so its storage is shared with the caller's), and a key rotation raises
// the epoch floor of each rotated resource.
void accept(JsonObject& record, const QString& proof, const JsonValue& claims);

// Moves the record past one statement, applied or ignored: the new head, revision + 1, and the
// snapshot of that revision under its decimal text. `memo`, when given, must be used with this
// record only.
void advance(JsonObject& record, const JsonValue& head, SnapshotMemo* memo = nullptr);

// The workspace's stored record, or null when no replay has succeeded on this device.
JsonValue journalOf(const OrganizationAccess& access);

}  // namespace AuthorityJournal

}  // namespace quorvane
