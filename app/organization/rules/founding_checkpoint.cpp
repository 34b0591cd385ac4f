#include "app/organization/rules/founding_checkpoint.h"

#include "app/core/identity_id.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/rules/authority_replay_state.h"
#include "app/organization/rules/organization_security.h"
#include "base/errors.h"


#include <algorithm>

namespace quorvane {

namespace {

const QString kIdentityId = QStringLiteral("identityId");
const QString kRemoved = QStringLiteral("removed");
const QString kOwner = QStringLiteral("owner");

[[noreturn]] void fail(const char* sentence)
{
    throw StateError(QString::fromUtf8(sentence));
}

int rank(const QString& role)
{
    static const QStringList order{kRemoved, QStringLiteral("member"), QStringLiteral("admin"), kOwner};
    return int(order.indexOf(role));
}

bool proofHashForm(const JsonValue& value)
{
    return value.isText() && isBase64Url43(value.toText());
}

JsonObject objectOr(const JsonValue& value)
{
    return value.isObject() ? value.toObject() : JsonObject();
}

// C8: the checkpoint takes back no removal and no role this device already observed.
void checkObservedMembers(const JsonObject& trust, const JsonObject& roles)
{
    for (const auto& [identity, entry] : objectOr(trust.value(QStringLiteral("removedMembers")))) {
        const bool unpositioned = entry.isObject() && entry[QStringLiteral("authorityRevision")].isNull()
            && entry[QStringLiteral("op")] != JsonValue("membership.change");
        if (!unpositioned && roles.value(identity) != JsonValue(kRemoved))
            fail("SECURITY: Checkpoint would erase an observed removal");
    }
    JsonArray rows;
    const JsonValue members = trust.value(QStringLiteral("members"));
    if (members.isList())
        rows = members.toList();
    for (const auto& [key, row] : objectOr(members))
        rows.append(row);
    for (const JsonValue& row : rows) {
        const QString observed = row[QStringLiteral("active")] == JsonValue(false) ? kRemoved
                                                                                  : row[QStringLiteral("role")].textOr();
        if (rank(observed) < 0)
            continue;
        const QString stated = roles.value(row[kIdentityId].textOr()).textOr(kRemoved);
        if (rank(stated) > rank(observed))
            fail("SECURITY: Checkpoint would restore authority beyond an already observed role. Resolve the "
                 "conflicting membership history before upgrading.");
    }
}

// C9: every root group this device saw keeps its creator and creation proof.
void checkObservedRoots(const AuthorityReplay& replay, const JsonObject& trust, const JsonObject& rootCreations)
{
    QStringList roots;
    for (const auto& [id, resource] : objectOr(trust.value(QStringLiteral("resources")))) {
        if (resource[QStringLiteral("kind")] == JsonValue("group") && resource[QStringLiteral("parentId")].isNull())
            roots.append(id);
    }
    for (const auto& [id, creation] : replay.access.creations) {
        const JsonValue data = creation[QStringLiteral("data")];
        if (data[QStringLiteral("kind")] == JsonValue("group") && data[QStringLiteral("parentId")].isNull()
            && !roots.contains(id))
            roots.append(id);
    }
    const JsonObject pins = objectOr(trust.value(QStringLiteral("creationPins")));
    for (const QString& id : roots) {
        const JsonValue entry = rootCreations.value(id);
        if (!entry.isObject())
            fail("SECURITY: Checkpoint omits a previously observed root group");
        JsonValue expected = pins.value(id);
        const JsonValue creation = replay.access.creations.value(id);
        const JsonValue stored = objectOr(trust.value(QStringLiteral("resources"))).value(id);
        JsonValue creator;
        if (creation[QStringLiteral("_proof")].isText()) {
            creator = creation[QStringLiteral("iss")];
            if (expected.isNull())
                expected = authorityProofHash(creation[QStringLiteral("_proof")].toText());
        } else if (stored[QStringLiteral("proof")].isText()) {
            JsonObject payload;
            try {
                payload = OrganizationSharing::payload(stored[QStringLiteral("proof")].toText());
            } catch (const QuorvaneError&) {
                payload = JsonObject();
            }
            if (payload.value(QStringLiteral("op")) == JsonValue("resource.write")
                && payload.value(QStringLiteral("data"))[QStringLiteral("baseRevision")] == JsonValue(0)) {
                creator = payload.value(QStringLiteral("iss"));
                if (expected.isNull())
                    expected = authorityProofHash(stored[QStringLiteral("proof")].toText());
            }
        }
        if (!creator.isNull() && entry[kIdentityId] != creator)
            fail("SECURITY: Checkpoint changes known root ownership");
        if (!expected.isNull() && entry[QStringLiteral("proofHash")] != expected)
            fail("SECURITY: Checkpoint changes a known root creation proof");
    }
}

}  // namespace

QString legacyStatementsHash(const JsonObject& document)
{
    QStringList proofs;
    const JsonValue legacy = document.value(QStringLiteral("legacyStatements"));
    if (legacy.isList()) {
        for (const JsonValue& entry : legacy.toList()) {
            const JsonValue proof = entry[QStringLiteral("proof")];
            if (proof.isText() && !proofs.contains(proof.toText()))
                proofs.append(proof.toText());
        }
    }
    std::sort(proofs.begin(), proofs.end());
    JsonArray list;
    for (const QString& proof : proofs)
        list.append(proof);
    return authorityProofHash(jsonEncode(list));
}

QCoro::Task<> applyFoundingCheckpoint(AuthorityReplay* replay, JsonObject claims)
{
    const JsonObject data = claims.value(QStringLiteral("data")).toObject();
    const QString signer = claims.value(QStringLiteral("iss")).textOr();
    const JsonValue rolesList = data.value(QStringLiteral("roles"));
    const JsonValue rootList = data.value(QStringLiteral("rootCreations"));
    const JsonValue policy = data.value(QStringLiteral("policy"));
    if (replay->position() != 0 || !rolesList.isList() || !rootList.isList() || !policy.isObject())
        fail("Invalid organization authority checkpoint");

    if (data.value(QStringLiteral("legacyStatementsHash")) != JsonValue(legacyStatementsHash(replay->document)))
        fail("SECURITY: Legacy authority checkpoint does not match its evidence");

    // C3: every legacy statement is verified, each with its own certificate.
    const JsonValue legacyEntries = replay->document.value(QStringLiteral("legacyStatements"));
    QList<JsonObject> legacyClaims;
    const JsonArray entries = legacyEntries.isList() ? legacyEntries.toList() : JsonArray();
    for (const JsonValue& entry : entries) {
        const JsonValue proof = entry[QStringLiteral("proof")];
        if (!proof.isText())
            throw TypeError(QStringLiteral("A legacy authority statement has no proof"));
        const JsonValue certificateValue = entry[QStringLiteral("certificate")];
        // Arguments are made before the wait: temporaries inside a co_await expression are a
        // known source of miscompiled coroutines.
        std::optional<QString> certificate;
        if (certificateValue.isText())
            certificate = certificateValue.toText();
        QString token = proof.toText();
        const JsonObject verified = co_await OrganizationSharing::verifyAction(replay->connections, &replay->access,
                                                                               std::move(token), std::move(certificate));
        // A lock meanwhile empties the trust document the later rules read; a forget frees it.
        replay->guard();
        if (verified.value(QStringLiteral("data"))[QStringLiteral("scopeId")] != JsonValue(replay->scope))
            fail("Wrong legacy authority scope");
        replay->map(QStringLiteral("legacy")).insert(proof.toText(), verified);
        legacyClaims.append(verified);
        const JsonValue verifiedData = verified.value(QStringLiteral("data"));
        if (verified.value(QStringLiteral("op")) == JsonValue("membership.change")
            && verifiedData[QStringLiteral("role")] == JsonValue(kOwner) && verifiedData[kIdentityId].isText()) {
            JsonArray& owners = replay->list(QStringLiteral("historicalOwners"));
            if (!owners.contains(verifiedData[kIdentityId]))
                owners.append(verifiedData[kIdentityId]);
        }
    }

    // C4: the checkpoint's roles replace the founder's initial one.
    JsonObject roles;
    for (const JsonValue& entry : rolesList.toList()) {
        const JsonValue identity = entry[kIdentityId];
        const QString role = entry[QStringLiteral("role")].textOr();
        if (!entry.isObject() || !identity.isText() || roles.contains(identity.toText()) || rank(role) < 0)
            fail("Invalid checkpoint membership");
        roles.insert(identity.toText(), role);
    }
    bool hasOwner = false;
    for (const auto& [identity, role] : roles) {
        if (role == JsonValue(kOwner)) {
            hasOwner = true;
            JsonArray& owners = replay->list(QStringLiteral("historicalOwners"));
            if (!owners.contains(JsonValue(identity)))
                owners.append(identity);
        }
    }
    if (!hasOwner)
        fail("Checkpoint has no owner");

    // C5: the founder, or a successor the founder's own legacy history appointed once that
    // history shows the founder removed or contained.
    const SuccessionEvidence evidence = legacySuccessionEvidence(replay->authority, legacyClaims);
    const bool successorSigned = roles.value(signer) == JsonValue(kOwner) && evidence.successors.contains(signer)
        && (evidence.founderContained
            || (evidence.founderRemoved && roles.value(replay->authority) == JsonValue(kRemoved)));
    if (signer != replay->authority && !successorSigned)
        fail("SECURITY: Organization authority checkpoint must be signed by the founder, or by an owner the "
             "founder’s own signed legacy history appointed once that history shows the founder removed or "
             "contained");

    // C6: a successor's root key is pinned on first use and must match afterwards.
    if (signer != replay->authority) {
        const JsonValue rootKey = replay->access.directoryCache.value(signer)[QStringLiteral("rootKey")];
        JsonValue* rootsSlot = replay->access.trust->find(QStringLiteral("roots"));
        if (!rootsSlot || !rootsSlot->isObject()) {
            replay->access.trust->insert(QStringLiteral("roots"), JsonObject());
            rootsSlot = replay->access.trust->find(QStringLiteral("roots"));
        }
        JsonObject& roots = rootsSlot->toObject();
        if (!rootKey.isText() || (roots.contains(signer) && roots.value(signer) != rootKey))
            fail("SECURITY: Organization authority checkpoint signer is not pinned");
        roots.insert(signer, rootKey);
    }

    // C7: root group creators.
    JsonObject rootCreations;
    for (const JsonValue& entry : rootList.toList()) {
        const JsonValue id = entry[QStringLiteral("id")];
        if (!entry.isObject() || !id.isText() || rootCreations.contains(id.toText()) || !entry[kIdentityId].isText()
            || !proofHashForm(entry[QStringLiteral("proofHash")]))
            fail("Invalid checkpoint root ownership");
        rootCreations.insert(id.toText(), entry);
    }

    // C8-C10: on a first adoption, nothing the device already observed is taken back.
    const JsonValue stored = replay->storedJournal;
    if (stored.isNull() || stored[QStringLiteral("revision")].integerOr(0) == 0) {
        const JsonObject& trust = *replay->access.trust;
        checkObservedMembers(trust, roles);
        checkObservedRoots(*replay, trust, rootCreations);
        const JsonValue observedPolicy = trust.value(QStringLiteral("policy"));
        if (observedPolicy.isObject()) {
            const qint64 observed = observedPolicy[QStringLiteral("revision")].integerOr(0);
            const qint64 stated = policy[QStringLiteral("revision")].integerOr(-1);
            if (stated < observed
                || (stated == observed
                    && (policy[QStringLiteral("verifiedOnly")] != observedPolicy[QStringLiteral("verifiedOnly")]
                        || policy[QStringLiteral("proof")] != observedPolicy[QStringLiteral("proof")])))
                fail("SECURITY: Checkpoint would roll back the already observed sharing policy");
        }
    }

    // C11
    const JsonValue revision = policy[QStringLiteral("revision")];
    if (!revision.isInteger() || revision.toInteger() < 0 || !policy[QStringLiteral("verifiedOnly")].isBool())
        fail("Invalid checkpoint sharing policy");

    replay->record.insert(QStringLiteral("roles"), roles);
    replay->record.insert(QStringLiteral("rootCreations"), rootCreations);
    replay->record.insert(QStringLiteral("policy"), policy);
}

}  // namespace quorvane
