// Loading an organization vault end to end against the test server: the served items verified
// and decrypted into the vault store, tampered and undecryptable items hidden with their notices,
// remembered items the server stopped serving retained, the single retry after a change of
// authority, and the page cursor rule.

#include "tests/organization/vault_loading_fixture.h"

#include <QObject>

namespace quorvane::test {
namespace {

TEST_F(VaultLoadingTest, TheVerifiedItemsAppearInTheStoreLikePersonalOnes)
{
    store->records.append(VaultRecord(QStringLiteral("mine"), QStringLiteral("Personal")));
    ASSERT_EQ(load(), "");
    EXPECT_EQ(organization->notices, QStringList());
    EXPECT_EQ(organization->name, std::optional<QString>("Acme"));
    EXPECT_TRUE(organization->ownsScope);
    EXPECT_TRUE(organization->vaultLoaded);
    EXPECT_FALSE(organization->vaultBusy());
    EXPECT_EQ(organization->itemCount, std::optional<qint64>(3));
    EXPECT_EQ(storeIds(key()), QStringList({"r1", "r2", "vg"}));
    ASSERT_NE(storeRecord("r1"), nullptr);
    EXPECT_EQ(storeRecord("r1")->title, "Mail");
    EXPECT_EQ(storeRecord("r1")->password, "pw-r1");
    EXPECT_EQ(storeRecord("r1")->group, std::optional<QString>(kVaultGroup));
    EXPECT_TRUE(storeRecord("r1")->permissions.contains(right::owner));
    ASSERT_NE(storeGroup(kVaultGroup), nullptr);
    EXPECT_EQ(storeGroup(kVaultGroup)->name, "Team");
    // The personal vault is left alone.
    EXPECT_EQ(storeIds("local"), QStringList({"mine"}));
    // Accepted revisions are remembered for the next load's rollback checks, each exactly as
    // served.
    EXPECT_EQ(OrganizationTrust::trustValue(*organization, "resources")["r2"]["revision"], JsonValue(1));
    for (const QString id : {"r1", "r2", "vg"})
        EXPECT_EQ(OrganizationTrust::trustValue(*organization, "resources")[id],
                  JsonValue(server->inspect().revisions(id).back()))
            << id.toStdString();

    // A reload replaces the workspace's items as a whole.
    ASSERT_EQ(load(), "");
    EXPECT_EQ(storeIds(key()), QStringList({"r1", "r2", "vg"}));
}

// The scope's sealed name record says which organization it is: one sealed for another
// organization does not open under this one's context, and one that opens but names another
// organization is refused. Either way the load fails and nothing of the vault is loaded.
TEST_F(VaultLoadingTest, AScopeRecordOfAnotherOrganizationIsRefused)
{
    const QString elsewhere = QStringLiteral("fedcba9876543210fedcba9876543210");
    const struct {
        const char* name;
        QString sealedFor;
        QString failure;
    } refused[] = {
        {"sealed for another organization", elsewhere,
         "The encrypted value could not be opened. It is damaged or belongs to another context."},
        {"sealed for this one, naming another", kOrganizationId, "Organization identity mismatch"},
    };
    for (const auto& c : refused) {
        nameOrganization(QStringLiteral("Elsewhere"), elsewhere, c.sealedFor);
        EXPECT_EQ(load(), c.failure) << c.name;
        EXPECT_FALSE(organization->vaultLoaded) << c.name;
        EXPECT_NE(organization->name, std::optional<QString>("Elsewhere")) << c.name;
        EXPECT_EQ(storeIds(key()), QStringList()) << c.name;
    }
}

// The scope listing says which scope is this organization's and who owns it: another
// organization listed first is not taken for this one, an owner named there other than this
// identity keeps the sealed name closed, and a listing without this organization refuses the load.
TEST_F(VaultLoadingTest, TheScopeListingSaysWhichScopeIsThisOrganizationAndWhoOwnsIt)
{
    const QString elsewhere = QStringLiteral("fedcba9876543210fedcba9876543210");
    const struct {
        const char* name;
        std::function<void(JsonArray&)> change;
        QString failure;
        bool owned;
    } cases[] = {
        {"another organization listed first",
         [&](JsonArray& items) {
             items.prepend(JsonObject{{"id", elsewhere}, {"kind", "organization"}, {"ownerId", peerId()}});
         },
         "", true},
        {"this organization owned by another",
         [&](JsonArray& items) {
             for (JsonValue& item : items)
                 if (item["id"] == JsonValue(kOrganizationId))
                     item.toObject().insert("ownerId", peerId());
         },
         "", false},
        {"this organization not listed",
         [](JsonArray& items) {
             items.removeIf([](const JsonValue& item) { return item["id"] == JsonValue(kOrganizationId); });
         },
         "Server request failed: scope_forbidden (403)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        organization->name.reset();
        server->faults().on(match("GET", "/v1/scopes")).times(1).mutate([&c](JsonObject& reply) {
            JsonArray items = reply.value("items").toList();
            c.change(items);
            reply.insert("items", items);
        });
        EXPECT_EQ(load(), c.failure);
        EXPECT_EQ(organization->ownsScope, c.owned);
        // Only the owner opens the sealed name.
        EXPECT_EQ(organization->name, c.owned ? std::optional<QString>("Acme") : std::nullopt);
        EXPECT_EQ(organization->vaultLoaded, c.failure.isEmpty());
        EXPECT_EQ(storeIds(key()), c.failure.isEmpty() ? QStringList({"r1", "r2", "vg"}) : QStringList());
        server->faults().clear();
    }
}

TEST_F(VaultLoadingTest, EveryLoadVerifiesTheServedAuthorizationOnceAndSeesItsChanges)
{
    ASSERT_EQ(load(), "");
    // A new root group is committed only in the authorization the server serves from now on: a
    // load judging it by the earlier document would hide it.
    addGroup("vg2", {}, "Later");
    const int fetchedBefore = server->inspect().count("GET", ".*/authorization");
    ASSERT_EQ(load(), "");
    EXPECT_EQ(server->inspect().count("GET", ".*/authorization"), fetchedBefore + 1);
    EXPECT_EQ(organization->notices, QStringList());
    ASSERT_NE(storeGroup("vg2"), nullptr);
    EXPECT_EQ(storeGroup("vg2")->name, "Later");
}

TEST_F(VaultLoadingTest, ATamperedItemIsHiddenAndTheRestStillLoads)
{
    // The peer, a member without rights on the records, signs another revision 1 of r1 that the
    // server serves in place of the real one.
    JsonObject forged = OrganizationSharing::payload(creations.value("r1").toText()).value("data").toObject();
    const QString token = peer.sign(server->origin(), "resource.write", positioned(forged));
    server->resources().serveSigned("r1", 1, token, peer.certificate(server->origin()));
    ASSERT_EQ(load(), "");
    EXPECT_EQ(organization->notices, QStringList({hiddenNotice("r1")}));
    EXPECT_EQ(storeIds(key()), QStringList({"r2", "vg"}));
    EXPECT_FALSE(organization->resources.contains("r1"));
}

// Every old item fails the same way, and the user has one thing to do: one sentence, however
// many items wait for the upgrade.
TEST_F(VaultLoadingTest, ItemsWaitingForTheSharingUpgradeShowItsSentenceOnce)
{
    for (const char* id : {"r1", "r2", "vg"})
        server->resources().flag(id, "authorizationUpgradeRequired", true);
    ASSERT_EQ(load(), "");
    EXPECT_EQ(organization->notices,
              QStringList({QStringLiteral("The owner must upgrade older sharing before this item can be opened. Ask the "
                                          "owner to choose Upgrade older sharing in Personal sharing.")}));
    EXPECT_TRUE(storeIds(key()).isEmpty());
}

TEST_F(VaultLoadingTest, ARevisionOneCharacterAwayFromAVerifiedOneIsVerifiedAfreshAndHidden)
{
    ASSERT_EQ(load(), "");
    // r2's own creation served with one character of its signature changed: the load verified
    // the real one moments ago, and this one still goes to the library, which refuses it.
    QString token = creations.value("r2").toText();
    const qsizetype at = token.lastIndexOf(QLatin1Char('.')) + 20;
    token[at] = token.at(at) == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    server->resources().serveSigned("r2", 1, token, certificate());
    nativeOps.clear();
    ASSERT_EQ(load(), "");
    EXPECT_EQ(int(nativeOps.count("remote_verify")), 1);
    EXPECT_EQ(organization->notices, QStringList({hiddenNotice("r2")}));
    EXPECT_EQ(storeIds(key()), QStringList({"r1", "vg"}));
}

TEST_F(VaultLoadingTest, RecordsOfAGroupThatFailsAreShownAtTheTopLevel)
{
    // "bad" verifies, but its sealed content names another item; "lost" is a group whose served
    // revision was forged. Their records stay in view, at the top of the vault.
    addGroup("bad", {}, "Broken", QStringLiteral("someone-else"));
    addRecord("rb", "bad", "Under a broken group");
    addGroup("gb", "bad", "Also under a broken group");
    addGroup("lost", {}, "Lost");
    addRecord("rl", "lost", "Under a forged group");
    JsonObject forged = OrganizationSharing::payload(creations.value("lost").toText()).value("data").toObject();
    server->resources().serveSigned("lost", 1, peer.sign(server->origin(), "resource.write", positioned(forged)),
                                    peer.certificate(server->origin()));

    ASSERT_EQ(load(), "");
    EXPECT_TRUE(organization->notices.contains(undecryptedNotice("bad"))) << organization->notices.join('\n').toStdString();
    EXPECT_TRUE(organization->notices.contains(hiddenNotice("lost")));
    EXPECT_EQ(storeGroup("bad"), nullptr);
    // What could not be opened is no item of the workspace: not counted, not remembered as loaded.
    EXPECT_FALSE(organization->resources.contains("bad"));
    EXPECT_EQ(organization->itemCount, std::optional<qint64>(5));
    ASSERT_NE(storeRecord("rb"), nullptr);
    EXPECT_EQ(storeRecord("rb")->group, std::nullopt);
    ASSERT_NE(storeGroup("gb"), nullptr);
    EXPECT_EQ(storeGroup("gb")->parent, std::nullopt);
    // A record whose group failed verification is no longer listed with the group's key, so it
    // cannot be opened either.
    EXPECT_TRUE(organization->notices.contains(undecryptedNotice("rl")));
    EXPECT_EQ(storeRecord("r1")->group, std::optional<QString>(kVaultGroup));
}

// An item opens only where it was served: its sealed content naming another workspace, another
// group or another restriction than its signed revision is not shown anywhere.
TEST_F(VaultLoadingTest, AnItemSealedForAnotherPlaceIsHidden)
{
    VaultRecord local(QStringLiteral("r-local"), QStringLiteral("Sealed for the local vault"));
    local.group = kVaultGroup;
    VaultRecord moved(QStringLiteral("r-moved"), QStringLiteral("Sealed under another group"));
    moved.server = key();
    moved.group = QStringLiteral("r1");
    VaultGroup closed(QStringLiteral("g-closed"), QStringLiteral("Sealed as restricted"), key());
    closed.parent = kVaultGroup;
    closed.restricted = true;
    create("r-local", "record", kVaultGroup, local.toJson());
    create("r-moved", "record", kVaultGroup, moved.toJson());
    create("g-closed", "group", kVaultGroup, closed.toJson());

    ASSERT_EQ(load(), "");
    EXPECT_EQ(organization->notices, QStringList({undecryptedNotice("g-closed"), undecryptedNotice("r-local"),
                                                  undecryptedNotice("r-moved")}));
    EXPECT_EQ(storeIds(key()), QStringList({"r1", "r2", "vg"}));
}

// The rights a listing offers count only as far as the verified authority grants them.
TEST_F(VaultLoadingTest, TheListedRightsCountOnlyAsFarAsTheAuthorityGrantsThem)
{
    server->faults().on(match("GET", "/v1/scopes/[^/]+/resources")).always().mutate([](JsonObject& page) {
        JsonArray items = page.value("items").toList();
        for (JsonValue& item : items)
            if (item["resource"]["id"] == JsonValue("r1"))
                item.toObject().insert("rights", JsonArray{"read", "everything", "write"});
        page.insert("items", items);
    });
    ASSERT_EQ(load(), "");
    ASSERT_NE(storeRecord("r1"), nullptr);
    EXPECT_EQ(storeRecord("r1")->permissions, PermissionSet({"read", "write"}));
}

// A server that still lists an item after its verified deletion does not bring it back.
TEST_F(VaultLoadingTest, ADeletedItemTheServerStillListsIsNotShown)
{
    JsonObject deletion = OrganizationSharing::payload(creations.value("r2").toText()).value("data").toObject();
    deletion.insert("deleted", true);
    deletion.insert("baseRevision", 1);
    const JsonObject deleted = server->seed().signedRevision(signWithDevice("resource.write", positioned(deletion)), certificate());
    server->faults().on(match("GET", "/v1/scopes/[^/]+/resources")).always().mutate([deleted](JsonObject& page) {
        JsonArray items = page.value("items").toList();
        items.append(JsonObject{{"resource", deleted}, {"rights", JsonArray{"read"}}});
        page.insert("items", items);
    });
    ASSERT_EQ(load(), "");
    EXPECT_EQ(organization->notices, QStringList({hiddenNotice("r2")}));
    EXPECT_EQ(storeIds(key()), QStringList({"r1", "vg"}));
}

TEST_F(VaultLoadingTest, ARememberedItemTheServerStopsServingIsRetainedWithANotice)
{
    ASSERT_EQ(load(), "");
    server->resources().status("r2", 404);
    const QString retained =
        "Item r2 is retained by this device but the server no longer serves it (not_found); it was left out of key rotation.";
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(load(), "");
        EXPECT_EQ(organization->notices, QStringList({retained})) << round;
        EXPECT_EQ(OrganizationTrust::trustValue(*organization, "resources")["r2"]["unreachable"], JsonValue(true));
        EXPECT_EQ(storeIds(key()), QStringList({"r1", "vg"}));
    }
    EXPECT_EQ(server->inspect().count("GET", "/v1/resources/r2"), 2);
    // Items the server lists are never fetched one by one.
    EXPECT_EQ(server->inspect().count("GET", "/v1/resources/r1"), 0);
}

// A remembered item the listing leaves out is marked unreachable only when the server says it
// serves it no more, and is remembered as deleted only once its deletion verified.
TEST_F(VaultLoadingTest, ARememberedItemChangesOnlyWithWhatTheServerSaysAndSigns)
{
    ASSERT_EQ(load(), "");
    const JsonValue verified = OrganizationTrust::trustValue(*organization, "resources")["r2"];
    JsonObject unsigned_ = verified.toObject();
    unsigned_.insert("deleted", true);
    const struct {
        const char* name;
        int status;
        JsonValue served;
    } kept[] = {
        {"a failure of the server", 500, JsonObject{{"error", "broken"}}},
        {"a deletion its statement does not sign", 200, JsonObject{{"resource", unsigned_}}},
    };
    for (const auto& c : kept) {
        SCOPED_TRACE(c.name);
        server->faults().on(match("GET", "/v1/scopes/[^/]+/resources")).always().mutate([](JsonObject& page) {
            JsonArray items = page.value("items").toList();
            items.removeIf([](const JsonValue& item) { return item["resource"]["id"] == JsonValue("r2"); });
            page.insert("items", items);
        });
        server->faults().on(match("GET", "/v1/resources/r2")).always().reply(c.status, c.served);
        ASSERT_EQ(load(), "");
        EXPECT_EQ(organization->notices, QStringList());
        EXPECT_EQ(OrganizationTrust::trustValue(*organization, "resources")["r2"], verified);
        server->faults().clear();
    }

    // Its signed deletion is remembered.
    JsonObject deletion = OrganizationSharing::payload(creations.value("r2").toText()).value("data").toObject();
    deletion.insert("deleted", true);
    deletion.insert("baseRevision", 1);
    server->seed().signedRevision(signWithDevice("resource.write", positioned(deletion)), certificate());
    ASSERT_EQ(load(), "");
    EXPECT_EQ(OrganizationTrust::trustValue(*organization, "resources")["r2"]["deleted"], JsonValue(true));
    EXPECT_EQ(storeIds(key()), QStringList({"r1", "vg"}));
}

TEST_F(VaultLoadingTest, AChangeOfAuthorityIsRetriedExactlyOnce)
{
    // Another task reloads the authorization while the items are being decrypted.
    std::function<void()> replace = [this] {
        organization->setAuthorization(std::make_shared<JsonObject>(*organization->authorization()));
    };
    whileNative["tree_open"] = replace;
    ASSERT_EQ(load(), "");
    EXPECT_EQ(server->inspect().count("GET", "/v1/scopes"), 2);
    EXPECT_EQ(storeIds(key()), QStringList({"r1", "r2", "vg"}));
    EXPECT_TRUE(organization->vaultLoaded);

    // A second change in the retry fails the load and takes the items off the screen. Items
    // opened before are not opened again, so two new ones give the load and its retry an
    // opening each.
    addRecord("n1", kVaultGroup, "New");
    addRecord("n2", kVaultGroup, "Newer");
    const int scopes = server->inspect().count("GET", "/v1/scopes");
    whileNative["tree_open"] = [this, replace] {
        replace();
        whileNative["tree_open"] = replace;
    };
    EXPECT_EQ(load(), "Authorization changed during verification");
    EXPECT_EQ(server->inspect().count("GET", "/v1/scopes"), scopes + 2);
    EXPECT_EQ(storeIds(key()), QStringList());
    EXPECT_FALSE(organization->vaultLoaded);
    EXPECT_FALSE(organization->vaultBusy());
}

TEST_F(VaultLoadingTest, AReloadOpensOnlyTheItemsThatChanged)
{
    ASSERT_EQ(load(), "");
    EXPECT_EQ(int(nativeOps.count("tree_open")), 3);

    // Served unchanged, nothing is opened again, and the store still holds every item.
    nativeOps.clear();
    ASSERT_EQ(load(), "");
    EXPECT_EQ(int(nativeOps.count("tree_open")), 0);
    EXPECT_EQ(storeIds(key()), QStringList({"r1", "r2", "vg"}));
    EXPECT_EQ(storeRecord("r1")->title, "Mail");

    // A new revision of r1 is verified and opened; the others are not opened again.
    VaultRecord changed(QStringLiteral("r1"), QStringLiteral("Mail, renamed"));
    changed.server = key();
    changed.group = kVaultGroup;
    const JsonObject envelope = run(store->security().call(JsonObject{{"op", "tree_seal"},
                                                                      {"scope", key()},
                                                                      {"id", "r1"},
                                                                      {"ancestors", chain(kVaultGroup)},
                                                                      {"envelope", envelopes.value("r1")},
                                                                      {"epochEnvelope", envelopes.value("r1")},
                                                                      {"access", nullptr},
                                                                      {"plaintext", jsonEncode(changed.toJson())}}));
    JsonObject data = OrganizationSharing::payload(creations.value("r1").toText()).value("data").toObject();
    data.insert("ciphertext", OrganizationSharing::encoded(envelope));
    data.insert("baseRevision", 1);
    server->seed().signedRevision(signWithDevice("resource.write", positioned(data)), certificate());
    nativeOps.clear();
    ASSERT_EQ(load(), "");
    EXPECT_EQ(organization->notices, QStringList());
    EXPECT_EQ(int(nativeOps.count("tree_open")), 1);
    EXPECT_EQ(storeRecord("r1")->title, "Mail, renamed");
    EXPECT_EQ(organization->resources.value("r1")["revision"], JsonValue(2));
    // What is remembered of it is the new revision, not the creation it shares its id with.
    EXPECT_EQ(organization->resources.value("r1"), JsonValue(server->inspect().revisions("r1").back()));

    // The same revision signed by someone without the right is hidden, though its content is
    // what was opened before.
    server->resources().serveSigned("r1", 2, peer.sign(server->origin(), "resource.write", positioned(data)),
                                    peer.certificate(server->origin()));
    ASSERT_EQ(load(), "");
    EXPECT_EQ(organization->notices, QStringList({hiddenNotice("r1")}));
    EXPECT_EQ(storeRecord("r1"), nullptr);
}

// The next page is asked for while the items of the page before it are verified: every page is
// still judged item by item, and a page whose cursor fails ends the load with nothing of the
// pages before it in the store.
TEST_F(VaultLoadingTest, AListingOfSeveralPagesIsJudgedPageByPage)
{
    for (int index = 0; index < 85; ++index)
        addRecord(QStringLiteral("p%1").arg(index, 2, 10, QLatin1Char('0')), kVaultGroup, "Paged");
    // A forged revision 1 of an item on the second page.
    JsonObject forged = OrganizationSharing::payload(creations.value("p50").toText()).value("data").toObject();
    server->resources().serveSigned("p50", 1, peer.sign(server->origin(), "resource.write", positioned(forged)),
                                    peer.certificate(server->origin()));
    ASSERT_EQ(load(), "");
    EXPECT_EQ(organization->notices, QStringList({hiddenNotice("p50")}));
    EXPECT_EQ(organization->itemCount, std::optional<qint64>(87));
    EXPECT_EQ(storeIds(key()).size(), 87);
    EXPECT_FALSE(organization->resources.contains("p50"));

    // The third page announces more without a cursor that moves on: the load fails, and the
    // items of the first two pages, verified meanwhile, do not reach the store.
    server->faults().on(match("GET", "/v1/scopes/[^/]+/resources")).after(2).times(1).mutate([](JsonObject& page) {
        page.insert("hasMore", true);
        page.insert("cursor", "");
    });
    EXPECT_EQ(load(), "SECURITY: Invalid resource page cursor");
    EXPECT_FALSE(organization->vaultLoaded);
    EXPECT_EQ(storeIds(key()), QStringList());
}

// A load that fails while the page after the one it verifies is under way (here the workspace
// locks while the library verifies a statement of the first page) sees that page to its end
// before it reports: no request of the load outlives it, and nothing reaches the store.
TEST_F(VaultLoadingTest, ALoadThatFailsWhileTheNextPageIsUnderWayEndsAfterThatPage)
{
    for (int index = 0; index < 50; ++index)
        addRecord(QStringLiteral("p%1").arg(index, 2, 10, QLatin1Char('0')), kVaultGroup, "Paged");
    // A statement on the first page that no earlier step verified: the library is asked about it.
    JsonObject forged = OrganizationSharing::payload(creations.value("p05").toText()).value("data").toObject();
    server->resources().serveSigned("p05", 1, peer.sign(server->origin(), "resource.write", positioned(forged)),
                                    peer.certificate(server->origin()));
    const std::shared_ptr<zrtest::Gate> gate =
        server->faults().on(match("GET", "/v1/scopes/[^/]+/resources")).after(1).times(1).hold();
    struct Seen {
        bool locked = false;
        bool replied = false;
    };
    const auto seen = std::make_shared<Seen>();
    OrganizationConnections* road = &connections();
    OrganizationAccess* workspace = organization;
    zrtest::TestServer* host = server.get();
    store->security().setRequestHook([seen, road, workspace, host](SecurityCore::NativeStage stage, const QString& op) {
        if (stage == SecurityCore::NativeStage::SentToWorker && op == QLatin1String("remote_verify") && !seen->locked
            && host->inspect().count("GET", "/v1/scopes/[^/]+/resources") >= 1) {
            seen->locked = true;
            road->lock(*workspace);
        } else if (stage == SecurityCore::NativeStage::WorkerReplied && seen->locked) {
            seen->replied = true;
        }
    });
    QCoro::Task<> loading = OrganizationVault::loadVault(connections(), organization, false);
    waitUntil([&] { return loading.isReady() || (seen->replied && gate->arrived()); });
    EXPECT_FALSE(finishesWithoutWaiting(loading)) << "the page asked for ahead is still under way";
    gate->release();
    EXPECT_FALSE(failureOf(std::move(loading)).isEmpty());
    EXPECT_FALSE(organization->vaultLoaded);
    EXPECT_EQ(storeIds(key()), QStringList());
}

// A server that lists one item twice, on one page or on two, gets it opened and shown once; the
// second listing is refused with the item's notice.
TEST_F(VaultLoadingTest, AnItemListedTwiceIsShownOnce)
{
    // Pages of 40 in id order: p00 to p39, then p40 to p44, r1, r2 and vg.
    for (int index = 0; index < 45; ++index)
        addRecord(QStringLiteral("p%1").arg(index, 2, 10, QLatin1Char('0')), kVaultGroup, "Paged");
    ASSERT_EQ(load(), "");
    JsonValue listed;
    for (const zrtest::LoggedRequest& logged : server->inspect().requests())
        if (logged.path.find("/resources") != std::string::npos)
            for (const JsonValue& item : strictJsonDecode(QString::fromUtf8(logged.reply))["items"].toList())
                if (item["resource"]["id"] == JsonValue("r1"))
                    listed = item;
    ASSERT_TRUE(listed.isObject());
    const struct {
        const char* name;
        QString pageEndingAt;
    } cases[] = {{"twice on its page", "vg"}, {"on an earlier page too", "p39"}};
    for (const auto& c : cases) {
        server->faults().on(match("GET", "/v1/scopes/[^/]+/resources")).always().mutate([listed, c](JsonObject& page) {
            if (page.value("cursor") != JsonValue(c.pageEndingAt))
                return;
            JsonArray items = page.value("items").toList();
            items.append(listed);
            page.insert("items", items);
        });
        ASSERT_EQ(load(), "") << c.name;
        EXPECT_EQ(organization->notices, QStringList({hiddenNotice("r1")})) << c.name;
        EXPECT_EQ(storeIds(key()).count("r1"), 1) << c.name;
        EXPECT_EQ(storeIds(key()).size(), 48) << c.name;
        server->faults().clear();
    }
}

TEST_F(VaultLoadingTest, ListingRulesAndReentry)
{
    // A page that announces more without a cursor that moves on, or with more items than a
    // listing may hold.
    const struct {
        const char* name;
        JsonValue cursor;
        qsizetype items;
    } refused[] = {
        {"a cursor that does not move on", "", 0},
        {"a cursor that is no text", 7, 0},
        {"no cursor", JsonValue(), 0},
        {"more than 100,000 items", "zz", 100'001},
    };
    for (const auto& c : refused) {
        JsonArray items;
        items.fill(JsonObject(), c.items);
        server->faults().on(match("GET", "/v1/scopes/[^/]+/resources")).times(1).reply(
            200, JsonObject{{"items", items}, {"hasMore", true}, {"cursor", c.cursor}});
        EXPECT_EQ(load(), "SECURITY: Invalid resource page cursor") << c.name;
        EXPECT_FALSE(organization->vaultLoaded) << c.name;
        server->faults().clear();
    }

    // Pages of 40, each cursor after the last.
    for (int index = 0; index < 45; ++index)
        addRecord(QStringLiteral("p%1").arg(index, 2, 10, QLatin1Char('0')), kVaultGroup, "Paged");
    ASSERT_EQ(load(), "");
    EXPECT_EQ(organization->itemCount, std::optional<qint64>(48));
    EXPECT_EQ(server->inspect().count("GET", ("/v1/scopes/" + kOrganizationId + "/resources").toStdString()), int(std::size(refused)) + 2);

    // A load while one runs returns at once and changes nothing.
    organization->setVaultBusy(true);
    const int listings = server->inspect().count("GET", "/v1/scopes");
    EXPECT_EQ(load(), "");
    EXPECT_EQ(server->inspect().count("GET", "/v1/scopes"), listings);
    organization->setVaultBusy(false);
}

}  // namespace
}  // namespace quorvane::test
