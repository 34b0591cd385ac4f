#pragma once
// An organization on the test server that this identity founded and owns, with its root group
// "g1" committed in the journal and one peer who joined as a member: the authorization load runs
// for real over what the server journals, so grants, member rows and the sharing policy are
// judged against a replayed journal. This identity signs with its organization device; the peer
// signs with the shared crypto library. Helpers read as the steps of a test.

#include "tests/organization/organization_road_fixture.h"
#include "tests/organization/workspace_fixture.h"

#include "app/core/security.h"
#include "app/organization/authority/organization_trust.h"
#include "app/organization/connection/signed_actions.h"
#include "app/sync/personal_sync.h"

namespace quorvane::test {

inline const QString kRootGroup = QStringLiteral("g1");

class SharingRoadTest : public OrganizationRoadTest {
public:
    JsonObject device;  // this identity's organization device
    OrganizationAccess* organization = nullptr;
    PeerIdentity peer;
    QString rootCreation;  // the signed creation of kRootGroup

    void SetUp() override
    {
        OrganizationRoadTest::SetUp();
        device = registerOrganizationDevice();
        // This device created the organization, so the load pins its authority without asking.
        connections().control(server->origin()).state()->insert("createdOrganizations",
                                                                JsonObject{{kOrganizationId, identityId()}});
        server->seed().account(peer.identity.identityId, peer.identity.text);
        server->seed().device(peer.identity.identityId, peer.deviceId, peer.certificate(server->origin()));
        organization = &unlock(orgDeviceId());

        rootCreation = journalStatement("resource.write", JsonObject{{"id", kRootGroup},
                                                                     {"kind", "group"},
                                                                     {"baseRevision", 0},
                                                                     {"epoch", 1},
                                                                     {"restricted", false}});
        server->journals().addItems(kOrganizationId, "creations",
                                    {JsonObject{{"id", kRootGroup}, {"proof", rootCreation}, {"certificate", certificate()}}});
        journalStatement("membership.change", {{"identityId", peerId()}, {"role", "member"}});
        server->seed().member(kOrganizationId, peerId(), "member");
        server->seed().memberProfile(kOrganizationId, identityId(), "Robin", "robin");
        server->seed().memberProfile(kOrganizationId, peerId(), "Sam", "sam");
    }

    QString orgDeviceId() const { return device.value("deviceId").toText(); }
    QString certificate() const { return device.value("certificate").toText(); }
    QString peerId() const { return peer.identity.identityId; }

    QString signWithDevice(const QString& operation, const JsonObject& data)
    {
        return signedBody(operation, data, device).value("signed").toText();
    }

    // `data` positioned on the server journal's present head.
    JsonObject positioned(JsonObject data)
    {
        const QString head = server->journals().head(kOrganizationId);
        data.insert("scopeId", kOrganizationId);
        data.insert("authorityRevision", server->journals().revision(kOrganizationId));
        data.insert("authorityPrevious", head.isEmpty() ? JsonValue() : JsonValue(head));
        return data;
    }

    // Journals `operation` on the server at its present position, signed by this identity's
    // organization device (or by the peer); returns the token.
    QString journalStatement(const QString& operation, const JsonObject& data, bool byPeer = false)
    {
        const JsonObject full = positioned(data);
        const QString token = byPeer ? peer.sign(server->origin(), operation, full) : signWithDevice(operation, full);
        server->journals().append(kOrganizationId, token,
                                  byPeer ? peer.certificate(server->origin()) : certificate());
        return token;
    }

};

}  // namespace quorvane::test
