// Sharing an item key between two identities, each under its own security library: the sender
// in this process, the recipient in security_peer. The sender offers, the recipient accepts and
// then opens, writes and takes custody of items it reaches only through the share; changed terms,
// offers for someone else and items outside the share are refused.

#include "security/crypto/directory.h"
#include "security/crypto/keys.h"
#include "security/crypto/text_forms.h"
#include "security/crypto/trees.h"
#include "tests/security/security_library.h"
#include "tests/security_remote/tree_requests.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <QProcess>

#include <sodium.h>

#include <stdexcept>

using namespace quorvane;
using namespace quorvane::test;

namespace {

const QString kOtherIdentity = QStringLiteral("This share was offered to another identity.");
const QString kTermsMismatch = QStringLiteral("SECURITY: The share's terms do not match the offered key.");

JsonObject with(JsonObject object, const QString& key, JsonValue value)
{
    object.insert(key, std::move(value));
    return object;
}

// The recipient: the security library in a process of its own.
class Peer {
public:
    Peer()
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(binaryDir() + QStringLiteral("/security_peer"), {binaryDir()});
        if (!m_process.waitForStarted())
            throw std::runtime_error("the peer did not start");
    }

    ~Peer()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished())
            m_process.kill();
    }

    JsonObject call(const JsonObject& request)
    {
        m_process.write((jsonEncode(request) + QLatin1Char('\n')).toUtf8());
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(-1))
                throw std::runtime_error("the peer ended");
        }
        return strictJsonDecodeUtf8(m_process.readLine().trimmed()).toObject();
    }

    JsonObject ok(const JsonObject& request)
    {
        const JsonObject reply = call(request);
        EXPECT_TRUE(reply.contains(QStringLiteral("ok"))) << reply.value(QStringLiteral("error")).textOr().toStdString();
        return reply.value(QStringLiteral("ok")).toObject();
    }

    QString error(const JsonObject& request)
    {
        const JsonObject reply = call(request);
        EXPECT_TRUE(reply.contains(QStringLiteral("error"))) << "succeeded unexpectedly";
        return reply.value(QStringLiteral("error")).textOr();
    }

private:
    QProcess m_process;
};

JsonObject createRequest()
{
    return JsonObject{{QStringLiteral("op"), QStringLiteral("create")}, {QStringLiteral("password"), QStringLiteral("correct horse")}};
}

// The directory entry the server serves for an identity that has published its sharing key.
JsonObject directoryEntry(const QString& rootKey, const JsonObject& profile)
{
    return JsonObject{{QStringLiteral("rootKey"), rootKey},
                      {QStringLiteral("devices"), JsonArray{}},
                      {QStringLiteral("profile"), JsonObject{{QStringLiteral("version"), 1},
                                                            {QStringLiteral("sharingKey"), profile.value(QStringLiteral("sharingKey"))},
                                                            {QStringLiteral("statement"), profile.value(QStringLiteral("statement"))}}}};
}

JsonObject profileRequest()
{
    return JsonObject{{QStringLiteral("op"), QStringLiteral("remote_profile")}, {QStringLiteral("origin"), kTreeOrigin},
                      {QStringLiteral("version"), 1}};
}

QString identityIdOf(const JsonObject& created)
{
    return crypto::PublicIdentity::parse(created.value(QStringLiteral("publicIdentity")).textOr())->identityId;
}

// An identity this test never runs a library for, with a published sharing key of its own.
JsonObject strangerDirectory(QString& identityId)
{
    const crypto::SigningKey root = crypto::SigningKey::generate();
    QByteArray sharingPublic(crypto_box_PUBLICKEYBYTES, '\0');
    QByteArray sharingSecret(crypto_box_SECRETKEYBYTES, '\0');
    crypto_box_keypair(reinterpret_cast<unsigned char*>(sharingPublic.data()), reinterpret_cast<unsigned char*>(sharingSecret.data()));
    const crypto::PublicIdentity identity = crypto::PublicIdentity::fromKeys(root.publicKey(), sharingPublic);
    identityId = identity.identityId;
    const QString statement = crypto::issueProfile(
        root, crypto::ProfileClaims{identity.identityId, kTreeOrigin, 1700000000, 1, identity.sharingKeyText()});
    return directoryEntry(identity.text, JsonObject{{QStringLiteral("sharingKey"), identity.sharingKeyText()},
                                                    {QStringLiteral("statement"), statement}});
}

class Sharing : public ::testing::Test {
protected:
    void SetUp() override
    {
        senderId = identityIdOf(sender.ok(createRequest()));
        const JsonObject created = peer.ok(createRequest());
        recipientId = identityIdOf(created);
        recipientDirectory = directoryEntry(created.value(QStringLiteral("publicIdentity")).textOr(), peer.ok(profileRequest()));

        group = sealNew(QStringLiteral("group000"), {}, QStringLiteral("{\"kind\":\"group\"}"));
        item = sealNew(QStringLiteral("item0000"), {&group}, QStringLiteral("{\"title\":\"Router\"}"));
        restricted = sealNew(QStringLiteral("restrict"), {}, QStringLiteral("{\"restricted\":true}"));
        inside = sealNew(QStringLiteral("inside00"), {&restricted}, QStringLiteral("{\"title\":\"Vault\"}"));
    }

    TreeItem sealNew(const QString& id, std::initializer_list<const TreeItem*> ancestors, const QString& plaintext)
    {
        const JsonObject envelope = sender.ok(sealNewRequest(id, ancestorList(ancestors), plaintext));
        return TreeItem{id, envelope, envelope};
    }

    // The sender offers `target` to the recipient; the recipient accepts in its own process.
    JsonObject share(const TreeItem& target, const JsonArray& ancestors, const JsonObject& binding)
    {
        const JsonObject offer = sender.ok(offerRequest(target, ancestors, binding, recipientDirectory));
        return peer.ok(acceptRequest(binding, offer));
    }

    SecurityLibrary sender;
    Peer peer;
    QString senderId;
    QString recipientId;
    JsonObject recipientDirectory;
    TreeItem group;
    TreeItem item;
    TreeItem restricted;
    TreeItem inside;
};

TEST_F(Sharing, TheRecipientOpensAndWritesItemsReachedOnlyThroughTheShare)
{
    const JsonObject binding = shareBinding(group.id, senderId, recipientId);
    const JsonObject offer = sender.ok(offerRequest(group, {}, binding, recipientDirectory));
    EXPECT_EQ(offer.value(QStringLiteral("recipientId")), JsonValue(recipientId));
    EXPECT_EQ(offer.value(QStringLiteral("sharingKey")), JsonValue(recipientDirectory)[QStringLiteral("profile")][QStringLiteral("sharingKey")]);
    const JsonObject accepted = peer.ok(acceptRequest(binding, offer));
    EXPECT_EQ(accepted.value(QStringLiteral("identityId")), JsonValue(recipientId));
    EXPECT_EQ(accepted.value(QStringLiteral("keyId")), group.envelope.value(QStringLiteral("keyId")));
    const JsonObject access = sharedAccess(binding, accepted);

    // Without the share the recipient holds nothing; with it, the group and the item below open.
    EXPECT_EQ(peer.error(openRequest(item, ancestorList({&group}))), QStringLiteral("This identity holds no key for this item."));
    EXPECT_EQ(peer.ok(openRequest(group, {}, access)).value(QStringLiteral("plaintext")), JsonValue(QStringLiteral("{\"kind\":\"group\"}")));
    EXPECT_EQ(peer.ok(openRequest(item, ancestorList({&group}), access)).value(QStringLiteral("plaintext")),
              JsonValue(QStringLiteral("{\"title\":\"Router\"}")));

    // The recipient writes the item; the sender opens the new revision, whose wraps are the epoch's.
    const JsonObject written = peer.ok(sealAgainRequest(item, ancestorList({&group}), QStringLiteral("{\"title\":\"Modem\"}"), access));
    EXPECT_EQ(jsonEncode(written.value(QStringLiteral("wraps"))), jsonEncode(item.epochEnvelope.value(QStringLiteral("wraps"))));
    const TreeItem revision{item.id, written, item.epochEnvelope};
    EXPECT_EQ(sender.ok(openRequest(revision, ancestorList({&group}))).value(QStringLiteral("plaintext")),
              JsonValue(QStringLiteral("{\"title\":\"Modem\"}")));
    // And creates an item in the shared group, which the sender opens too.
    const JsonObject created = peer.ok(sealNewRequest(QStringLiteral("new00000"), ancestorList({&group}), QStringLiteral("{\"n\":1}"), access));
    EXPECT_EQ(sender.ok(openRequest(TreeItem{QStringLiteral("new00000"), created, created}, ancestorList({&group})))
                  .value(QStringLiteral("plaintext")),
              JsonValue(QStringLiteral("{\"n\":1}")));

    // A share does not reach below a restricted group, nor the group at another key epoch.
    EXPECT_EQ(peer.error(openRequest(inside, ancestorList({&restricted}), access)), QStringLiteral("The shared access does not cover this item."));
    const JsonObject rotated = sender.ok(rotateRequest(group, {}, QStringLiteral("{\"kind\":\"group\"}")));
    const TreeItem newGroup{group.id, rotated, rotated};
    EXPECT_EQ(peer.error(openRequest(newGroup, {}, access)), QStringLiteral("The shared access is for another key epoch of this item."));
}

TEST_F(Sharing, ChangedTermsAndOffersForSomeoneElseAreRefused)
{
    const JsonObject binding = shareBinding(item.id, senderId, recipientId);
    const JsonObject offer = sender.ok(offerRequest(item, ancestorList({&group}), binding, recipientDirectory));
    const JsonObject accepted = peer.ok(acceptRequest(binding, offer));

    // Each term of the binding is bound into the offer and into the accepted envelope.
    struct Change {
        const char* name;
        JsonObject binding;
    };
    const Change changes[] = {
        {"grant", with(binding, QStringLiteral("grantId"), QStringLiteral("g-0002"))},
        {"epoch", with(binding, QStringLiteral("epoch"), 2)},
        {"rights", with(binding, QStringLiteral("rights"), JsonArray{QStringLiteral("read")})},
        {"expiry", with(binding, QStringLiteral("expiresAt"), 1731536000)},
        {"team", with(binding, QStringLiteral("teamId"), QStringLiteral("t-1"))},
        {"sender", with(binding, QStringLiteral("senderId"), recipientId)},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        EXPECT_EQ(peer.error(acceptRequest(change.binding, offer)), kTermsMismatch);
        EXPECT_EQ(peer.error(openRequest(item, ancestorList({&group}), sharedAccess(change.binding, accepted))),
                  QStringLiteral("SECURITY: The shared access does not match its share terms."));
    }
    // The same terms in another member order are the same terms.
    JsonObject reordered;
    for (auto it = binding.entries().rbegin(); it != binding.entries().rend(); ++it)
        reordered.insert(it->first, it->second);
    peer.ok(acceptRequest(reordered, offer));
    EXPECT_EQ(peer.ok(openRequest(item, ancestorList({&group}), sharedAccess(reordered, accepted))).value(QStringLiteral("plaintext")),
              JsonValue(QStringLiteral("{\"title\":\"Router\"}")));

    // An altered offer or accepted envelope.
    // One bit flipped: writing a fixed byte would change nothing when the random byte already
    // holds it.
    const auto flipped = [](const QString& text, qsizetype at) {
        QByteArray bytes = *crypto::decodeBase64Url(text);
        bytes[at] = char(bytes[at] ^ 0x01);
        return crypto::base64Url(bytes);
    };
    const QString sealed = flipped(offer.value(QStringLiteral("sealed")).textOr(), 40);
    EXPECT_EQ(peer.error(acceptRequest(binding, with(offer, QStringLiteral("sealed"), sealed))), kTermsMismatch);
    const QString wrapped = flipped(accepted.value(QStringLiteral("ciphertext")).textOr(), 0);
    EXPECT_EQ(peer.error(openRequest(item, ancestorList({&group}), sharedAccess(binding, with(accepted, QStringLiteral("ciphertext"), wrapped)))),
              QStringLiteral("SECURITY: The shared access does not match its share terms."));

    // The sender cannot accept its own offer, and the recipient's accepted envelope is of no use to it.
    EXPECT_EQ(sender.error(acceptRequest(binding, offer)), kOtherIdentity);
    EXPECT_EQ(sender.error(openRequest(item, ancestorList({&group}), sharedAccess(binding, accepted))),
              QStringLiteral("The shared access belongs to another identity."));

    // An offer made to someone else is refused by the recipient, whatever binding it names.
    QString strangerId;
    const JsonObject strangerEntry = strangerDirectory(strangerId);
    const JsonObject forStranger = shareBinding(item.id, senderId, strangerId);
    const JsonObject strangerOffer = sender.ok(offerRequest(item, ancestorList({&group}), forStranger, strangerEntry));
    EXPECT_EQ(peer.error(acceptRequest(forStranger, strangerOffer)), kOtherIdentity);
    EXPECT_EQ(peer.error(acceptRequest(binding, strangerOffer)), kOtherIdentity);
    // Even with the offer's names changed to the recipient, it was sealed to another key.
    JsonObject relabelled = with(strangerOffer, QStringLiteral("recipientId"), recipientId);
    relabelled.insert(QStringLiteral("sharingKey"), JsonValue(recipientDirectory)[QStringLiteral("profile")][QStringLiteral("sharingKey")]);
    EXPECT_EQ(peer.error(acceptRequest(binding, relabelled)), kTermsMismatch);
}

TEST_F(Sharing, TheSenderOffersOnlyWhatItHoldsToAVerifiedRecipient)
{
    const JsonObject binding = shareBinding(item.id, senderId, recipientId);
    const JsonArray ancestors = ancestorList({&group});
    JsonObject withoutProfile = recipientDirectory;
    withoutProfile.remove(QStringLiteral("profile"));
    QString strangerId;
    const JsonObject stranger = strangerDirectory(strangerId);

    struct Case {
        const char* name;
        JsonObject request;
        QString error;
    };
    const Case cases[] = {
        {"binding for another item", offerRequest(group, {}, binding, recipientDirectory), QStringLiteral("The share does not match this item.")},
        {"binding in another workspace",
         offerRequest(item, ancestors, with(binding, QStringLiteral("scope"), kTreeScope + QStringLiteral("0")), recipientDirectory),
         QStringLiteral("The share does not match this item.")},
        {"recipient without a sharing key", offerRequest(item, ancestors, binding, withoutProfile),
         QStringLiteral("The recipient has not published a sharing key.")},
        {"another identity's directory entry", offerRequest(item, ancestors, binding, stranger),
         QStringLiteral("SECURITY: The directory root key does not belong to this identity.")},
        {"a profile with another sharing key",
         offerRequest(item, ancestors, binding, with(recipientDirectory, QStringLiteral("profile"), stranger.value(QStringLiteral("profile")))),
         QStringLiteral("SECURITY: The published sharing key does not belong to this identity.")},
        {"an invalid binding", offerRequest(item, ancestors, with(binding, QStringLiteral("rights"), QStringLiteral("read")), recipientDirectory),
         QStringLiteral("Invalid share binding.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sender.error(c.request), c.error);
    }

    // The recipient cannot pass on a key it holds only through a share.
    const JsonObject access = sharedAccess(binding, share(item, ancestors, binding));
    EXPECT_EQ(peer.error(offerRequest(item, ancestors, shareBinding(item.id, recipientId, recipientId), recipientDirectory)),
              QStringLiteral("This identity holds no key for this item."));
    EXPECT_FALSE(access.isEmpty());
}

TEST_F(Sharing, ACustodyTransferGivesTheRecipientItsOwnWrapOfTheNewKey)
{
    const JsonObject binding = shareBinding(item.id, senderId, recipientId);
    const JsonArray ancestors = ancestorList({&group});
    const JsonObject access = sharedAccess(binding, share(item, ancestors, binding));

    // Without a custody transfer the recipient, who does not hold the group, cannot re-key the item.
    EXPECT_EQ(peer.error(rotateRequest(item, ancestors, QStringLiteral("{\"title\":\"Router\"}"), access)),
              QStringLiteral("The parent group's key is not available to this identity."));
    // A custody transfer needs the share of this very item.
    const JsonObject groupBinding = shareBinding(group.id, senderId, recipientId);
    const JsonObject groupAccess = sharedAccess(groupBinding, share(group, {}, groupBinding));
    EXPECT_EQ(peer.error(rotateRequest(item, ancestors, QStringLiteral("{}"), groupAccess, true)),
              QStringLiteral("A custody transfer needs shared access to this item."));
    // And of this item in this workspace: an item of the same id in another organization is someone else's.
    EXPECT_EQ(peer.error(with(rotateRequest(item, ancestors, QStringLiteral("{}"), access, true), QStringLiteral("scope"),
                              QStringLiteral("https://server.example/b0b0b0b0b0b0b0b0"))),
              QStringLiteral("The shared access does not cover this item."));

    // And at the item's current key: a share of an earlier epoch (one a rotation has left behind)
    // takes no custody.
    const JsonObject senderRotated = sender.ok(rotateRequest(item, ancestors, QStringLiteral("{}")));
    EXPECT_EQ(peer.error(rotateRequest(TreeItem{item.id, senderRotated, senderRotated}, ancestors, QStringLiteral("{}"), access, true)),
              QStringLiteral("The shared access is for another key epoch of this item."));

    const JsonObject rotated = peer.ok(rotateRequest(item, ancestors, QStringLiteral("{\"title\":\"Rekeyed\"}"), access, true));
    EXPECT_NE(rotated.value(QStringLiteral("keyId")), item.envelope.value(QStringLiteral("keyId")));
    EXPECT_EQ(rotated.value(QStringLiteral("wraps")).toObject().keys(), QList<QString>{QStringLiteral("owner")});
    EXPECT_EQ(JsonValue(rotated)[QStringLiteral("wraps")][QStringLiteral("owner")][QStringLiteral("identityId")], JsonValue(recipientId));
    const TreeItem rekeyed{item.id, rotated, rotated};
    // The new custodian opens it without any share; the old chain no longer reaches it.
    EXPECT_EQ(peer.ok(openRequest(rekeyed, ancestors)).value(QStringLiteral("plaintext")), JsonValue(QStringLiteral("{\"title\":\"Rekeyed\"}")));
    EXPECT_EQ(sender.error(openRequest(rekeyed, ancestors)), QStringLiteral("This identity holds no key for this item."));
    // As the item's custodian now it renews the share the sender made, under the same terms.
    const JsonObject renewed = peer.ok(offerRequest(rekeyed, ancestors, binding, recipientDirectory));
    const JsonObject reaccepted = peer.ok(acceptRequest(binding, renewed));
    EXPECT_EQ(peer.ok(openRequest(rekeyed, ancestors, sharedAccess(binding, reaccepted))).value(QStringLiteral("plaintext")),
              JsonValue(QStringLiteral("{\"title\":\"Rekeyed\"}")));

    // A recipient of the group re-keys the item below it under the group's key, as any holder of the
    // parent does, and the sender reaches the new key through the group again.
    const JsonObject withParent = peer.ok(rotateRequest(item, ancestors, QStringLiteral("{\"both\":true}"), groupAccess));
    EXPECT_EQ(withParent.value(QStringLiteral("wraps")).toObject().keys(), QList<QString>{QStringLiteral("parent")});
    EXPECT_EQ(sender.ok(openRequest(TreeItem{item.id, withParent, withParent}, ancestors)).value(QStringLiteral("plaintext")),
              JsonValue(QStringLiteral("{\"both\":true}")));
}

TEST_F(Sharing, AnItemWhoseDataIsNotTextDoesNotOpen)
{
    // Whoever makes an offer chooses its key, and so what the item that key opens holds: here the
    // test is that sender and seals the item itself.
    const std::optional<crypto::PublicIdentity> recipient =
        crypto::PublicIdentity::parse(recipientDirectory.value(QStringLiteral("rootKey")).textOr());
    ASSERT_TRUE(recipient);
    const crypto::SecretBytes ownerKey = crypto::SecretBytes::random(crypto::kTreeKeyBytes);
    crypto::TreeWrapKeys wraps;
    wraps.ownerIdentityId = senderId;
    wraps.ownerKey = &ownerKey;
    struct Case {
        const char* name;
        QByteArray data;
        QString error;  // empty: opens to the data
    };
    const Case cases[] = {
        {"text", QByteArray("{\"title\":\"Router\"}"), {}},
        {"a byte that is not UTF-8", QByteArray("{\"title\":\"\xff\"}"), QStringLiteral("The item's data is not text.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const crypto::SecretBytes itemKey = crypto::SecretBytes::random(crypto::kTreeKeyBytes);
        const JsonObject envelope = crypto::sealTreeEnvelope(
            kTreeScope, QStringLiteral("foreign0"), itemKey, wraps,
            crypto::SecretBytes(reinterpret_cast<const unsigned char*>(c.data.constData()), static_cast<std::size_t>(c.data.size())));
        const TreeItem foreign{QStringLiteral("foreign0"), envelope, envelope};
        const JsonObject binding = shareBinding(foreign.id, senderId, recipientId);
        const JsonObject offer = crypto::makeKeyOffer(crypto::parseShareBinding(binding), *recipient, itemKey);
        const JsonObject access = sharedAccess(binding, peer.ok(acceptRequest(binding, offer)));
        if (c.error.isEmpty())
            EXPECT_EQ(peer.ok(openRequest(foreign, {}, access)).value(QStringLiteral("plaintext")), JsonValue(QString::fromUtf8(c.data)));
        else
            EXPECT_EQ(peer.error(openRequest(foreign, {}, access)), c.error);
    }
}

}  // namespace
