// "tree_seal" and "tree_open" of one identity through zr_call: the seal cases (new item, a new
// revision within an epoch, rotation), what opens, and a table of tampered inputs that must each
// be refused with its own sentence.

#include "security/crypto/text_forms.h"
#include "tests/security/security_library.h"
#include "tests/security_remote/tree_requests.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace quorvane;
using namespace quorvane::test;

namespace {

// Drives a password-protected identity through sealing, opening and rotating a small tree of
// items, and compares the answers with exact texts. The fixture first creates the identity, then
// seals a root, a group under it and an item under that group, and the tests build further
// requests from those envelopes. A TreeItem pairs the current envelope, whose data is opened, with
// the envelope of its key epoch, whose wraps lead to the key. Keys are reached from the top down:
// an owner wrap yields the first key of a chain, and each parent wrap below it yields the next.
// Negative tests therefore alter a copy of one envelope, or the ancestor list, and check which
// sentence comes back.
const QString kAltered = QStringLiteral("SECURITY: An encrypted key of this item was altered.");
// Expected when no wrap leads to a key the identity holds, which also happens without tampering,
// as when a parent has rotated. A wrap that names the right parent and key but fails to unwrap
// gives kAltered instead.
const QString kNoKey = QStringLiteral("This identity holds no key for this item.");
const QString kUndecryptable = QStringLiteral("SECURITY: This item could not be decrypted with its authenticated key.");
const QString kHierarchy = QStringLiteral("The item's encrypted group hierarchy is not valid.");

// The object is taken by value, so the caller's envelope or request stays as it was. An existing
// key gets the new value and an absent one is added; the tests use it both ways, with "version"
// and with "note".
JsonObject with(JsonObject object, const QString& key, JsonValue value)
{
    object.insert(key, std::move(value));
    return object;
}

// The envelope with one text at a path of keys replaced.
JsonObject edited(const JsonObject& envelope, std::initializer_list<const char*> path, const JsonValue& value)
{
    std::vector<QString> keys;
    for (const char* key : path)
        keys.push_back(QString::fromLatin1(key));
    // The lambda calls itself, so it needs a named std::function type; an auto variable could not
    // be used in its own initializer. The path must hold at least one key, because an empty one
    // would never meet the end condition below.
    const std::function<JsonObject(const JsonObject&, std::size_t)> edit = [&](const JsonObject& object, std::size_t depth) {
        // For the path wraps, parent, id, depths 0 and 1 rebuild the outer objects around the
        // result of the next depth, and depth 2 is the last key (2 + 1 == 3) and takes the new
        // value. Members beside the path are kept.
        if (depth + 1 == keys.size())
            return with(object, keys[depth], value);
        return with(object, keys[depth], edit(object.value(keys[depth]).toObject(), depth + 1));
    };
    return edit(envelope, 0);
}

// A base64url text with one bit of its first byte flipped (the text stays canonical).
QString flipped(const QString& text)
{
    // The text must decode and hold at least one byte, as neither is checked here. The length does
    // not change, so the result still passes the format checks and the refusal has to come from
    // the cryptographic check.
    QByteArray bytes = *crypto::decodeBase64Url(text);
    bytes[0] = char(bytes[0] ^ 1);
    return crypto::base64Url(bytes);
}

// Reads a text by the same kind of path that edited() writes, so that a case can derive its
// tampered value from the real one.
QString at(const JsonObject& envelope, std::initializer_list<const char*> path)
{
    JsonValue value = envelope;
    for (const char* key : path)
        value = value[QString::fromLatin1(key)];
    return value.textOr();
}

// GoogleTest builds a new fixture object for each test, so the identity and the three items are
// made afresh each time and a test may lock the library or rotate items without regard to the
// others.
class TreeOperations : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This has to come first, because the seals below need the identity's keys. No separate
        // unlock follows: the identity is usable straight after its creation.
        library.ok(JsonObject{{QStringLiteral("op"), QStringLiteral("create")}, {QStringLiteral("password"), QStringLiteral("correct horse")}});
        // The items are sealed from the top down, since each request carries the finished
        // envelopes of its ancestors. The root has none and is the only one of the three held
        // directly by its creator.
        root = sealNew(QStringLiteral("root0000"), {}, QStringLiteral("{\"kind\":\"group\"}"));
        group = sealNew(QStringLiteral("group000"), {&root}, QStringLiteral("{\"kind\":\"group\"}"));
        item = sealNew(QStringLiteral("item0000"), {&root, &group}, QStringLiteral("{\"title\":\"Router\"}"));
    }

    // A new item; its creation envelope is its epoch envelope.
    TreeItem sealNew(const QString& id, std::initializer_list<const TreeItem*> ancestors, const QString& plaintext)
    {
        const JsonObject envelope = library.ok(sealNewRequest(id, ancestorList(ancestors), plaintext));
        return TreeItem{id, envelope, envelope};
    }

    // The ancestors run from the top of the chain to the direct parent and do not include the
    // target itself. An item with an owner wrap of its own opens with an empty list.
    QString open(const TreeItem& target, const JsonArray& ancestors)
    {
        return library.ok(openRequest(target, ancestors)).value(QStringLiteral("plaintext")).textOr();
    }

    SecurityLibrary library;
    // These three form one chain, root over group over item. After SetUp the tests treat them as
    // fixed and put changed envelopes into new TreeItem values.
    TreeItem root;
    TreeItem group;
    TreeItem item;
};

TEST_F(TreeOperations, RootChildAndRestrictedGroupOpenToWhatWasSealed)
{
    EXPECT_EQ(open(root, {}), QStringLiteral("{\"kind\":\"group\"}"));
    // The item has no owner wrap, so this succeeds by way of the whole chain: the root's owner
    // wrap, then the group's parent wrap, then the item's own.
    EXPECT_EQ(open(item, ancestorList({&root, &group})), QStringLiteral("{\"title\":\"Router\"}"));

    // A root carries only an owner wrap for its creator, a child only its parent wrap.
    EXPECT_EQ(root.envelope.value(QStringLiteral("wraps")).toObject().keys(), QList<QString>{QStringLiteral("owner")});
    EXPECT_EQ(item.envelope.value(QStringLiteral("wraps")).toObject().keys(), QList<QString>{QStringLiteral("parent")});
    // A parent wrap names its parent by id and also by the key it was made under. The second name
    // is what tells a parent before its rotation from the same parent after it.
    EXPECT_EQ(at(item.envelope, {"wraps", "parent", "id"}), group.id);
    EXPECT_EQ(at(item.envelope, {"wraps", "parent", "keyId"}), at(group.envelope, {"keyId"}));

    // A restricted group starts its own chain: no ancestors, so its creator holds it directly.
    const TreeItem restricted = sealNew(QStringLiteral("restrict"), {}, QStringLiteral("{\"restricted\":true}"));
    // The chain of this item begins at the restricted group and leaves out the fixture's root: the
    // top of a chain may be any item whose owner wrap the identity can open.
    const TreeItem inside = sealNew(QStringLiteral("inside00"), {&restricted}, QStringLiteral("{\"title\":\"Vault\"}"));
    EXPECT_EQ(open(inside, ancestorList({&restricted})), QStringLiteral("{\"title\":\"Vault\"}"));

    // Every envelope is a version 2 object the client's decoder reads (depth 24).
    for (const TreeItem* sealed : std::initializer_list<const TreeItem*>{&root, &group, &item, &restricted, &inside}) {
        // The envelope goes through its encoded text and back, so the version is checked on what a
        // reader of that text would get and not on the object in memory.
        const JsonValue decoded = strictJsonDecode(jsonEncode(sealed->envelope), 24);
        EXPECT_EQ(decoded[QStringLiteral("version")], JsonValue(2));
        // A key id of 16 bytes is 128 bits, which takes 22 base64url characters of 6 bits each
        // without padding.
        EXPECT_EQ(at(sealed->envelope, {"keyId"}).size(), 22);
    }
}

TEST_F(TreeOperations, ANewRevisionCopiesTheEpochWrapsAndOpensUnderTheEpoch)
{
    const JsonObject revision = library.ok(sealAgainRequest(item, ancestorList({&root, &group}), QStringLiteral("{\"title\":\"Modem\"}")));
    EXPECT_EQ(revision.keys(), item.epochEnvelope.keys());
    EXPECT_EQ(revision.value(QStringLiteral("keyId")), item.epochEnvelope.value(QStringLiteral("keyId")));
    // The wraps are compared as encoded text, so wrapping the same key again under a new nonce
    // would fail here. A revision has to carry the wraps over unchanged.
    EXPECT_EQ(jsonEncode(revision.value(QStringLiteral("wraps"))), jsonEncode(item.epochEnvelope.value(QStringLiteral("wraps"))));
    EXPECT_NE(revision.value(QStringLiteral("data")), item.epochEnvelope.value(QStringLiteral("data")));

    // The revision becomes the current envelope while the creation envelope stays the epoch
    // envelope, so from here on the two halves of the item differ in their data.
    const TreeItem written{item.id, revision, item.epochEnvelope};
    EXPECT_EQ(open(written, ancestorList({&root, &group})), QStringLiteral("{\"title\":\"Modem\"}"));
    // A third revision, from the second, keeps the same wraps again.
    const JsonObject third = library.ok(sealAgainRequest(written, ancestorList({&root, &group}), QStringLiteral("{}")));
    EXPECT_EQ(jsonEncode(third.value(QStringLiteral("wraps"))), jsonEncode(item.epochEnvelope.value(QStringLiteral("wraps"))));
}

TEST_F(TreeOperations, RotationMakesANewKeyAndChildrenFollowTheirParentsEpoch)
{
    // The root rotates: a new key, still held by its custodian through an owner wrap.
    const JsonObject rotatedRoot = library.ok(rotateRequest(root, {}, QStringLiteral("{\"kind\":\"group\",\"v\":2}")));
    EXPECT_NE(rotatedRoot.value(QStringLiteral("keyId")), root.envelope.value(QStringLiteral("keyId")));
    EXPECT_EQ(rotatedRoot.value(QStringLiteral("wraps")).toObject().keys(), QList<QString>{QStringLiteral("owner")});
    // A rotation begins a new epoch, so its envelope serves as both the current and the epoch
    // envelope.
    const TreeItem newRoot{root.id, rotatedRoot, rotatedRoot};
    EXPECT_EQ(open(newRoot, {}), QStringLiteral("{\"kind\":\"group\",\"v\":2}"));

    // Its child was wrapped under the old root key: against the new root there is no path, and
    // with the root as it stood at the child's epoch the child still opens.
    EXPECT_EQ(library.error(openRequest(item, ancestorList({&newRoot, &group}))), kNoKey);
    EXPECT_EQ(open(item, ancestorList({&root, &group})), QStringLiteral("{\"title\":\"Router\"}"));

    // The group rotates under the new root: only a parent wrap, under the root's new key.
    const JsonObject rotatedGroup = library.ok(rotateRequest(group, ancestorList({&newRoot}), QStringLiteral("{\"kind\":\"group\"}")));
    EXPECT_EQ(rotatedGroup.value(QStringLiteral("wraps")).toObject().keys(), QList<QString>{QStringLiteral("parent")});
    EXPECT_EQ(at(rotatedGroup, {"wraps", "parent", "keyId"}), at(rotatedRoot, {"keyId"}));
    const TreeItem newGroup{group.id, rotatedGroup, rotatedGroup};
    // The item comes after the group because its new parent wrap is made under the group's new
    // key. Rotating it earlier would tie it to a key id that newGroup does not carry.
    const JsonObject rotatedItem = library.ok(rotateRequest(item, ancestorList({&newRoot, &newGroup}), QStringLiteral("{\"title\":\"R2\"}")));
    const TreeItem newItem{item.id, rotatedItem, rotatedItem};
    EXPECT_EQ(open(newItem, ancestorList({&newRoot, &newGroup})), QStringLiteral("{\"title\":\"R2\"}"));

    // Without a held parent key and without custody of its own, a rotation has nowhere to put the key.
    const TreeItem foreignRoot{root.id, edited(root.envelope, {"wraps", "owner", "identityId"}, QStringLiteral("someone-else")),
                               root.envelope};
    EXPECT_EQ(library.error(rotateRequest(group, ancestorList({&foreignRoot}), QStringLiteral("{}"))),
              QStringLiteral("The parent group's key is not available to this identity."));
    // The inputs are the same as above except for the last argument, which makes the request a
    // custody transfer and so leads to a different refusal.
    EXPECT_EQ(library.error(rotateRequest(group, ancestorList({&foreignRoot}), QStringLiteral("{}"), nullptr, true)),
              QStringLiteral("A custody transfer needs shared access to this item."));
}

TEST_F(TreeOperations, SealRequestsThatNameNoUsableKeyAreRefused)
{
    // As in the rotation test, the only wrap of this root names someone else, so a new child has
    // no parent key to be wrapped under.
    const TreeItem foreignRoot{root.id, edited(root.envelope, {"wraps", "owner", "identityId"}, QStringLiteral("someone-else")),
                               root.envelope};
    EXPECT_EQ(library.error(sealNewRequest(QStringLiteral("new00000"), ancestorList({&foreignRoot}), QStringLiteral("{}"))),
              QStringLiteral("The parent group's key is not available to this identity."));
    // The two envelopes belong together. A request with an epoch envelope but no current one is
    // refused here, and the reverse, a current envelope whose epoch envelope is null, in the next
    // check.
    EXPECT_EQ(library.error(with(sealNewRequest(QStringLiteral("new00000"), {}, QStringLiteral("{}")), QStringLiteral("epochEnvelope"),
                                 item.epochEnvelope)),
              QStringLiteral("The item's current key envelope is missing."));
    EXPECT_EQ(library.error(with(sealAgainRequest(item, ancestorList({&root, &group}), QStringLiteral("{}")),
                                 QStringLiteral("epochEnvelope"), nullptr)),
              QStringLiteral("The item's key epoch is not authenticated."));
    // This id has the same eight characters in length as the accepted ones, so the slash is what
    // makes it invalid.
    EXPECT_EQ(library.error(sealNewRequest(QStringLiteral("new/0000"), {}, QStringLiteral("{}"))),
              QStringLiteral("The request field \"id\" is not a valid id."));
    EXPECT_EQ(library.error(with(sealNewRequest(QStringLiteral("new00000"), {}, QStringLiteral("{}")), QStringLiteral("scope"),
                                 QStringLiteral("http://server.example/a1"))),
              QStringLiteral("The workspace key is not valid."));
    // The appended path segment makes the scope itself invalid. The tamper table appends a plain
    // "0" instead, which passes as a scope and is refused later, when the wrap does not
    // authenticate under it.
    EXPECT_EQ(library.error(with(sealNewRequest(QStringLiteral("new00000"), {}, QStringLiteral("{}")), QStringLiteral("scope"),
                                 kTreeScope + QStringLiteral("/b2"))),
              QStringLiteral("The workspace key is not valid."));
    // Locked, nothing opens or seals.
    library.lock();
    EXPECT_EQ(library.error(openRequest(item, ancestorList({&root, &group}))), QStringLiteral("The identity is locked. Unlock it first."));
}

TEST_F(TreeOperations, TamperedInputsAreEachRefusedWithTheirSentence)
{
    // A second revision, so that the current envelope and the epoch envelope differ.
    const TreeItem written{item.id,
                           library.ok(sealAgainRequest(item, ancestorList({&root, &group}), QStringLiteral("{\"title\":\"v2\"}"))),
                           item.epochEnvelope};
    // This item has the same parent as the one under test, so swapping their envelopes or data
    // shows that these are bound to the item and not merely to the group.
    const TreeItem other = sealNew(QStringLiteral("other000"), {&root, &group}, QStringLiteral("{}"));
    // It stands beside the group under the root, with a key of its own. Its envelope is well
    // formed, and its id is a real one that is not the item's parent.
    const TreeItem sibling = sealNew(QStringLiteral("sibling0"), {&root}, QStringLiteral("{}"));
    // The two helpers each replace one half of an item and keep the other. Changes to wraps go
    // into the epoch envelope, from which the key is obtained, and changes to the data into the
    // current one.
    const auto withEnvelope = [&](const TreeItem& base, const JsonObject& envelope) { return TreeItem{base.id, envelope, base.epochEnvelope}; };
    const auto withEpoch = [&](const JsonObject& epochEnvelope) { return TreeItem{written.id, written.envelope, epochEnvelope}; };
    // The top comes first and the direct parent second. The order counts: the same two groups the
    // other way round are refused with kNoKey.
    const auto chain = [&](const TreeItem& top, const TreeItem& middle) { return ancestorList({&top, &middle}); };
    // The same number of members, one of them under a name the format does not know.
    const auto renamed = [](JsonObject envelope, const char* key) {
        // The value is read before its key is removed, so that it survives under the new name.
        // Since the member count does not change, a check that only counted members would let the
        // result through.
        const JsonValue value = envelope.value(QString::fromLatin1(key));
        envelope.remove(QString::fromLatin1(key));
        return with(envelope, QStringLiteral("note"), value);
    };
    // Fifteen bytes encode to 20 clean base64url characters, so the text is canonical and only its
    // length is wrong.
    const QString shortKeyId = crypto::base64Url(QByteArray(15, '\x01'));
    const QString malformed = QStringLiteral("The item's key envelope is not in a known format.");

    // The ids g0 to g63 are all different. A repeated ancestor gets the same sentence, so a
    // duplicate here would hide whether the number of ancestors was what got refused.
    JsonArray sixtyFour;
    for (int i = 0; i < 64; ++i)
        sixtyFour.append(JsonObject{{QStringLiteral("id"), QStringLiteral("g%1").arg(i)}, {QStringLiteral("envelope"), group.envelope}});

    struct Case {
        const char* name;
        JsonObject request;
        QString error;
    };
    // The untouched chain, used by the cases that tamper with something else and again after the
    // table.
    const JsonArray good = chain(root, group);
    // The expected sentence shows how far a request got: format and hierarchy faults have their
    // own, an altered wrap gives kAltered, and data that fails under a key already obtained gives
    // kUndecryptable. Changing the key id in the current envelope alone makes the two envelopes
    // disagree. Changing it in both makes them agree again, and the wrap then fails because it is
    // bound to the key id. A new case should alter one thing, so that a single sentence can be
    // expected.
    const Case cases[] = {
        {"item's parent wrap",
         openRequest(withEpoch(edited(written.epochEnvelope, {"wraps", "parent", "ciphertext"},
                                      flipped(at(written.epochEnvelope, {"wraps", "parent", "ciphertext"})))),
                     good),
         kAltered},
        {"item's parent wrap nonce",
         openRequest(withEpoch(edited(written.epochEnvelope, {"wraps", "parent", "nonce"},
                                      flipped(at(written.epochEnvelope, {"wraps", "parent", "nonce"})))),
                     good),
         kAltered},
        {"group's parent wrap",
         openRequest(written, chain(root, withEnvelope(group, edited(group.envelope, {"wraps", "parent", "ciphertext"},
                                                                      flipped(at(group.envelope, {"wraps", "parent", "ciphertext"})))))),
         kAltered},
        {"root's owner wrap",
         openRequest(written, chain(withEnvelope(root, edited(root.envelope, {"wraps", "owner", "ciphertext"},
                                                              flipped(at(root.envelope, {"wraps", "owner", "ciphertext"})))),
                                    group)),
         kAltered},
        {"data", openRequest(withEnvelope(written, edited(written.envelope, {"data", "ciphertext"}, flipped(at(written.envelope, {"data", "ciphertext"})))), good),
         kUndecryptable},
        {"data from another item", openRequest(withEnvelope(written, with(written.envelope, QStringLiteral("data"), other.envelope.value(QStringLiteral("data")))), good),
         kUndecryptable},
        {"current envelope's key id",
         openRequest(withEnvelope(written, with(written.envelope, QStringLiteral("keyId"), at(other.envelope, {"keyId"}))), good),
         QStringLiteral("SECURITY: The item's key envelope does not match its authenticated key epoch.")},
        {"key id of both envelopes",
         openRequest(TreeItem{written.id, with(written.envelope, QStringLiteral("keyId"), at(other.envelope, {"keyId"})),
                              with(written.epochEnvelope, QStringLiteral("keyId"), at(other.envelope, {"keyId"}))},
                     good),
         kAltered},
        {"parent key id in the wrap",
         openRequest(withEpoch(edited(written.epochEnvelope, {"wraps", "parent", "keyId"}, at(root.envelope, {"keyId"}))), good), kNoKey},
        // A wrap under another parent is no path up, as the caller then looks for the parents at
        // the item's key epoch; it is not taken for an altered wrap.
        {"parent id in the wrap", openRequest(withEpoch(edited(written.epochEnvelope, {"wraps", "parent", "id"}, sibling.id)), good),
         kNoKey},
        {"another item's epoch envelope", openRequest(withEpoch(other.epochEnvelope), good),
         QStringLiteral("SECURITY: The item's key envelope does not match its authenticated key epoch.")},
        {"another item's envelopes under this id", openRequest(TreeItem{written.id, other.envelope, other.epochEnvelope}, good), kAltered},
        {"another scope", with(openRequest(written, good), QStringLiteral("scope"), kTreeScope + QStringLiteral("0")), kAltered},
        {"another item id", with(openRequest(written, good), QStringLiteral("id"), other.id), kAltered},
        {"ancestor swapped for a sibling group", openRequest(written, chain(root, withEnvelope(group, sibling.envelope))), kNoKey},
        {"ancestors reordered", openRequest(written, chain(group, root)), kNoKey},
        {"parent left out", openRequest(written, ancestorList({&root})), kNoKey},
        {"ancestors as an object", with(openRequest(written, good), QStringLiteral("ancestors"), JsonObject{}),
         QStringLiteral("The request field \"ancestors\" must be a list.")},
        {"64 ancestors", openRequest(written, sixtyFour), kHierarchy},
        {"an ancestor twice", openRequest(written, ancestorList({&root, &root, &group})), kHierarchy},
        {"the item among its ancestors", openRequest(written, ancestorList({&root, &group, &written})), kHierarchy},
        {"epoch envelope missing", with(openRequest(written, good), QStringLiteral("epochEnvelope"), nullptr),
         QStringLiteral("The item's key epoch is not authenticated.")},
        {"envelope of version 1", openRequest(withEnvelope(written, with(written.envelope, QStringLiteral("version"), 1)), good),
         QStringLiteral("Unsupported item envelope version.")},
        {"a third wrap", openRequest(withEpoch(edited(written.epochEnvelope, {"wraps", "extra"}, JsonObject{})), good),
         QStringLiteral("The item's key envelope is not in a known format.")},
        {"no wraps", openRequest(withEpoch(with(written.epochEnvelope, QStringLiteral("wraps"), JsonObject{})), good),
         QStringLiteral("The item's key envelope is not in a known format.")},
        {"envelope with another member", openRequest(withEnvelope(written, with(written.envelope, QStringLiteral("note"), 1)), good),
         malformed},
        {"version under another name", openRequest(withEnvelope(written, renamed(written.envelope, "version")), good), malformed},
        {"wraps under another name", openRequest(withEpoch(renamed(written.epochEnvelope, "wraps")), good), malformed},
        {"data under another name", openRequest(withEnvelope(written, renamed(written.envelope, "data")), good), malformed},
        {"a wrap with another member", openRequest(withEpoch(edited(written.epochEnvelope, {"wraps", "parent", "note"}, 1)), good),
         malformed},
        {"key ids of 15 bytes",
         openRequest(TreeItem{written.id, with(written.envelope, QStringLiteral("keyId"), shortKeyId),
                              with(written.epochEnvelope, QStringLiteral("keyId"), shortKeyId)},
                     good),
         malformed},
        {"parent key id of 15 bytes", openRequest(withEpoch(edited(written.epochEnvelope, {"wraps", "parent", "keyId"}, shortKeyId)), good),
         malformed},
        {"root's owner named by an empty id",
         openRequest(written, chain(withEnvelope(root, edited(root.envelope, {"wraps", "owner", "identityId"}, QString())), group)),
         malformed},
        {"epoch envelope's data nonce as a number", openRequest(withEpoch(edited(written.epochEnvelope, {"data", "nonce"}, 7)), good),
         malformed},
        {"group's data ciphertext as a number",
         openRequest(written, chain(root, withEnvelope(group, edited(group.envelope, {"data", "ciphertext"}, 7)))), malformed},
        {"padded nonce", openRequest(withEnvelope(written, edited(written.envelope, {"data", "nonce"}, at(written.envelope, {"data", "nonce"}) + QStringLiteral("="))), good),
         QStringLiteral("The item's key envelope is not in a known format.")},
    };
    for (const Case& c : cases) {
        // The trace adds the case's name to a failure message, which otherwise would point at the
        // same line for each case. EXPECT_EQ lets the loop go on, so one run reports every case
        // that fails.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(library.error(c.request), c.error);
    }
    // The untouched inputs open.
    EXPECT_EQ(open(written, good), QStringLiteral("{\"title\":\"v2\"}"));
}

TEST_F(TreeOperations, SixtyThreeAncestorsAreTheDeepestChain)
{
    std::vector<TreeItem> groups{root};
    // The list starts with the root as its one entry, in the form a request expects: an id with
    // its envelope.
    JsonArray ancestors{JsonObject{{QStringLiteral("id"), root.id}, {QStringLiteral("envelope"), root.envelope}}};
    // Levels 1 to 62 add 62 groups to the root, which makes 63 ancestors.
    for (int level = 1; level < 63; ++level) {
        // The number is padded to three digits, so level 7 becomes level007 and the ids keep one
        // length.
        const QString id = QStringLiteral("level%1").arg(level, 3, 10, QLatin1Char('0'));
        // Each group is sealed under the list as it stands and appended afterwards. Appending it
        // first would put the item among its own ancestors, which is refused.
        const JsonObject envelope = library.ok(sealNewRequest(id, ancestors, QStringLiteral("{}")));
        ancestors.append(JsonObject{{QStringLiteral("id"), id}, {QStringLiteral("envelope"), envelope}});
    }
    // The check stops the test at once, since sealing under a list of another length would say
    // nothing about the limit.
    ASSERT_EQ(ancestors.size(), 63);
    // With 63 ancestors above it, this item is the 64th link of the chain. One ancestor more is
    // the case the tamper table expects to be refused.
    const JsonObject deepest = library.ok(sealNewRequest(QStringLiteral("deepest0"), ancestors, QStringLiteral("{\"deep\":true}")));
    EXPECT_EQ(open(TreeItem{QStringLiteral("deepest0"), deepest, deepest}, ancestors), QStringLiteral("{\"deep\":true}"));
}

}  // namespace
