#pragma once
// Indexes of the trust document's journal record for the rules that ask about one resource at a
// time: which accepted key rotations list a resource, which accepted statements can expose a
// resource's epoch, which holders the journal names, which rotation commitments bind a
// resource's view. A rotation asks these for every item of every batch; without the index each
// question walks the whole journal, which grows with the vault.
//
// Each index is built from one value of the record (the accepted statements, the commitments)
// and kept on the access together with that value. The access's copy shares the value's
// storage, so any change written to the record copies it first; an index is reused only while
// its value still compares equal to the record's (identical storage compares equal at once).
// Interface thread only.

#include "base/strict_json.h"

#include <QHash>
#include <QString>

#include <memory>
#include <vector>

namespace quorvane {

class OrganizationAccess;

// What the accepted statements (token -> verified claims) say, in journal order.
struct AcceptedStatementIndex {
    // One accepted "keys.rotate" with an integer data "authorityRevision" and a "resources" list,
    // and its entries for one resource id.
    struct Rotation {
        qint64 position = 0;            // data "authorityRevision"
        JsonValue jti;                  // the claims' "jti"
        QString token;                  // the statement's token
        std::vector<JsonObject> entries;  // the resource's maps in the "resources" list, in order
    };

    JsonValue accepted;  // the accepted map this index was built from
    // Resource id -> the rotations that list it, in journal order.
    QHash<QString, std::vector<Rotation>> rotations;
    // The holder entries ({"data": {...}}) the journal names: the recipients of protocol-2 key
    // rotations and recovery ownerships, in journal order.
    std::vector<JsonObject> holders;
    // The claims of the operations that can end a reader's standing (security changes, membership
    // changes, access revocations, team updates, sharing cancellations), in journal order; which of
    // them do is decided by their reader. A statement whose data is not a map stands here as null:
    // whoever walks the journal for such events must refuse it there.
    std::vector<JsonValue> exposures;

    const std::vector<Rotation>& rotationsOf(const QString& resourceId) const;
};

// The journal's "keys.rotate" commitments by the resource selectors their view hashes name.
struct RotationCommitmentIndex {
    struct Commitment {
        qint64 position = 0;  // claims data "authorityRevision"
        JsonValue jti;        // claims "jti"
        QString viewHash;     // linkData "resourceViewHashes"[selector]
    };

    JsonValue commitments;  // the commitments map this index was built from
    // Selector -> the commitments with a text view hash and an integer position for it, in order.
    QHash<QString, std::vector<Commitment>> bySelector;

    const std::vector<Commitment>& of(const QString& selector) const;
};

namespace JournalIndex {

// The index of the access's accepted statements now; built again whenever they changed.
std::shared_ptr<const AcceptedStatementIndex> accepted(const OrganizationAccess& access);
// The index of the access's rotation commitments now; built again whenever they changed.
std::shared_ptr<const RotationCommitmentIndex> commitments(const OrganizationAccess& access);

}  // namespace JournalIndex

}  // namespace quorvane
