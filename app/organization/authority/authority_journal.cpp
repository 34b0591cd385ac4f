/*
 * Creates the JSON record of a scope's governance state and moves it forward one statement at a
 * time. A replay starts from emptyRecord; accept files a statement's claims and raises epoch
 * floors, while advance sets the head, increments the revision and stores a snapshot. The
 * functions keep no state of their own: everything lives in the record and the optional memo
 * passed in. Because advance copies the record as it stands, a statement's changes must already be
 * in it when advance runs.
 */
#include "app/organization/authority/authority_journal.h"

#include "app/organization/connection/organization_connections.h"

#include <utility>

namespace quorvane {

namespace {

const QString kRevision = QStringLiteral("revision");
const QString kHead = QStringLiteral("head");
const QString kRoles = QStringLiteral("roles");
const QString kSuspended = QStringLiteral("suspended");
const QString kSnapshots = QStringLiteral("snapshots");
const QString kEpochFloors = QStringLiteral("epochFloors");
const QString kEpoch = QStringLiteral("epoch");

// The map under `key`, sharing its storage (copied on write), or an empty map when absent or of
// another kind.
JsonValue sharedMap(const JsonObject& record, const QString& key)
{
    const JsonValue* value = record.find(key);
    return value && value->isObject() ? *value : JsonValue(JsonObject());
}

// The map under `key`, made an empty one when absent or of another kind; changed in place, so a
// long replay does not copy its growing maps at every statement.
JsonObject& mapAt(JsonObject& record, const QString& key)
{
    JsonValue* slot = record.find(key);
    if (!slot || !slot->isObject()) {
        record.insert(key, JsonObject());
        // Looked up again because the first lookup gave null or a pointer obtained before the
        // insert changed the record.
        slot = record.find(key);
    }
    return slot->toObject();
}

}  // namespace

JsonObject AuthorityJournal::emptyRecord(const QString& authority)
{
    const JsonObject roles{{authority, QStringLiteral("owner")}};
    // Suspended identities are a list here but the keys of a map in the record itself. This first
    // entry holds just three keys, so a reader of snapshot "0" must cope with absent exclusions,
    // teams and protocol.
    const JsonObject firstSnapshot{{kHead, nullptr}, {kRoles, roles}, {kSuspended, JsonArray()}};
    return JsonObject{
        {kRevision, 0},
        {kHead, nullptr},
        {kRoles, roles},
        {kSuspended, JsonObject()},
        {QStringLiteral("teams"), JsonObject()},
        {QStringLiteral("governance"), JsonObject()},
        {QStringLiteral("securityPolicy"),
         JsonObject{{QStringLiteral("twoPersonApproval"), false}, {kRevision, 0}}},
        {QStringLiteral("proposals"), JsonObject()},
        {QStringLiteral("verifications"), JsonObject()},
        {QStringLiteral("membershipExclusions"), JsonObject()},
        {QStringLiteral("legacyGrantPins"), JsonObject()},
        {QStringLiteral("legacyGrantStates"), JsonObject()},
        {QStringLiteral("approvalBindingRevision"), nullptr},
        {QStringLiteral("strictOwnerReductionFrom"), nullptr},
        {kSnapshots, JsonObject{{QStringLiteral("0"), firstSnapshot}}},
        {QStringLiteral("roleProofs"), JsonObject()},
        {QStringLiteral("accepted"), JsonObject()},
        {kEpochFloors, JsonObject()},
        {QStringLiteral("rotationFloors"), JsonObject()},
        {QStringLiteral("commitments"), JsonObject()},
        {QStringLiteral("legacy"), JsonObject()},
        {QStringLiteral("policy"),
         JsonObject{{kRevision, 0}, {QStringLiteral("verifiedOnly"), false}, {QStringLiteral("proof"), nullptr}}},
        {QStringLiteral("historicalOwners"), JsonArray{authority}},
        {QStringLiteral("rootCreations"), JsonObject()},
        {QStringLiteral("refusedMembers"), JsonArray()},
        {QStringLiteral("ignoredTeams"), JsonArray()},
    };
}

JsonObject AuthorityJournal::snapshot(const JsonObject& record, SnapshotMemo* memo)
{
    const JsonValue* suspended = record.find(kSuspended);
    // Compares addresses, not contents, so the test costs the same for a map of any size. The
    // as_const selects read-only access, since mutable access could detach the memo's shared
    // storage and break the match.
    const bool unchanged = memo && suspended && suspended->isObject() && memo->suspendedMap.isObject()
        && &std::as_const(memo->suspendedMap).toObject() == &suspended->toObject();
    JsonValue suspendedList;
    if (unchanged) {
        suspendedList = memo->suspendedList;
    } else {
        JsonArray identities;
        if (suspended && suspended->isObject()) {
            for (const auto& entry : suspended->toObject())
                identities.append(entry.first);
        }
        suspendedList = identities;
        if (memo) {
            // An absent map is remembered as null, which fails the isObject test above, so the
            // next call builds the list again.
            memo->suspendedMap = suspended ? *suspended : JsonValue();
            memo->suspendedList = suspendedList;
        }
    }
    // The policy made by emptyRecord has no such key, so snapshots carry 0 until the policy gains
    // one.
    const JsonValue protocol = record.value(QStringLiteral("securityPolicy"))[QStringLiteral("authorityProtocol")];
    return JsonObject{
        {kHead, record.value(kHead)},
        {kRoles, sharedMap(record, kRoles)},
        {kSuspended, suspendedList},
        {QStringLiteral("membershipExclusions"), sharedMap(record, QStringLiteral("membershipExclusions"))},
        {QStringLiteral("teams"), sharedMap(record, QStringLiteral("teams"))},
        {QStringLiteral("authorityProtocol"), protocol.isNull() ? JsonValue(0) : protocol},
    };
}

void AuthorityJournal::accept(JsonObject& record, const QString& proof, const JsonValue& claims)
{
    static const JsonValue rotation = QStringLiteral("keys.rotate");
    // Filed before the operation is examined, so a rotation with unusable resources still counts
    // as accepted.
    mapAt(record, QStringLiteral("accepted")).insert(proof, claims);
    if (claims[QStringLiteral("op")] != rotation)
        return;
    const JsonValue resources = claims[QStringLiteral("data")][QStringLiteral("resources")];
    if (!resources.isList())
        return;
    JsonObject& floors = mapAt(record, kEpochFloors);
    for (const JsonValue& resource : resources.toList()) {
        const JsonValue id = resource[QStringLiteral("id")];
        const JsonValue epoch = resource[kEpoch];
        const JsonValue baseRevision = resource[QStringLiteral("baseRevision")];
        // A malformed resource is skipped alone; the others in the same rotation still raise their
        // floors.
        if (!id.isText() || !epoch.isInteger() || !baseRevision.isInteger())
            continue;
        const qint64 revision = baseRevision.toInteger() + 1;
        const JsonValue stored = floors.value(id.toText());
        const JsonValue storedEpoch = stored[kEpoch];
        const JsonValue storedRevision = stored[kRevision];
        // Floors only rise, by epoch first and then revision. With epoch 3, revision 5 stored,
        // epoch 2 is skipped, and so is epoch 3 with base 4 (revision 5 again); epoch 3 with base
        // 5 stores revision 6, and epoch 4 with base 0 stores revision 1.
        if (storedEpoch.isInteger()
            && (storedEpoch.toInteger() > epoch.toInteger()
                || (storedEpoch.toInteger() == epoch.toInteger() && storedRevision.isInteger()
                    && storedRevision.toInteger() >= revision)))
            continue;
        floors.insert(id.toText(), JsonObject{{kEpoch, epoch}, {kRevision, revision}});
    }
}

void AuthorityJournal::advance(JsonObject& record, const JsonValue& head, SnapshotMemo* memo)
{
    // A missing or non-integer revision counts as 0, so the first step from an empty record files
    // snapshot "1" beside "0".
    const qint64 revision = record.value(kRevision).integerOr(0) + 1;
    record.insert(kHead, head);
    record.insert(kRevision, revision);
    // Taken after the head is set, so the entry carries the new head. It leaves out the snapshots
    // map, so history does not nest inside itself.
    JsonObject entry = snapshot(record, memo);
    mapAt(record, kSnapshots).insert(QString::number(revision), std::move(entry));
}

JsonValue AuthorityJournal::journalOf(const OrganizationAccess& access)
{
    // The trust document may be unset, hence the test; the stored value is returned without
    // checking that it is a map.
    return access.trust ? access.trust->value(QStringLiteral("authorityJournal")) : JsonValue();
}

}  // namespace quorvane
