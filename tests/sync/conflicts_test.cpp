// Conflicts on one device against the test server: items under a group the server deleted are
// held (with their unsent upload, put back when the save fails), recovered or discarded; revision
// conflicts about items the server deleted are settled either way; every refusal changes nothing.
// The two-device tests show the same decisions between two real devices.

#include "tests/sync/personal_sync_fixture.h"

#include "app/core/security.h"
#include "base/errors.h"

namespace quorvane::test {
namespace {

const QString kNotHeld = QStringLiteral("This item does not have a deleted-parent conflict");

class ConflictsTest : public PersonalSyncTest {
public:
    // Uploads the top-level group `id`, then deletes it here and uploads the deletion.
    void deletedOnServer(const QString& id)
    {
        addGroup(id);
        ASSERT_EQ(pass(), QStringLiteral("Up to date"));
        run(store->deleteGroup(*group(id)));
        ASSERT_EQ(pass(), QStringLiteral("Up to date"));
    }

    const VaultGroup* group(const QString& id) const
    {
        for (const VaultGroup& g : store->groups) {
            if (g.id == id)
                return &g;
        }
        return nullptr;
    }

    JsonValue conflict(const QString& id) { return sync().conflicts().value(id); }

    // A revision conflict as a pass records it when the server deleted `id` while it changed here:
    // the server's deleted revision with its decrypted item, the local item left as it is.
    void serverDeletedWhileChangedHere(const QString& id)
    {
        const JsonObject resource = sync().state()->value("items")[id]["resource"].toObject();
        ASSERT_EQ(resource.value("deleted"), JsonValue(true));
        const JsonObject item = run(sync().validate(resource));
        JsonObject conflicts = sync().state()->value("conflicts").toObject();
        conflicts.insert(id, JsonObject{{"resource", resource}, {"item", item}});
        sync().state()->insert("conflicts", conflicts);
        store->personalDeletions.erase(id);
    }

    // The state document and the personal items, to show that a refusal changed nothing.
    QString snapshot()
    {
        QString text = jsonEncode(*sync().state());
        for (const VaultRecord& r : store->records)
            text += jsonEncode(r.toJson());
        for (const VaultGroup& g : store->groups)
            text += jsonEncode(g.toJson());
        for (const QString& mark : store->personalDeletions)
            text += mark;
        return text;
    }
};

TEST_F(ConflictsTest, ItemsUnderADeletedAncestorAreHeldWithTheirUnsentUploadWhichAFailedSavePutsBack)
{
    deletedOnServer(QStringLiteral("g-root"));
    addGroup(QStringLiteral("g-child"), QStringLiteral("g-root"));
    addRecord(QStringLiteral("r-deep"), QStringLiteral("Mail"), QStringLiteral("g-child"));
    const int postsBefore = postedIds().size();

    EXPECT_EQ(pass(), QStringLiteral("2 conflicts need attention"));
    EXPECT_EQ(postedIds().size(), postsBefore) << "nothing is uploaded into a deleted group";
    EXPECT_EQ(sync().conflicts().keys(), QStringList({"g-child", "r-deep"}));
    EXPECT_EQ(conflict("r-deep")["reason"], JsonValue("parent_deleted"));
    EXPECT_EQ(conflict("r-deep")["parentId"], JsonValue("g-root")) << "the deleted grandparent is named";
    EXPECT_EQ(conflict("r-deep")["localItem"], JsonValue(*sync().localItem("r-deep")));
    EXPECT_NE(record(QStringLiteral("r-deep")), nullptr) << "the held record stays on this device";
    EXPECT_EQ(pass(), QStringLiteral("2 conflicts need attention"));

    // An unsent upload moves into the conflict, and is the local content when the item is gone.
    const JsonObject pending{{"id", "r-sent"},
                             {"signed", JsonObject{{"signed", "token"}}},
                             {"item", JsonObject{{"kind", "record"}, {"value", VaultRecord("r-sent", "Sent").toJson()}}},
                             {"hash", "print"}};
    sync().state()->insert("pending", pending);
    run(sync().holdDeletedParentConflict("r-sent", "g-root", std::nullopt));
    EXPECT_EQ(conflict("r-sent")["pending"], JsonValue(pending));
    EXPECT_EQ(conflict("r-sent")["localItem"], pending.value("item"));
    EXPECT_FALSE(sync().state()->contains("pending"));

    // A save that fails puts back, in memory, the conflict the id had and the upload.
    const JsonValue earlier = conflict("r-deep");
    sync().state()->insert("pending", JsonObject{{"id", "r-deep"}, {"item", earlier["localItem"]}});
    const QString origin = store->personalHosting.url;
    whileNative["seal"] = [this] { store->personalHosting.url = QStringLiteral("https://elsewhere.example"); };
    EXPECT_EQ(failureOf(sync().holdDeletedParentConflict("r-deep", "g-other", std::nullopt)),
              QStringLiteral("Personal server changed during synchronization"));
    store->personalHosting.url = origin;
    EXPECT_EQ(conflict("r-deep"), earlier);
    EXPECT_EQ(sync().state()->value("pending")["id"], JsonValue("r-deep"));
    sync().state()->remove("pending");

    // An item deleted here needs no hold: the hold and the upload are dropped.
    store->personalDeletions.insert("r-sent");
    sync().state()->insert("pending", pending);
    run(sync().holdDeletedParentConflict("r-sent", "g-root", std::nullopt));
    EXPECT_TRUE(conflict("r-sent").isNull());
    EXPECT_FALSE(sync().state()->contains("pending"));
}

TEST_F(ConflictsTest, RecoveringMovesTheHeldItemToTheTopUnderANewIdAndDiscardingDropsIt)
{
    deletedOnServer(QStringLiteral("g-root"));
    addGroup(QStringLiteral("g-child"), QStringLiteral("g-root"));
    addRecord(QStringLiteral("r-deep"), QStringLiteral("Mail"), QStringLiteral("g-child"));
    ASSERT_EQ(pass(), QStringLiteral("2 conflicts need attention"));

    // Refusals, each leaving everything as it was.
    store->personalDeletions.insert("r-deep");
    const struct {
        const char* name;
        std::function<QCoro::Task<>()> action;
        QString message;
    } refusals[] = {
        {"recover without a hold", [&] { return sync().recoverDeletedParentConflict("g-root"); }, kNotHeld},
        {"discard without a hold", [&] { return sync().discardDeletedParentConflict("r-none"); }, kNotHeld},
        {"recover an item deleted here", [&] { return sync().recoverDeletedParentConflict("r-deep"); },
         "This item was deleted on this device. Discard the conflict instead of recovering it."},
        {"discard a group that holds items", [&] { return sync().discardDeletedParentConflict("g-child"); },
         "Move or remove the items inside this group before discarding it"},
        {"resolve a held item as a revision conflict", [&] { return sync().resolve("g-child", true); },
         "This item does not have a revision conflict"},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        const QString before = snapshot();
        EXPECT_EQ(failureOf(refusal.action()), refusal.message);
        EXPECT_EQ(snapshot(), before);
    }
    store->personalDeletions.erase("r-deep");

    // The group comes back at the top under a new id, its record moving along; the closing pass
    // uploads it as a new item. The record keeps its own hold until it is decided.
    const int passes = sync().passesStarted();
    run(sync().recoverDeletedParentConflict("g-child"));
    EXPECT_EQ(sync().passesStarted(), passes + 1);
    EXPECT_EQ(group(QStringLiteral("g-child")), nullptr);
    const QString recovered = *record(QStringLiteral("r-deep"))->group;
    ASSERT_NE(group(recovered), nullptr);
    EXPECT_FALSE(group(recovered)->parent.has_value());
    EXPECT_EQ(group(recovered)->name, QStringLiteral("Group g-child"));
    EXPECT_EQ(server->inspect().revisions(recovered).size(), 1u);
    EXPECT_EQ(sync().conflicts().keys(), QStringList({"r-deep"}));
    EXPECT_EQ(sync().status(), QStringLiteral("1 conflict needs attention"));

    // The server never had the record: discarding removes it and leaves no deletion mark.
    run(sync().discardDeletedParentConflict("r-deep"));
    EXPECT_EQ(record(QStringLiteral("r-deep")), nullptr);
    EXPECT_EQ(store->personalDeletions.count("r-deep"), 0u);
    EXPECT_TRUE(server->inspect().revisions(QStringLiteral("r-deep")).empty());
    EXPECT_EQ(sync().status(), QStringLiteral("Up to date"));
}

TEST_F(ConflictsTest, AHeldItemIsRecoveredFromItsSavedUploadAndOneTheServerStoredIsDeletedThereWhenDiscarded)
{
    addGroup(QStringLiteral("g-trip"));
    addRecord(QStringLiteral("r-hotel"), QStringLiteral("Hotel"), QStringLiteral("g-trip"));
    ASSERT_EQ(pass(), QStringLiteral("Up to date"));

    // One record the server holds a copy of, one it never had but whose upload was signed.
    run(sync().holdDeletedParentConflict("r-hotel", "g-trip", sync().localItem("r-hotel")));
    addRecord(QStringLiteral("r-train"), QStringLiteral("Train"), QStringLiteral("g-trip"));
    sync().state()->insert("pending", JsonObject{{"id", "r-train"}, {"item", *sync().localItem("r-train")}});
    run(sync().holdDeletedParentConflict("r-train", "g-trip", std::nullopt));

    // The local copy gone and no local content kept: the saved upload is what is recovered.
    store->records.removeIf([](const VaultRecord& r) { return r.id == QLatin1String("r-train"); });
    JsonObject conflicts = sync().state()->value("conflicts").toObject();
    JsonObject held = conflicts.value("r-train").toObject();
    held.insert("localItem", JsonValue());
    conflicts.insert("r-train", held);
    sync().state()->insert("conflicts", conflicts);
    run(sync().recoverDeletedParentConflict("r-train"));
    EXPECT_EQ(record(QStringLiteral("r-train")), nullptr);
    ASSERT_EQ(store->records.size(), 2);
    EXPECT_EQ(store->records.last().title, QStringLiteral("Train"));
    EXPECT_FALSE(store->records.last().group.has_value());
    EXPECT_EQ(server->inspect().revisions(store->records.last().id).size(), 1u);

    // Discarding a copy the server stored marks it deleted; the closing pass deletes it there.
    run(sync().discardDeletedParentConflict("r-hotel"));
    EXPECT_EQ(record(QStringLiteral("r-hotel")), nullptr);
    const std::vector<JsonObject> revisions = server->inspect().revisions(QStringLiteral("r-hotel"));
    ASSERT_EQ(revisions.size(), 2u);
    EXPECT_EQ(revisions.back().value("deleted"), JsonValue(true));
    EXPECT_EQ(sync().status(), QStringLiteral("Up to date"));

    // With no local content at all, recovery refuses and points at a backup.
    conflicts = sync().state()->value("conflicts").toObject();
    conflicts.insert("r-lost", JsonObject{{"reason", "parent_deleted"}, {"parentId", "g-trip"}, {"localItem", JsonValue()},
                                          {"resource", JsonValue()}});
    sync().state()->insert("conflicts", conflicts);
    EXPECT_EQ(failureOf(sync().recoverDeletedParentConflict("r-lost")),
              QStringLiteral("The original encrypted upload is preserved. Restore a local backup containing this item before "
                             "recovering it."));
}

TEST_F(ConflictsTest, ADeletedGroupInConflictIsSettledOnlyOnceEmptyAndEitherWayLeavesNoDeletedIdToUpload)
{
    deletedOnServer(QStringLiteral("g-take"));
    deletedOnServer(QStringLiteral("g-keep"));
    // Both groups were changed here meanwhile.
    for (const QString& id : {QStringLiteral("g-take"), QStringLiteral("g-keep")}) {
        addGroup(id).name = QStringLiteral("Renamed ") + id;
        serverDeletedWhileChangedHere(id);
    }
    addRecord(QStringLiteral("r-inside"), QStringLiteral("Inside"), QStringLiteral("g-take"));
    for (const bool takeServer : {true, false}) {
        const QString before = snapshot();
        EXPECT_EQ(failureOf(sync().resolve("g-take", takeServer)),
                  QStringLiteral("Move or remove local children before resolving a deleted group"));
        EXPECT_EQ(snapshot(), before);
    }
    store->records.removeIf([](const VaultRecord& r) { return r.id == QLatin1String("r-inside"); });

    // The server's version of a deleted group removes it here; nothing is uploaded.
    const int posts = postedIds().size();
    run(sync().resolve("g-take", true));
    EXPECT_EQ(group(QStringLiteral("g-take")), nullptr);
    EXPECT_EQ(sync().state()->value("items")["g-take"]["hash"], JsonValue());
    EXPECT_EQ(postedIds().size(), posts);
    EXPECT_EQ(sync().status(), QStringLiteral("1 conflict needs attention"));

    // Keeping it gives it a new id, uploaded as a new group; the deleted id is never written again.
    run(sync().resolve("g-keep", false));
    EXPECT_EQ(group(QStringLiteral("g-keep")), nullptr);
    ASSERT_EQ(store->groups.size(), 1);
    const VaultGroup kept = store->groups.first();
    EXPECT_EQ(kept.name, QStringLiteral("Renamed g-keep"));
    EXPECT_EQ(server->inspect().revisions(kept.id).size(), 1u);
    EXPECT_EQ(server->inspect().revisions(QStringLiteral("g-keep")).size(), 2u);
    EXPECT_EQ(sync().status(), QStringLiteral("Up to date"));
    EXPECT_EQ(pass(), QStringLiteral("Up to date"));
}

// An id the server holds as deleted is never written again: an item that turns up here under it
// (restored from elsewhere, say) stops the pass before any upload, and the deletion stands.
TEST_F(ConflictsTest, AnItemUnderAnIdDeletedOnTheServerIsNotUploaded)
{
    deletedOnServer(QStringLiteral("g-gone"));
    addGroup(QStringLiteral("g-gone")).name = QStringLiteral("Back again");
    const int posts = postedIds().size();
    EXPECT_EQ(pass(), kStopped + QStringLiteral("A deleted record must be copied to a new ID before upload"));
    EXPECT_EQ(postedIds().size(), posts);
    EXPECT_EQ(server->inspect().revisions(QStringLiteral("g-gone")).size(), 2u);
    EXPECT_EQ(server->inspect().revisions(QStringLiteral("g-gone")).back().value("deleted"), JsonValue(true));
}

TEST_F(ConflictsTest, AnItemBelowMoreThanSixtyThreeGroupsIsRefusedAsACycle)
{
    addGroup(QStringLiteral("g-0"));
    for (int level = 1; level <= 64; ++level)
        addGroup(QStringLiteral("g-%1").arg(level), QStringLiteral("g-%1").arg(level - 1));
    addRecord(QStringLiteral("r-deep"), QStringLiteral("Deep"), QStringLiteral("g-64"));
    try {
        sync().deletedParentOf(*sync().localItem("r-deep"));
        ADD_FAILURE() << "a walk of 64 ancestors was accepted";
    } catch (const StateError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Group hierarchy contains a cycle"));
    }
    // 63 ancestors are walked.
    EXPECT_FALSE(sync().deletedParentOf(*sync().localItem("g-63")).has_value());
}

}  // namespace
}  // namespace quorvane::test
