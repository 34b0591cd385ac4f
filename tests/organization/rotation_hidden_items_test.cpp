// Planning a share over a group whose members this client cannot all see: a created member that
// is not loaded is fetched and verified for real from the loopback server, and only a deleted one
// lets the share go on.

#include "tests/organization/served_resources_fixture.h"

#include "app/organization/rotation/rotation_job.h"
#include "app/organization/rotation/rotation_planning.h"

namespace quorvane::test {
namespace {

using namespace OrganizationRotation;

QCoro::Task<> passes() { co_return; }

class RotationHiddenItemsTest : public ServedResourceTest {
public:
    void SetUp() override
    {
        ServedResourceTest::SetUp();
        RotationSharingSteps steps;
        steps.requireCompletedSharePreparation = [](OrganizationConnections&, OrganizationAccess*, JsonObject,
                                                    JsonObject, std::optional<QString>) { return passes(); };
        setSharingSteps(std::move(steps));
    }

    void TearDown() override
    {
        setSharingSteps({});
        ServedResourceTest::TearDown();
    }

    int fetches(const QString& id) { return server->inspect().count("GET", ("/v1/resources/" + id).toStdString()); }
};

TEST_F(RotationHiddenItemsTest, AHiddenLiveItemStopsTheShareAndADeletedOneIsRecorded)
{
    const JsonObject share{{"id", "share-1"}, {"resourceId", "g"}};
    ASSERT_EQ(accept(write(second, "x", 0)), "");
    // The shared group itself is loaded; its record "x" is not.
    org->resources.insert("g", JsonObject{{"id", "g"}, {"scopeId", org->organizationId}, {"kind", "group"},
                                          {"restricted", false}, {"epoch", 1}, {"revision", 1},
                                          {"ciphertext", envelopeOf("g")}});
    const int before = fetches("x");

    EXPECT_EQ(failureOf(planRotation(connections(), org, "g", share)),
              "Load every inheriting item before sharing this group. A hidden item cannot be rotated safely.");
    EXPECT_EQ(fetches("x"), before + 1);
    EXPECT_EQ(rotationJob(*org), nullptr);

    // Without a share the hidden members are not looked for.
    run(planRotation(connections(), org, "g"));
    EXPECT_EQ(fetches("x"), before + 1);
    org->trust->remove(kRotation);

    const JsonObject gone = write(second, "x", 1, {{"deleted", true}});
    ASSERT_EQ(gone.value("deleted"), JsonValue(true));
    // Fetched items are judged as history: at the journal position of their statement.
    journal(gone.value("proof").toText());
    run(planRotation(connections(), org, "g", share));
    EXPECT_EQ(org->trust->value("resources")["x"], JsonValue(gone));
    ASSERT_NE(rotationJob(*org), nullptr);
    EXPECT_EQ(rotationJob(*org)->value("share"), JsonValue(share));
    EXPECT_EQ(rotationJob(*org)->value("source")["x"], JsonValue(gone));

    // Recorded as deleted, it is not fetched again.
    const int after = fetches("x");
    org->trust->remove(kRotation);
    run(planRotation(connections(), org, "g", share));
    EXPECT_EQ(fetches("x"), after);
}

TEST_F(RotationHiddenItemsTest, AnotherItemsDeletedRevisionDoesNotStandForAHiddenOne)
{
    ASSERT_EQ(accept(write(second, "x", 0)), "");
    ASSERT_EQ(accept(write(second, "y", 0)), "");
    const JsonObject goneY = write(second, "y", 1, {{"deleted", true}});
    journal(goneY.value("proof").toText());
    remember(goneY);
    org->resources.insert("g", JsonObject{{"id", "g"}, {"scopeId", org->organizationId}, {"kind", "group"},
                                          {"restricted", false}, {"epoch", 1}, {"revision", 1},
                                          {"ciphertext", envelopeOf("g")}});
    server->faults().on(match("GET", "/v1/resources/x")).mutate([goneY](JsonObject& reply) {
        reply.insert("resource", goneY);
    });
    EXPECT_EQ(failureOf(planRotation(connections(), org, "g", JsonObject{{"id", "share-1"}, {"resourceId", "g"}})),
              "Invalid organization revision");
    EXPECT_EQ(rotationJob(*org), nullptr);
    EXPECT_EQ(org->trust->value("resources")["x"]["deleted"], JsonValue(false));
}

// A server that marks the hidden item deleted in a revision its statement does not sign is not
// believed: the share stops as for a live hidden item.
TEST_F(RotationHiddenItemsTest, ADeletionTheItemsStatementDoesNotSignDoesNotStandForIt)
{
    ASSERT_EQ(accept(write(second, "x", 0)), "");
    org->resources.insert("g", JsonObject{{"id", "g"}, {"scopeId", org->organizationId}, {"kind", "group"},
                                          {"restricted", false}, {"epoch", 1}, {"revision", 1},
                                          {"ciphertext", envelopeOf("g")}});
    server->faults().on(match("GET", "/v1/resources/x")).mutate([](JsonObject& reply) {
        JsonObject resource = reply.value("resource").toObject();
        resource.insert("deleted", true);
        reply.insert("resource", resource);
    });
    EXPECT_EQ(failureOf(planRotation(connections(), org, "g", JsonObject{{"id", "share-1"}, {"resourceId", "g"}})),
              "Organization revision signature mismatch");
    EXPECT_EQ(rotationJob(*org), nullptr);
    EXPECT_NE(org->trust->value("resources")["x"]["deleted"], JsonValue(true));
}

}  // namespace
}  // namespace quorvane::test
