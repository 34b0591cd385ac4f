#pragma once
// Epoch rotation evidence built directly: an organization whose journal is a chain of unsigned
// statements (the rules read stored, already verified claims), a root group "g1" of the owner and
// a record "r1" under it whose epoch a key rotation set. Grant expiries are judged on the server's
// clock, so the store is a signed-in one on the loopback server.

#include "tests/organization/organization_road_fixture.h"
#include "tests/organization/workspace_fixture.h"

#include "app/organization/authority/authority_journal.h"
#include "app/organization/rules/epoch_rotation_rules.h"

namespace quorvane::test::epoch {

inline const QString kOwner = QStringLiteral("alice");
inline const QString kMember = QStringLiteral("bob");
inline const QString kOther = QStringLiteral("carol");
inline constexpr qint64 kSignedAt = 1'700'000'000;

// A journal built statement by statement: each names the revision and head it extends.
class JournalBuilder {
public:
    explicit JournalBuilder(OrganizationAccess& access) : m_access(access)
    {
        JsonObject record = AuthorityJournal::emptyRecord(kOwner);
        JsonObject roles{{kOwner, "owner"}, {kMember, "member"}, {kOther, "member"}};
        record.insert("roles", roles);
        record.find("snapshots")->toObject().insert("0", AuthorityJournal::snapshot(record));
        access.trust = JsonObject{{"roots", JsonObject()},
                                  {"resources", JsonObject()},
                                  {"revoked", JsonObject()},
                                  {"authorityJournal", record}};
    }

    JsonObject& record() { return m_access.trust->find("authorityJournal")->toObject(); }
    qint64 revision() { return record().value("revision").toInteger(); }

    // The claims of a statement of `issuer` at the journal's current position.
    JsonObject claims(const QString& issuer, const QString& operation, JsonObject data)
    {
        data.insert("scopeId", kOrganizationId);
        data.insert("authorityRevision", revision());
        data.insert("authorityPrevious", record().value("head"));
        return JsonObject{{"iss", issuer}, {"op", operation}, {"jti", newId()}, {"iat", kSignedAt + revision() * 100},
                          {"data", data}};
    }

    // Appends a statement; `accepted` false leaves it out of "accepted" (ignored in the replay).
    QString append(const QString& issuer, const QString& operation, JsonObject data, bool accepted = true)
    {
        const JsonObject statement = claims(issuer, operation, std::move(data));
        const QString token = unsignedToken(statement);
        if (accepted)
            AuthorityJournal::accept(record(), token, statement);
        AuthorityJournal::advance(record(), authorityProofHash(token));
        return token;
    }

    // Filler statements up to `position`.
    void fillTo(qint64 position)
    {
        while (revision() < position)
            append(kOwner, "organization.note", {});
    }

    // Applies a role change to the record, as the replay would, so later snapshots carry it.
    void setSuspended(const QString& identity)
    {
        JsonObject suspended = record().value("suspended").isObject() ? record().value("suspended").toObject() : JsonObject();
        suspended.insert(identity, JsonObject{{"revision", revision()}});
        record().insert("suspended", suspended);
    }

private:
    OrganizationAccess& m_access;
};

class EpochRotationTest : public OrganizationRoadTest {
public:
    OrganizationAccess* organization = nullptr;
    std::optional<JsonObject> group;   // g1 as served
    std::optional<JsonObject> record;  // r1 as served

    void SetUp() override
    {
        OrganizationRoadTest::SetUp();
        organization = &access();
    }

    // A creation at the current position, recorded as verified and returned as served.
    JsonObject create(JournalBuilder& journal, const QString& id, const QString& parent, const QString& kind,
                      const QString& creator = kOwner, bool restricted = false, qint64 protocol = 2)
    {
        JsonObject data{{"id", id}, {"kind", kind}, {"parentId", parent.isEmpty() ? JsonValue() : JsonValue(parent)},
                        {"restricted", restricted}, {"epoch", 1}, {"baseRevision", 0}};
        if (protocol)
            data.insert("accessProtocol", protocol);
        JsonObject claims = journal.claims(creator, "resource.write", data);
        const QString token = unsignedToken(claims);
        claims.insert("_proof", token);
        organization->creations.insert(id, claims);
        JsonObject served = claims.value("data").toObject();
        served.insert("epoch", 1);
        served.insert("revision", 1);
        served.insert("proof", token);
        return served;
    }

    // r1's epoch 2, set by a key rotation of `signer` at the current position.
    void rotateRecord(JournalBuilder& journal, const QString& signer = kOwner, bool accepted = true, qint64 protocol = 2)
    {
        JsonObject data{{"resources", JsonArray{JsonObject{{"id", "r1"}, {"scopeId", kOrganizationId}, {"epoch", 2},
                                                           {"baseRevision", 1}}}}};
        if (protocol)
            data.insert("accessProtocol", protocol);
        record->insert("proof", journal.append(signer, "keys.rotate", data, accepted));
        record->insert("epoch", 2);
    }

    // The base evidence: g1 (root group) and r1 in it at position 1, bob reading r1 by a grant.
    void base(JournalBuilder& journal, JsonObject offerExtra = {})
    {
        journal.fillTo(1);
        group = create(journal, "g1", {}, "group");
        record = create(journal, "r1", "g1", "record");
        JsonObject offer{{"id", "grant-b"}, {"resourceId", "r1"}, {"recipientId", kMember}, {"rights", JsonArray{"read"}}};
        for (const auto& [key, value] : offerExtra)
            offer.insert(key, value);
        organization->trust->insert("grantHistory",
                                    JsonObject{{"grant-b", JsonObject{{"iss", kOwner}, {"op", "grant.offer"}, {"data", offer}}}});
    }

    bool needsRotation(const JsonObject& resource)
    {
        return OrganizationSecurity::requiresSecurityRotation(connections(), *organization, resource);
    }
};

}  // namespace quorvane::test::epoch
