#pragma once
// An organization vault with real items on the test server: this identity founded the
// organization, seals its groups and records with the security library, signs their writes with
// its organization device and the server serves what was signed, so a load verifies and decrypts
// them for real. Cast: the root group "vg" (journaled), the records "r1" and "r2" in it.

#include "tests/organization/sharing_road_fixture.h"

#include "app/core/domain.h"
#include "app/core/vault_store.h"
#include "app/organization/connection/organization_vault.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/rules/local_exclusions.h"

namespace quorvane::test {

inline const QString kVaultGroup = QStringLiteral("vg");

class VaultLoadingTest : public SharingRoadTest {
public:
    // Item id -> the key envelope it was sealed with, for sealing children under it.
    JsonObject envelopes;
    // Item id -> the signed statement of its creation.
    JsonObject creations;

    void SetUp() override
    {
        SharingRoadTest::SetUp();
        nameOrganization(QStringLiteral("Acme"));
        addGroup(kVaultGroup, {});
        addRecord(QStringLiteral("r1"), kVaultGroup, QStringLiteral("Mail"));
        addRecord(QStringLiteral("r2"), kVaultGroup, QStringLiteral("Bank"));
    }

    QString key() const { return organization->key(); }

    // `data` as the server lists a pending grant that this identity offered, its offer journaled
    // now as its proof.
    JsonObject offeredGrant(const JsonObject& data)
    {
        JsonObject grant = data;
        grant.insert("proof", journalStatement("grant.offer", data));
        grant.insert("scopeId", kOrganizationId);
        grant.insert("senderId", identityId());
        grant.insert("state", "pending");
        grant.insert("active", true);
        return grant;
    }

    // The same, served by the server from now on.
    JsonObject seedOfferedGrant(const JsonObject& data)
    {
        JsonObject grant = offeredGrant(data);
        server->seed().grant(grant);
        return grant;
    }

    // `holder` holds the vault group under a permanent owner grant, and the journal hands the
    // group's key custody to `holder`.
    void reassignGroupCustodyTo(const QString& holder)
    {
        const QString ownerGrant = journalStatement("grant.offer", {{"id", "grant-owner"},
                                                                     {"resourceId", kVaultGroup},
                                                                     {"recipientId", holder},
                                                                     {"rights", JsonArray{"owner"}}});
        server->journals().addItems(kOrganizationId, "grants",
                                    {JsonObject{{"id", "grant-owner"},
                                                {"offer", "sealed-offer"},
                                                {"proof", ownerGrant},
                                                {"resourceId", kVaultGroup},
                                                {"senderId", identityId()},
                                                {"recipientId", holder}}});
        journalStatement("organization.custody-reassign",
                         {{"resourceId", kVaultGroup}, {"identityId", holder}, {"epoch", 1}, {"baseRevision", 1}});
    }

    // Seals the organization's name record the way creating it does, and the server serves it as
    // the organization's. A record naming `recordId` sealed for the organization `sealedFor` is
    // what a server replaying another of this device's records would serve.
    void nameOrganization(const QString& name, const QString& recordId = kOrganizationId,
                          const QString& sealedFor = kOrganizationId)
    {
        const JsonObject record{{"id", recordId}, {"name", name}};
        const JsonObject envelope = run(store->security().call(JsonObject{
            {"op", "seal"},
            {"context", "organization/" + server->origin() + "/" + sealedFor},
            {"plaintext", jsonEncode(record)}}));
        server->seed().organizationName(kOrganizationId, QString::fromLatin1(jsonEncode(envelope).toUtf8().toBase64()));
    }

    // The groups above `parent` as the security library takes them, root first.
    JsonArray chain(QString parent)
    {
        JsonArray list;
        while (!parent.isEmpty()) {
            list.prepend(JsonObject{{"id", parent}, {"envelope", envelopes.value(parent)}});
            const JsonValue above = OrganizationSharing::payload(creations.value(parent).toText()).value("data")["parentId"];
            parent = above.isText() ? above.toText() : QString();
        }
        return list;
    }

    // A new item sealed under `parent` with `plaintext`, its creation signed, served and listed
    // in the authorization document (journaled for a root group). Returns the served resource.
    // With `standIn` the item is not sealed: it carries that envelope (no key opens it as this
    // item), for items deeper than the key tree reaches.
    JsonObject create(const QString& id, const QString& kind, const QString& parent, const JsonObject& plaintext,
                      std::optional<JsonObject> standIn = std::nullopt)
    {
        const JsonObject envelope = standIn ? *standIn
                                            : run(store->security().call(JsonObject{{"op", "tree_seal"},
                                                                                    {"scope", key()},
                                                                                    {"id", id},
                                                                                    {"ancestors", chain(parent)},
                                                                                    {"envelope", nullptr},
                                                                                    {"epochEnvelope", nullptr},
                                                                                    {"access", nullptr},
                                                                                    {"plaintext", jsonEncode(plaintext)}}));
        envelopes.insert(id, envelope);
        const JsonObject data{{"id", id},
                              {"kind", kind},
                              {"parentId", parent.isEmpty() ? JsonValue() : JsonValue(parent)},
                              {"restricted", false},
                              {"ciphertext", OrganizationSharing::encoded(envelope)},
                              {"epoch", 1},
                              {"deleted", false},
                              {"baseRevision", 0},
                              {"accessProtocol", 2}};
        const QString token = parent.isEmpty() ? journalStatement("resource.write", data)
                                               : signWithDevice("resource.write", positioned(data));
        creations.insert(id, token);
        server->journals().addItems(kOrganizationId, "creations",
                                    {JsonObject{{"id", id}, {"proof", token}, {"certificate", certificate()}}});
        return server->seed().signedRevision(token, certificate());
    }

    JsonObject addGroup(const QString& id, const QString& parent, const QString& name = QStringLiteral("Team"),
                        std::optional<QString> sealedId = std::nullopt)
    {
        VaultGroup group(sealedId.value_or(id), name, key());
        if (!parent.isEmpty())
            group.parent = parent;
        return create(id, "group", parent, group.toJson());
    }

    JsonObject addRecord(const QString& id, const QString& group, const QString& title)
    {
        VaultRecord record(id, title);
        record.server = key();
        record.group = group;
        record.password = QStringLiteral("pw-") + id;
        return create(id, "record", group, record.toJson());
    }

    // Rotates the root group "vg" to its next epoch in a journaled key rotation that carries
    // `extra` (a share it prepares, say), served as its next revision.
    void rotateGroup(const JsonObject& extra = {})
    {
        const JsonObject current = server->inspect().revisions(kVaultGroup).back();
        const JsonObject envelope = run(store->security().call(JsonObject{{"op", "tree_seal"},
                                                                          {"scope", key()},
                                                                          {"id", kVaultGroup},
                                                                          {"ancestors", JsonArray()},
                                                                          {"envelope", envelopes.value(kVaultGroup)},
                                                                          {"plaintext", jsonEncode(VaultGroup(kVaultGroup, "Team", key()).toJson())},
                                                                          {"rotate", true}}));
        const JsonObject entry{{"id", kVaultGroup},
                               {"scopeId", kOrganizationId},
                               {"kind", "group"},
                               {"parentId", nullptr},
                               {"restricted", false},
                               {"ciphertext", OrganizationSharing::encoded(envelope)},
                               {"epoch", current.value("epoch").toInteger() + 1},
                               {"deleted", false},
                               {"baseRevision", current.value("revision")}};
        envelopes.insert(kVaultGroup, envelope);
        JsonObject data{{"resources", JsonArray{entry}},
                        {"grantRecipients", JsonObject()},
                        {"envelopes", JsonObject()},
                        {"accessProtocol", 2}};
        for (const auto& [name, value] : extra)
            data.insert(name, value);
        server->seed().signedRevision(journalStatement("keys.rotate", data), certificate());
    }

    QString load(bool retry = true) { return failureOf(OrganizationVault::loadVault(connections(), organization, retry)); }

    const VaultRecord* storeRecord(const QString& id) const
    {
        for (const VaultRecord& record : store->records)
            if (record.id == id && record.server == organization->key())
                return &record;
        return nullptr;
    }
    const VaultGroup* storeGroup(const QString& id) const
    {
        for (const VaultGroup& group : store->groups)
            if (group.id == id && group.server == organization->key())
                return &group;
        return nullptr;
    }
    // The ids of the workspace's records and groups in the store, sorted.
    QStringList storeIds(const QString& workspace) const
    {
        QStringList ids;
        for (const VaultRecord& record : store->records)
            if (record.server == workspace)
                ids.append(record.id);
        for (const VaultGroup& group : store->groups)
            if (group.server == workspace)
                ids.append(group.id);
        ids.sort();
        return ids;
    }

    static QString hiddenNotice(const QString& id)
    {
        return "Item " + id + " failed signature or rollback validation and was hidden.";
    }
    static QString undecryptedNotice(const QString& id) { return "Item " + id + " could not be decrypted and was hidden."; }

    // The server lists a grant of the vault group to `recipientId` whose revocation proof cannot be
    // authenticated: whether that grant still reaches the group is unknown.
    void listUnauthenticatedRevocation(const QString& recipientId)
    {
        server->journals().addItems(kOrganizationId, "grants",
                                    {JsonObject{{"id", "g-withdrawn"},
                                                {"offer", ""},
                                                {"proof", ""},
                                                {"resourceId", kVaultGroup},
                                                {"senderId", identityId()},
                                                {"recipientId", recipientId},
                                                {"revocationProof", "not.a.token"}}});
    }

    // This device signs its own identity's suspension and keeps it as its pending exclusion, as
    // when the post has not gone through: from then on it is no active custodian.
    void suspendSelfBeforePosting()
    {
        const QString suspension = signWithDevice(
            "organization.member-security",
            positioned({{"identityId", identityId()}, {"suspended", true}, {"incidentId", "i-1"},
                        {"reason", "lost laptop"}, {"kind", "compromise"}}));
        run(OrganizationSecurity::rememberSignedExclusion(connections(), organization, "organization.member-security",
                                                          suspension, certificate()));
    }
};

}  // namespace quorvane::test
