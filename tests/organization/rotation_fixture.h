#pragma once
// An organization workspace with a session on the loopback server and the epoch evidence of
// epoch_fixture.h, on which rotation planning runs. This identity is registered on the
// organization's control connection; the sharing steps planning waits on are installed as
// recorders.

#include "tests/organization/epoch_fixture.h"

#include "app/organization/connection/signed_actions.h"
#include "app/organization/rotation/rotation_job.h"
#include "app/organization/rotation/rotation_planning.h"
#include "app/sync/personal_sync.h"

namespace quorvane::test::epoch {

// A step that has nothing left to wait for (the recording lambdas themselves are no coroutines).
inline QCoro::Task<> finished() { co_return; }

class RotationPlanningTest : public EpochRotationTest {
public:
    QStringList guarded;  // the resources the edit guard was asked about, in order
    QStringList settled;  // the workspaces whose prepared share was settled

    void SetUp() override
    {
        EpochRotationTest::SetUp();
        unlock();
        PersonalSync& control = connections().control(server->origin());
        run(control.load());
        control.state()->insert("device", sync().state()->value("device"));
        OrganizationRotation::RotationSharingSteps steps;
        steps.requireCompletedSharePreparation = [this](OrganizationConnections&, OrganizationAccess*,
                                                        JsonObject resource, JsonObject, std::optional<QString>) {
            guarded.append(resource.value("id").toText());
            return finished();
        };
        steps.reconcileExposedRotationShare = [this](OrganizationConnections&, OrganizationAccess* access) {
            settled.append(access->organizationId);
            return finished();
        };
        OrganizationRotation::setSharingSteps(std::move(steps));
    }

    void TearDown() override
    {
        OrganizationRotation::setSharingSteps({});
        EpochRotationTest::TearDown();
    }

    QString self() { return identityId(); }

    // A loaded group or record of the organization with a decodable key envelope.
    JsonObject loaded(const QString& id, const QString& parent = {}, bool restricted = false, const QString& kind = "group")
    {
        JsonObject resource{{"id", id},
                            {"scopeId", kOrganizationId},
                            {"kind", kind},
                            {"parentId", parent.isEmpty() ? JsonValue() : JsonValue(parent)},
                            {"restricted", restricted},
                            {"deleted", false},
                            {"revision", 1},
                            {"epoch", 1},
                            {"ciphertext", OrganizationSharing::encoded(JsonObject{{"key", id}})}};
        organization->resources.insert(id, resource);
        return resource;
    }

    void custodian(const QString& id, const QString& identity)
    {
        JsonObject epochs = organization->trust->value("custodyEpochs").isObject()
            ? organization->trust->value("custodyEpochs").toObject()
            : JsonObject();
        epochs.insert(id, JsonObject{{"1", identity}});
        organization->trust->insert("custodyEpochs", epochs);
    }

    JsonObject& job() { return *OrganizationRotation::rotationJob(*organization); }

    // The trust document as stored, read back in place of the one in memory.
    JsonObject storedTrust()
    {
        organization->trust.reset();
        run(OrganizationTrust::loadTrust(connections(), organization));
        return *organization->trust;
    }

    int authorizationReads() { return server->inspect().count("GET", ".*/authorization"); }
};

}  // namespace quorvane::test::epoch
