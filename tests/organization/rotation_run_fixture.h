#pragma once
// A real organization vault on the test server (vault_loading_fixture.h) whose items a removed
// member could read: the member was given the root group "vg" by a journaled grant offer and was
// then removed, so every item under "vg" needs a key rotation. The rotation run re-keys them for
// real through the security library and the server's "/v1/keys/rotate".

#include "tests/organization/vault_loading_fixture.h"

#include "app/organization/rotation/rotation_job.h"
#include "app/organization/rotation/rotation_run.h"

namespace quorvane::test {

class RotationRunTest : public VaultLoadingTest {
public:
    void SetUp() override
    {
        VaultLoadingTest::SetUp();
        journalStatement("grant.offer", {{"id", "grant-peer"},
                                         {"resourceId", kVaultGroup},
                                         {"recipientId", peerId()},
                                         {"rights", JsonArray{"read"}}});
    }

    // More records in "vg", named r3, r4, ...
    void addRecords(int count)
    {
        for (int index = 0; index < count; ++index) {
            const QString id = QStringLiteral("r%1").arg(3 + index);
            addRecord(id, kVaultGroup, QStringLiteral("Item ") + id);
        }
    }

    void removePeer()
    {
        journalStatement("membership.change", {{"identityId", peerId()}, {"role", "removed"}});
        server->seed().member(kOrganizationId, peerId(), "removed");
    }

    QString rotate(std::optional<QString> code = std::nullopt)
    {
        return failureOf(OrganizationRotation::rotateSharedKeys(connections(), organization, std::move(code)));
    }

    JsonObject* job() { return OrganizationRotation::rotationJob(*organization); }

    // The trust document as stored, read back in place of the one in memory: what a restart sees.
    JsonObject storedTrust()
    {
        organization->trust.reset();
        organization->savedTrust.reset();
        run(OrganizationTrust::loadTrust(connections(), organization));
        return *organization->trust;
    }

    // The "keys.rotate" bodies posted so far, in order (refused ones included).
    std::vector<zrtest::LoggedRequest> rotatePosts() const
    {
        std::vector<zrtest::LoggedRequest> posts;
        for (const zrtest::LoggedRequest& request : server->inspect().requests()) {
            if (request.method == "POST" && request.path == "/v1/keys/rotate")
                posts.push_back(request);
        }
        return posts;
    }

    static QString signedOf(const zrtest::LoggedRequest& request)
    {
        return strictJsonDecode(QString::fromUtf8(request.body))["signed"].textOr();
    }

    static JsonArray writesOf(const zrtest::LoggedRequest& request)
    {
        return request.signedPayload.value("data")["resources"].toList();
    }

    // The "keys.rotate" statements the organization's journal holds.
    QStringList journaledRotations() const
    {
        QStringList tokens;
        for (const JsonValue& entry : server->inspect().journal(kOrganizationId)) {
            const QString proof = entry["proof"].textOr();
            if (OrganizationSharing::payload(proof).value("op") == JsonValue("keys.rotate"))
                tokens.append(proof);
        }
        return tokens;
    }

    QString itemError(const QString& id) { return job() ? (*job()).value("itemErrors")[id].textOr() : QString(); }
};

}  // namespace quorvane::test
