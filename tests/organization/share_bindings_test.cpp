// Share bindings, shared access and key offers over a workspace whose evidence is built directly:
// the binding's exact members and order, the walk up the tree that finds the accepted share
// covering an item (and where it must stop), and a key offer that is refused before anything
// reaches the native library.

#include "tests/organization/served_resources_fixture.h"

#include "app/organization/sharing/share_bindings.h"

namespace quorvane::test {
namespace {

using namespace OrganizationSharing;

class ShareBindingsTest : public ServedResourceTest {
public:
    QString self;
    JsonObject items;

    void SetUp() override
    {
        ServedResourceTest::SetUp();
        self = identityId();
        e().role(self, "member");
        // g -> sub -> r, and g -> x (restricted) -> xr.
        addItem("g", "", "group");
        addItem("sub", "g", "group");
        addItem("r", "sub", "record");
        addItem("x", "g", "group", true);
        addItem("xr", "x", "record");
    }

    void addItem(const QString& id, const QString& parent, const QString& kind, bool restricted = false, qint64 epoch = 1)
    {
        items.insert(id, JsonObject{{"id", id},
                                    {"scopeId", org->organizationId},
                                    {"kind", kind},
                                    {"parentId", parent.isEmpty() ? JsonValue() : JsonValue(parent)},
                                    {"restricted", restricted},
                                    {"epoch", epoch}});
    }

    // An accepted share of `resource` to this identity, backed by a verified offer of the owner.
    JsonObject share(const QString& id, const QString& resource, qint64 epoch = 1)
    {
        e().offer({id, owner, self, resource, {"read"}, 1, epoch});
        return JsonObject{{"id", id},
                          {"scopeId", org->organizationId},
                          {"resourceId", resource},
                          {"senderId", owner},
                          {"recipientId", self},
                          {"rights", JsonArray{"read"}},
                          {"epoch", epoch},
                          {"offer", "sealed"},
                          {"state", "accepted"},
                          {"acceptedEnvelope", encoded(JsonObject{{"key", id}})}};
    }

    // The grant id of the shared access found for `item`, "" for none.
    QString coveringGrant(const QString& item, const JsonArray& grants)
    {
        const std::optional<JsonObject> access =
            sharedAccess(connections(), *org, items.value(item).toObject(), items, grants);
        return access ? access->value("binding")["grantId"].toText() : QString();
    }
};

TEST_F(ShareBindingsTest, TheBindingHasItsMembersInOrderWithSortedRightsAndOnlyPresentOptions)
{
    JsonObject source{{"id", "s1"},        {"resourceId", "r"}, {"senderId", owner}, {"recipientId", member},
                      {"epoch", 3},        {"rights", JsonArray{"write", "read", "share"}},
                      {"expiresAt", nullptr}};
    JsonObject binding = shareBinding(*org, source);
    EXPECT_EQ(binding.keys(), QList<QString>({"scope", "grantId", "resourceId", "senderId", "recipientId", "epoch", "rights"}));
    EXPECT_EQ(binding.value("scope"), JsonValue(org->key()));
    EXPECT_EQ(binding.value("rights"), JsonValue(JsonArray{"read", "share", "write"}));
    EXPECT_EQ(source.value("rights"), JsonValue(JsonArray{"write", "read", "share"}));

    source.insert("teamId", "team-1");
    binding = shareBinding(*org, source);
    EXPECT_EQ(binding.size(), 8);
    EXPECT_EQ(binding.keys().last(), "teamId");
    source.insert("teamRevision", 4);
    source.insert("expiresAt", 1'800'000'000);
    EXPECT_EQ(shareBinding(*org, source).keys().mid(7), QList<QString>({"expiresAt", "teamId", "teamRevision"}));

    // Rights that are no list bind nothing.
    source.insert("rights", "read");
    try {
        shareBinding(*org, source);
        ADD_FAILURE() << "bound";
    } catch (const TypeError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("The share's rights are not a list"));
    }
}

TEST_F(ShareBindingsTest, SharedAccessWalksUpToTheCoveringShareAndStopsWhereItMust)
{
    const JsonObject onRoot = share("s-root", "g");
    const JsonObject onRestricted = share("s-x", "x");
    JsonObject older = share("s-old", "g");
    older.insert("epoch", 0);
    JsonObject pending = onRoot;
    pending.insert("state", "pending");
    JsonObject inactive = onRoot;
    inactive.insert("active", false);
    JsonObject otherRecipient = onRoot;
    otherRecipient.insert("recipientId", member);
    JsonObject ownerEntry = onRoot;
    ownerEntry.insert("offer", "");
    JsonObject second = share("s-second", "g");

    struct Case {
        const char* name;
        QString item;
        JsonArray grants;
        QString covering;  // "" for none
    };
    const Case cases[] = {
        {"a share two levels up", "r", {onRoot}, "s-root"},
        {"the share itself", "g", {onRoot}, "s-root"},
        {"a share of an older epoch of the group", "r", {older}, ""},
        {"a share on the restricted group", "xr", {onRestricted}, "s-x"},
        {"a share above the restricted group", "xr", {onRoot}, ""},
        {"a pending share", "r", {pending}, ""},
        {"an inactive share", "r", {inactive}, ""},
        {"a share to another identity", "r", {otherRecipient}, ""},
        {"an owner entry without a wrapped key", "r", {ownerEntry}, ""},
        {"the first of two covering shares", "r", {second, onRoot}, "s-second"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(coveringGrant(c.item, c.grants), c.covering) << c.name;

    // A parent missing from the map, and a chain that comes back to itself, end the walk.
    addItem("sub", "missing", "group");
    EXPECT_EQ(coveringGrant("r", {onRoot}), "");
    addItem("sub", "r", "group");
    EXPECT_EQ(coveringGrant("r", {onRoot}), "");

    // The covering share's accepted envelope, decoded, is the access's envelope.
    addItem("sub", "g", "group");
    const std::optional<JsonObject> access = sharedAccess(connections(), *org, items.value("r").toObject(), items, JsonArray{onRoot});
    ASSERT_TRUE(access);
    EXPECT_EQ(access->value("envelope"), JsonValue(JsonObject{{"key", "s-root"}}));
    EXPECT_EQ(access->value("binding"), JsonValue(shareBinding(*org, onRoot)));

    // Once its recipient is suspended, a share opens nothing.
    e().suspend(self);
    EXPECT_EQ(coveringGrant("r", {onRoot}), "");
}

TEST_F(ShareBindingsTest, AKeyOfferToARecipientWithoutASharingKeyStopsBeforeTheLibrary)
{
    // The member's account publishes no sharing profile.
    const JsonObject grant{{"id", "g-member"},        {"scopeId", org->organizationId}, {"resourceId", "g"},
                           {"senderId", owner},      {"recipientId", member},
                           {"rights", JsonArray{"read", "addrecord", "editrecord", "deleterecord"}},
                           {"epoch", 1}};
    EXPECT_EQ(failureOf(keyOffer(connections(), org, grant, items)),
              QStringLiteral("The recipient must sign in with an updated app to publish their sharing key"));
    EXPECT_EQ(opsNamed("share_offer"), 0);

    // An owner key entry is verified before its key is offered, and an item not loaded is not
    // offered: both are refused before the recipient's directory entry is fetched.
    JsonObject unproven = grant;
    unproven.insert("id", "initial-g");
    unproven.insert("offer", "");
    JsonObject unloaded = grant;
    unloaded.insert("resourceId", "missing");
    const int before = server->inspect().count("GET", "/v1/identities/.*");
    EXPECT_EQ(failureOf(keyOffer(connections(), org, unproven, items)),
              QStringLiteral("The grant's statement is not a signed token"));
    EXPECT_EQ(failureOf(keyOffer(connections(), org, unloaded, items)), QStringLiteral("The shared item is not loaded"));
    EXPECT_EQ(server->inspect().count("GET", "/v1/identities/.*"), before);
    EXPECT_EQ(opsNamed("share_offer"), 0);

    // A recipient whose grant context ended is refused before its directory entry is fetched.
    e().role(member, "removed");
    e().removeMember(member);
    const int reads = server->inspect().count("GET", "/v1/identities/.*");
    EXPECT_EQ(failureOf(keyOffer(connections(), org, grant, items)),
              QStringLiteral("Sharing is blocked by current recipient access restrictions"));
    EXPECT_EQ(server->inspect().count("GET", "/v1/identities/.*"), reads);
}

}  // namespace
}  // namespace quorvane::test
