// The item key tree and share formats of the crypto core with explicit keys: key schedule and
// key commitment vectors, the share binding's canonical text, offers, and the key memory that
// must never change what a chain resolves to.

#include "security/crypto/aead.h"
#include "security/crypto/encoding.h"
#include "security/crypto/key_schedule.h"
#include "security/crypto/shares.h"
#include "security/crypto/text_forms.h"
#include "security/crypto/trees.h"
#include "tests/security_crypto/seeded_keys.h"
#include "base/errors.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>

using namespace quorvane;
using namespace quorvane::crypto;
using fixtures::byteRun;

namespace {

// Both the example share binding and the key chain use this scope, so a share covers the chain
// unless a test changes the scope on purpose.
const QString kScope = QStringLiteral("https://server.example/a1b2c3d4e5f60718293a4b5c6d7e8f90");

// The length goes along with the pointer, so a zero byte inside the key does not cut it short.
SecretBytes secretOf(const QByteArray& bytes)
{
    return SecretBytes(reinterpret_cast<const unsigned char*>(bytes.constData()), static_cast<std::size_t>(bytes.size()));
}

// The cases compare messages and not error types. An exception that is not a QuorvaneError passes
// through and fails the test, while an action that throws nothing gives a marker text that can sit
// in the same table as the messages.
QString errorOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const QuorvaneError& error) {
        return error.message();
    }
    return QStringLiteral("<accepted>");
}

// Holds the required members and the optional expiresAt. The other optional members, teamId and
// teamRevision, are left out so that the hash test can add them. The recipient is a plain word
// here, and tests that need a real identity replace it.
JsonObject exampleBinding()
{
    return JsonObject{{QStringLiteral("scope"), kScope},
                      {QStringLiteral("grantId"), QStringLiteral("g-0001")},
                      {QStringLiteral("resourceId"), QStringLiteral("5d41402abc4b2a76b9719d911017c592")},
                      {QStringLiteral("senderId"), QStringLiteral("sender")},
                      {QStringLiteral("recipientId"), QStringLiteral("recipient")},
                      {QStringLiteral("epoch"), 3},
                      {QStringLiteral("rights"), JsonArray{QStringLiteral("read"), QStringLiteral("share"), QStringLiteral("write")}},
                      {QStringLiteral("expiresAt"), 1731536000}};
}

// The object is taken by value, so the caller's copy stays as it was and one base object can serve
// a whole table. A key that is already there gets the new value.
JsonObject with(JsonObject object, const QString& key, JsonValue value)
{
    object.insert(key, std::move(value));
    return object;
}

JsonObject without(JsonObject object, const QString& key)
{
    object.remove(key);
    return object;
}

// Vectors computed independently with libsodium 1.0.18 (and Python's hashlib.blake2b with key).
TEST(TreeFormats, KeyScheduleAndKeyIdVectors)
{
    // The three derivations below share this root and the same context and differ only in the key
    // id, so the vectors also show that each id leads to its own key.
    const SecretBytes vaultRoot = secretOf(byteRun(0x80));
    EXPECT_EQ(base64Url(deriveSubkey(vaultRoot, kDeviceSealKeyId, kRemoteKeyContext).toByteArray()),
              QStringLiteral("UTxNTg-Y4Toa_qN3eG08HwwABps7CnTcVp5lmddjF1o"));
    EXPECT_EQ(base64Url(deriveSubkey(vaultRoot, kTreeOwnerKeyId, kRemoteKeyContext).toByteArray()),
              QStringLiteral("RnY8z5T_y5OUsWJJui4L1UosD7Xpe9y6B-TzriFFZEM"));
    EXPECT_EQ(base64Url(deriveSubkey(vaultRoot, kShareAccessKeyId, kRemoteKeyContext).toByteArray()),
              QStringLiteral("k88BNPgiSy_N6hjB3cnyzg-fnB0UV7BXRygZwgyG1Ss"));
    // The id is 22 base64url symbols, which is 16 bytes. The offer and envelope tests below rely
    // on that size.
    EXPECT_EQ(treeKeyId(secretOf(byteRun(0x60))), QStringLiteral("CyNYFK4IjCjhk6tg-sxc-A"));
}

TEST(TreeFormats, BindingHashCoversEveryTermAndIgnoresMemberOrder)
{
    const JsonObject binding = exampleBinding();
    // The canonical text has its members in name order and no spaces, although exampleBinding
    // begins with scope. The hash must not depend on how the object was built.
    EXPECT_EQ(canonicalShareBinding(binding),
              QStringLiteral("{\"epoch\":3,\"expiresAt\":1731536000,\"grantId\":\"g-0001\",\"recipientId\":\"recipient\","
                             "\"resourceId\":\"5d41402abc4b2a76b9719d911017c592\",\"rights\":[\"read\",\"share\",\"write\"],"
                             "\"scope\":\"") + kScope + QStringLiteral("\",\"senderId\":\"sender\"}"));
    const QByteArray hash = parseShareBinding(binding).hash;
    EXPECT_EQ(hash.size(), 32);

    // Inserting the entries from last to first gives the same members in the opposite order, which
    // must lead to the same hash.
    JsonObject reversed;
    for (auto it = binding.entries().rbegin(); it != binding.entries().rend(); ++it)
        reversed.insert(it->first, it->second);
    EXPECT_EQ(parseShareBinding(reversed).hash, hash);

    struct Change {
        const char* name;
        JsonObject binding;
    };
    // Each of these is still a valid binding, so it must parse, but with another hash. The integer
    // 3 and the text "3" differ because the canonical text keeps the quotes. The order of the
    // rights counts as well: only object members are sorted, list items are not.
    const Change changes[] = {
        {"scope", with(binding, QStringLiteral("scope"), kScope + QStringLiteral("0"))},
        {"grantId", with(binding, QStringLiteral("grantId"), QStringLiteral("g-0002"))},
        {"resourceId", with(binding, QStringLiteral("resourceId"), QStringLiteral("other"))},
        {"senderId", with(binding, QStringLiteral("senderId"), QStringLiteral("someone"))},
        {"recipientId", with(binding, QStringLiteral("recipientId"), QStringLiteral("someone"))},
        {"epoch", with(binding, QStringLiteral("epoch"), 4)},
        {"epoch as text", with(binding, QStringLiteral("epoch"), QStringLiteral("3"))},
        {"rights", with(binding, QStringLiteral("rights"), JsonArray{QStringLiteral("read")})},
        {"rights in another order",
         with(binding, QStringLiteral("rights"), JsonArray{QStringLiteral("write"), QStringLiteral("read"), QStringLiteral("share")})},
        {"expiresAt", with(binding, QStringLiteral("expiresAt"), 1731536001)},
        {"expiresAt left out", without(binding, QStringLiteral("expiresAt"))},
        {"teamId added", with(binding, QStringLiteral("teamId"), QStringLiteral("t-1"))},
        {"teamRevision added", with(binding, QStringLiteral("teamRevision"), 7)},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        EXPECT_NE(parseShareBinding(change.binding).hash, hash);
    }

    const QString invalid = QStringLiteral("Invalid share binding.");
    // These must be refused outright rather than hashed. An expiry of null is not the same as one
    // left out, which the table above accepts, and an unknown member is an error instead of being
    // dropped silently from the hash.
    const Change refused[] = {
        {"grantId missing", without(binding, QStringLiteral("grantId"))},
        {"rights missing", without(binding, QStringLiteral("rights"))},
        {"unknown member", with(binding, QStringLiteral("note"), QStringLiteral("x"))},
        {"null expiry", with(binding, QStringLiteral("expiresAt"), nullptr)},
        {"real epoch", with(binding, QStringLiteral("epoch"), 3.5)},
        {"scope as integer", with(binding, QStringLiteral("scope"), 1)},
        {"recipient as integer", with(binding, QStringLiteral("recipientId"), 1)},
        {"a right that is not text", with(binding, QStringLiteral("rights"), JsonArray{QStringLiteral("read"), 1})},
        {"rights as text", with(binding, QStringLiteral("rights"), QStringLiteral("read"))},
    };
    for (const Change& change : refused) {
        SCOPED_TRACE(change.name);
        EXPECT_EQ(errorOf([&] { parseShareBinding(change.binding); }), invalid);
    }
    // A binding that is not an object at all gets the same message as one with wrong members.
    EXPECT_EQ(errorOf([] { parseShareBinding(JsonArray{}); }), invalid);
}

TEST(TreeFormats, OfferOpensOnlyForItsRecipientAndTerms)
{
    // SeededIdentity keeps only the public half of its sharing key. These bytes are the secret it
    // was derived from at offset 0, so they must stay in step with the fixture.
    const QByteArray sharingSecret = byteRun(0x20);
    const fixtures::SeededIdentity recipient;
    const fixtures::SeededIdentity other(1);
    // The terms must name the real identity id, since opening compares them with the identity that
    // opens the offer.
    JsonObject terms = with(exampleBinding(), QStringLiteral("recipientId"), recipient.identity.identityId);
    const ShareBinding binding = parseShareBinding(terms);
    const SecretBytes itemKey = SecretBytes::random(kTreeKeyBytes);

    const JsonObject offer = makeKeyOffer(binding, recipient.identity, itemKey);
    EXPECT_EQ(offer.keys(), (QList<QString>{QStringLiteral("version"), QStringLiteral("recipientId"),
                                            QStringLiteral("sharingKey"), QStringLiteral("sealed")}));
    // The sealed text holds the 32-byte binding hash, the 16-byte key id and the 32-byte item key,
    // 80 bytes in all, plus 48 bytes that a libsodium sealed box adds: 128.
    EXPECT_EQ(decodeBase64Url(offer.value(QStringLiteral("sealed")).textOr())->size(), 128);
    const SecretBytes opened =
        openKeyOffer(offer, binding, recipient.identity.identityId, recipient.identity.sharingKey, secretOf(sharingSecret));
    EXPECT_TRUE(opened.equals(itemKey));

    const QString mismatch = QStringLiteral("SECURITY: The share's terms do not match the offered key.");
    // The recipient and its key are right and the box opens, but the hash sealed inside belongs to
    // epoch 3 and not to epoch 4. This ties the key to the exact terms it was offered under.
    const ShareBinding changed = parseShareBinding(with(terms, QStringLiteral("epoch"), 4));
    EXPECT_EQ(errorOf([&] {
                  openKeyOffer(offer, changed, recipient.identity.identityId, recipient.identity.sharingKey,
                               secretOf(sharingSecret));
              }),
              mismatch);
    // Sealed to another key: the recipient's secret does not open it.
    JsonObject forOther = makeKeyOffer(binding, other.identity, itemKey);
    // Relabelling the offer with the recipient's id and sharing key gets it past the comparison of
    // names, so the failure comes from the box, which was sealed to the other public key.
    forOther.insert(QStringLiteral("recipientId"), recipient.identity.identityId);
    forOther.insert(QStringLiteral("sharingKey"), recipient.identity.sharingKeyText());
    EXPECT_EQ(errorOf([&] {
                  openKeyOffer(forOther, binding, recipient.identity.identityId, recipient.identity.sharingKey,
                               secretOf(sharingSecret));
              }),
              mismatch);
    // Here id, public key and secret all belong together, as 0x21 is the start of the sharing
    // secret at offset 1. The refusal therefore rests on the offer and its terms naming someone
    // else.
    EXPECT_EQ(errorOf([&] {
                  openKeyOffer(offer, binding, other.identity.identityId, other.identity.sharingKey, secretOf(byteRun(0x21)));
              }),
              QStringLiteral("This share was offered to another identity."));
    EXPECT_EQ(errorOf([&] {
                  openKeyOffer(with(offer, QStringLiteral("version"), 2), binding, recipient.identity.identityId,
                               recipient.identity.sharingKey, secretOf(sharingSecret));
              }),
              QStringLiteral("The key offer is not in a known format."));

    // Sealed to the recipient, but naming someone else, or holding another key's id.
    const ShareBinding otherTerms = parseShareBinding(with(terms, QStringLiteral("recipientId"), other.identity.identityId));
    // Builds the sealed content by hand in the order hash, key id, key, but with the id of an
    // unrelated random key. makeKeyOffer cannot be used for this because it takes the id from the
    // key that it is given.
    const QByteArray plain = binding.hash + *decodeBase64Url(treeKeyId(SecretBytes::random(kTreeKeyBytes))) + itemKey.toByteArray();
    QByteArray otherKeyId(plain.size() + crypto_box_SEALBYTES, '\0');
    // Sealing needs only the recipient's public key, so anyone can make a box that opens
    // correctly. The id inside must therefore be checked against the key, and this case fails if
    // that check is dropped.
    crypto_box_seal(reinterpret_cast<unsigned char*>(otherKeyId.data()), reinterpret_cast<const unsigned char*>(plain.constData()),
                    plain.size(), reinterpret_cast<const unsigned char*>(recipient.identity.sharingKey.constData()));
    const QString otherIdentity = QStringLiteral("This share was offered to another identity.");
    struct Case {
        const char* name;
        JsonObject offer;
        // This is a reference, so the bindings used in the table must outlive it. Both are locals
        // declared before it.
        const ShareBinding& binding;
        QString error;
    };
    // The first three cases break one name each: in the terms, in the offer's recipient id and in
    // its sharing key. All three must agree with the opening identity. The last case has the right
    // names and fails on its content instead.
    const Case cases[] = {
        {"terms naming another recipient", makeKeyOffer(otherTerms, recipient.identity, itemKey), otherTerms, otherIdentity},
        {"offer naming another recipient", with(offer, QStringLiteral("recipientId"), other.identity.identityId), binding,
         otherIdentity},
        {"offer naming another sharing key", with(offer, QStringLiteral("sharingKey"), other.identity.sharingKeyText()),
         binding, otherIdentity},
        {"sealed with another key's id", with(offer, QStringLiteral("sealed"), base64Url(otherKeyId)), binding, mismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf([&] {
                      openKeyOffer(c.offer, c.binding, recipient.identity.identityId, recipient.identity.sharingKey,
                                   secretOf(sharingSecret));
                  }),
                  c.error);
    }

    // The sealed part is exactly one sealed box: a byte more or less, or a text that is not
    // base64url, is no offer (a byte more would otherwise open as the box before it).
    const QString sealedText = offer.value(QStringLiteral("sealed")).textOr();
    const QByteArray sealed = *decodeBase64Url(sealedText);
    // The first two texts are valid base64url for 129 and 127 bytes, so the length check has to
    // catch them. The third has the right bytes but a padding sign, which the decoder refuses.
    for (const QString& text : {base64Url(sealed + QByteArray(1, '\0')), base64Url(sealed.chopped(1)), sealedText + QStringLiteral("=")}) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(errorOf([&] {
                      openKeyOffer(with(offer, QStringLiteral("sealed"), text), binding, recipient.identity.identityId,
                                   recipient.identity.sharingKey, secretOf(sharingSecret));
                  }),
                  QStringLiteral("The key offer is not in a known format."));
    }
}

TEST(TreeFormats, SharedAccessOfAnotherShapeIsRefused)
{
    const JsonObject binding = exampleBinding();
    const SecretBytes itemKey = SecretBytes::random(kTreeKeyBytes);
    // The access key is a throwaway: parseTreeAccess receives no key, so these cases test the
    // shape of the access and not whether it can be opened.
    const JsonObject envelope =
        sealAcceptedEnvelope(SecretBytes::random(32), QStringLiteral("recipient"), parseShareBinding(binding), itemKey);
    const JsonObject access{{QStringLiteral("binding"), binding}, {QStringLiteral("envelope"), envelope}};
    // Both helpers start from the same valid access and put an edited envelope into a copy of it,
    // so each row differs from the accepted one in a single place.
    const auto withEnvelope = [&](const JsonObject& edited) { return JsonValue(with(access, QStringLiteral("envelope"), edited)); };
    const auto edited = [&](const char* key, JsonValue value) { return withEnvelope(with(envelope, QString::fromLatin1(key), std::move(value))); };
    const QString malformed = QStringLiteral("The shared access is not in a known format.");
    struct Case {
        const char* name;
        JsonValue access;
        QString error;
    };
    // The unchanged access comes first to show that the base is accepted; otherwise the refusals
    // could have a common cause. The key id of 15 bytes is one short of the 16 that treeKeyId
    // gives. The ciphertext wraps a key of fixed length, so even one missing byte can be refused
    // before decryption.
    const Case cases[] = {
        {"as accepted", access, QStringLiteral("<accepted>")},
        {"access as a list", JsonArray{access}, malformed},
        {"binding as a list", with(access, QStringLiteral("binding"), JsonArray{binding}), malformed},
        {"envelope as a text", with(access, QStringLiteral("envelope"), QStringLiteral("envelope")), malformed},
        {"envelope with another member", edited("note", QStringLiteral("x")), malformed},
        {"envelope without its nonce", withEnvelope(without(envelope, QStringLiteral("nonce"))), malformed},
        {"envelope of version 2", edited("version", 2), malformed},
        {"identity id as a number", edited("identityId", 7), malformed},
        {"key id as a number", edited("keyId", 7), malformed},
        {"key id of 15 bytes", edited("keyId", base64Url(QByteArray(15, '\x01'))), malformed},
        {"nonce of 23 bytes", edited("nonce", base64Url(QByteArray(23, '\x01'))), malformed},
        {"nonce not base64url", edited("nonce", envelope.value(QStringLiteral("nonce")).textOr() + QStringLiteral("=")), malformed},
        {"ciphertext a byte short",
         edited("ciphertext", base64Url(decodeBase64Url(envelope.value(QStringLiteral("ciphertext")).textOr())->chopped(1))), malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf([&] { parseTreeAccess(c.access); }), c.error);
    }
}

// A chain root -> group -> item built with explicit keys, as a fixture or the test server would.
struct Chain {
    // Member initialisers run before the constructor's body, so all the keys exist by the time the
    // envelopes are sealed with them.
    SecretBytes ownerKey = SecretBytes::random(32);
    SecretBytes rootKey = SecretBytes::random(32);
    SecretBytes groupKey = SecretBytes::random(32);
    SecretBytes itemKey = SecretBytes::random(32);
    QString identityId = QStringLiteral("owner-identity");
    // Ordered from the root down to the item, the order in which resolveTreeKey is given them.
    // Tests reach the item as nodes[2].
    std::vector<TreeNode> nodes;

    Chain()
    {
        const SecretBytes text = utf8Bytes(QStringLiteral("{}"));
        // The root has no parent, so its key is wrapped for the owner's identity with the owner
        // key. Below it each key is wrapped with the one above: ownerKey opens rootKey, which
        // opens groupKey, which opens itemKey.
        TreeWrapKeys root;
        root.ownerIdentityId = identityId;
        root.ownerKey = &ownerKey;
        nodes.push_back({QStringLiteral("root"), parseTreeEnvelope(sealTreeEnvelope(kScope, QStringLiteral("root"), rootKey, root, text))});
        nodes.push_back({QStringLiteral("group"), parseTreeEnvelope(sealTreeEnvelope(kScope, QStringLiteral("group"), groupKey,
                                                                                    parentWraps(QStringLiteral("root"), rootKey), text))});
        nodes.push_back({QStringLiteral("item"), parseTreeEnvelope(sealTreeEnvelope(kScope, QStringLiteral("item"), itemKey,
                                                                                   parentWraps(QStringLiteral("group"), groupKey), text))});
    }

    // The result holds the address of the key, not the key, so the key must live until sealing is
    // done. The constructor passes its own members, which do.
    static TreeWrapKeys parentWraps(const QString& id, const SecretBytes& key)
    {
        TreeWrapKeys wraps;
        wraps.parentId = id;
        wraps.parentKey = &key;
        return wraps;
    }

    // The custodian points to this chain's owner key, so the chain must outlive it. The null is
    // the place of the share access key, which leaves the owner's way as the one way in.
    TreeCustodian custodian() const { return TreeCustodian{identityId, &ownerKey, nullptr}; }
};

TEST(TreeFormats, KeyMemoryNeverChangesWhatAChainResolvesTo)
{
    Chain chain;
    TreeKeyMemo memo;
    // Resolving without a memo gives the reference answer that the remembered runs must equal.
    const std::optional<SecretBytes> plain = resolveTreeKey(kScope, chain.nodes, chain.custodian(), nullptr, nullptr);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->equals(chain.itemKey));
    // The first round starts with an empty memo and fills it; the second can use what was stored.
    // Both must give the same key.
    for (int round = 0; round < 2; ++round) {
        const std::optional<SecretBytes> remembered = resolveTreeKey(kScope, chain.nodes, chain.custodian(), nullptr, &memo);
        ASSERT_TRUE(remembered);
        EXPECT_TRUE(remembered->equals(chain.itemKey));
    }
    // The groups above are remembered, the item itself is not.
    EXPECT_EQ(memo.size(), 2u);

    // With the groups remembered, an altered item wrap is still refused.
    QByteArray& ciphertext = chain.nodes[2].envelope.parent->ciphertext;
    // The reference reaches into the chain, so this flips one bit of the stored wrap itself. An
    // exclusive or with 1 always changes the byte, whatever its random value.
    ciphertext[3] = char(ciphertext[3] ^ 1);
    EXPECT_EQ(errorOf([&] { resolveTreeKey(kScope, chain.nodes, chain.custodian(), nullptr, &memo); }),
              QStringLiteral("SECURITY: An encrypted key of this item was altered."));
    // Another identity holds nothing here, remembered groups or not.
    const TreeCustodian stranger{QStringLiteral("stranger"), &chain.ownerKey, nullptr};
    // The stranger is handed the real owner key, so the identity id alone must keep it out. The
    // result is an empty optional and not an error: holding no way into a chain is an ordinary
    // answer, unlike a wrap that fails to open.
    EXPECT_FALSE(resolveTreeKey(kScope, chain.nodes, stranger, nullptr, &memo));
}

// An accepted envelope opens the shared group's key only for the identity that accepted it, under
// terms that name that identity, and only for a chain in the share's own scope.
TEST(TreeFormats, SharedAccessOpensOnlyForItsRecipientInItsScope)
{
    Chain chain;
    // This key has nothing to do with the chain's own owner key, so the recipient cannot come in
    // through the root and must use the share.
    const SecretBytes ownerKey = SecretBytes::random(32);
    const SecretBytes accessKey = SecretBytes::random(32);
    const QString recipient = QStringLiteral("recipient");
    const TreeCustodian custodian{recipient, &ownerKey, &accessKey};
    // The share is on the group, the middle of the chain. Its key must be enough to reach the item
    // below it, without the root's key.
    const JsonObject terms = with(exampleBinding(), QStringLiteral("resourceId"), QStringLiteral("group"));
    // Seals the group's key under the custodian's own access key in each case, so the envelope
    // could be opened every time. That leaves the names and the scope as the reasons for a
    // refusal. The terms and the accepting identity are separate arguments so that they can be
    // made to disagree.
    const auto accessTo = [&](const JsonObject& binding, const QString& acceptedBy) {
        const ShareBinding parsed = parseShareBinding(binding);
        return TreeAccess{parsed, parseAcceptedEnvelope(sealAcceptedEnvelope(accessKey, acceptedBy, parsed, chain.groupKey))};
    };
    const QString otherIdentity = QStringLiteral("The shared access belongs to another identity.");
    struct Case {
        const char* name;
        TreeAccess access;
        QString error;
    };
    // The recipient is named twice, in the terms and in the envelope, and each row breaks one of
    // the two. The last row has the right names but a scope one character longer, so it must not
    // match this chain.
    const Case cases[] = {
        {"as accepted", accessTo(terms, recipient), QStringLiteral("<accepted>")},
        {"terms naming another recipient", accessTo(with(terms, QStringLiteral("recipientId"), QStringLiteral("someone")), recipient),
         otherIdentity},
        {"accepted by another identity", accessTo(terms, QStringLiteral("someone")), otherIdentity},
        {"terms of another scope", accessTo(with(terms, QStringLiteral("scope"), kScope + QStringLiteral("0")), recipient),
         QStringLiteral("The shared access does not cover this item.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf([&] {
                      const std::optional<SecretBytes> key = resolveTreeKey(kScope, chain.nodes, custodian, &c.access, nullptr);
                      // A missing or different key would otherwise count as accepted, since
                      // nothing was thrown. Throwing turns it into a message that matches no row.
                      if (!key || !key->equals(chain.itemKey))
                          throw StateError(QStringLiteral("<another key>"));
                  }),
                  c.error);
    }
}

// A writer who holds a group's key can put any wrap into the group's items; a wrap of another key
// that claims the item's keyId opens under the parent key but is refused by the key commitment.
TEST(TreeFormats, AWrapOfAnotherKeyUnderTheRightParentIsRefused)
{
    Chain chain;
    const SecretBytes otherKey = SecretBytes::random(32);
    // A reference, so the wrap is changed inside the chain that is resolved below.
    TreeNode& item = chain.nodes[2];
    const QByteArray nonce = randomNonce();
    // The stored nonce must be the one used for sealing. With the old nonce the wrap would fail to
    // open, and the test would pass without reaching the key commitment.
    item.envelope.parent->nonce = nonce;
    // The wrap is sealed with the true group key over the true scope, ids and key ids, so it
    // authenticates. The one thing wrong is the key inside, whose id is not the keyId that the
    // item's envelope states.
    item.envelope.parent->ciphertext =
        aeadSeal(chain.groupKey, nonce, otherKey.data(), otherKey.size(),
                 treeParentWrapData(kScope, item.id, QStringLiteral("group"), item.envelope.parent->keyId, item.envelope.keyId));
    // No memo is passed, so each wrap is opened afresh. The message is the same as for a damaged
    // ciphertext.
    EXPECT_EQ(errorOf([&] { resolveTreeKey(kScope, chain.nodes, chain.custodian(), nullptr, nullptr); }),
              QStringLiteral("SECURITY: An encrypted key of this item was altered."));
}

}  // namespace
