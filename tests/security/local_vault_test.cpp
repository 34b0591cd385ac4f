// The local vault's life through the library's C entry points: create, seal, lock, unlock,
// password change, recovery, and the refusals that keep an envelope bound to its key and context.

#include "security/crypto/identity_format.h"
#include "security/crypto/key_schedule.h"
#include "security/crypto/local_envelope.h"
#include "security/crypto/text_forms.h"
#include "tests/security/security_library.h"
#include "tests/support/memory_scan.h"

#include <gtest/gtest.h>

namespace quorvane::test {
namespace {

// Drives the vault by JSON requests and compares each refusal with its exact sentence. An identity
// is created, which also unlocks it; its reply is split into the device secret, the recovery key
// and the remaining payload, and later unlock and recover requests are put together from those
// parts. Sealing and opening work on whichever identity is unlocked at that moment, so the order
// of create and lock calls decides what a test really checks. Tables of damaged inputs change one
// thing at a time from a valid original. Two tests go beneath the plain requests: one seals with a
// key derived from the recovery data, the other searches memory after a raw call.
const QString kPassword = QStringLiteral("correct horse battery staple");
const QString kLocked = QStringLiteral("The identity is locked. Unlock it first.");
const QString kWrongPassword = QStringLiteral("The master password is not correct.");
// Answers a well-formed envelope that does not open under the present key and context. An envelope
// whose shape, types or lengths are wrong gets the next sentence instead, so the two tell a failed
// opening from a failed parse.
const QString kRefused = QStringLiteral("The encrypted value could not be opened. It is damaged or belongs to another context.");
const QString kMalformed = QStringLiteral("The encrypted value is not in a known format.");
// A request whose expected generation has passed is answered like a cancelled unlock.
const QString kStale = QStringLiteral("Unlock cancelled.");

// The two secret values are held apart from the payload, so a test can combine one identity's
// stored form with another's secret.
struct CreatedIdentity {
    JsonObject payload;  // publicIdentity, identity, recovery
    QString secret;
    QString recoveryKey;
};

class LocalVaultTest : public ::testing::Test {
protected:
    // Locking on both sides of a test keeps an identity left unlocked by one from serving the
    // next.
    void SetUp() override { library.lock(); }
    void TearDown() override { library.lock(); }

    // Leaves the new identity unlocked, in place of any that was unlocked before. Tests that
    // create two therefore work with the second, and tests of unlocking must lock first.
    CreatedIdentity createIdentity(const QString& password = kPassword)
    {
        JsonObject reply = library.ok({{"op", "create"}, {"password", password}});
        CreatedIdentity created;
        created.secret = reply.value("secret").textOr();
        created.recoveryKey = reply.value("recoveryKey").textOr();
        // Taking both values out leaves exactly the members publicIdentity, identity and recovery,
        // which a later test compares as a list.
        reply.remove("secret");
        reply.remove("recoveryKey");
        created.payload = reply;
        return created;
    }

    // Reads only the secret and the payload's identity member, so a test can build a partial
    // CreatedIdentity with just these two. The password is passed apart because the identity does
    // not keep it.
    JsonObject unlockRequest(const CreatedIdentity& identity, const QString& password)
    {
        return {{"op", "unlock"},
                {"password", password},
                {"secret", identity.secret},
                {"identity", identity.payload.value("identity")}};
    }

    JsonObject seal(const QString& context, const QString& plaintext)
    {
        return library.ok({{"op", "seal"}, {"context", context}, {"plaintext", plaintext}});
    }

    // Only builds the request, so the same one can be sent where success is expected and where a
    // refusal is.
    JsonObject openRequest(const QString& context, const JsonValue& envelope)
    {
        return {{"op", "open"}, {"context", context}, {"envelope", envelope}};
    }

    QString open(const QString& context, const JsonValue& envelope)
    {
        return library.ok(openRequest(context, envelope)).value("plaintext").textOr();
    }

    SecurityLibrary library;
};

TEST_F(LocalVaultTest, SealedValueOpensOnlyWhileUnlocked)
{
    const CreatedIdentity identity = createIdentity();
    // Holds quotes that JSON must escape and characters of two, three and four UTF-8 bytes, so a
    // slip in escaping or conversion would change the text.
    const QString plaintext = QStringLiteral("{\"title\":\"Bank \u00e9\u4e2d\U0001F511\"}");
    const JsonObject envelope = seal("record-1", plaintext);
    EXPECT_EQ(open("record-1", envelope), plaintext);

    const qint64 before = library.generation();
    // A lock raises the generation by exactly one, which is what makes requests prepared before it
    // recognisable as stale.
    EXPECT_EQ(library.lock(), before + 1);
    EXPECT_EQ(library.error(openRequest("record-1", envelope)), kLocked);
    EXPECT_EQ(library.error({{"op", "seal"}, {"context", "record-1"}, {"plaintext", "x"}}), kLocked);

    // The envelope was sealed before the lock; it opens again because unlocking brings back the
    // same root key.
    library.ok(unlockRequest(identity, kPassword));
    EXPECT_EQ(open("record-1", envelope), plaintext);
}

TEST_F(LocalVaultTest, EnvelopeHasTheDocumentedShape)
{
    createIdentity();
    const JsonObject envelope = seal("ctx", "secret text");
    // The list comparison fixes the order of the members as well as their names.
    EXPECT_EQ(envelope.keys(), (QList<QString>{"version", "key", "data"}));
    EXPECT_EQ(envelope.value("version"), JsonValue(1));
    for (const char* part : {"key", "data"}) {
        const JsonObject object = envelope.value(part).toObject();
        EXPECT_EQ(object.keys(), (QList<QString>{"nonce", "ciphertext"})) << part;
        // 24 nonce bytes are eight groups of three, so 32 base64 characters without padding.
        EXPECT_EQ(object.value("nonce").toText().size(), 32) << part;
    }
    // Two seals of the same text share nothing.
    const JsonObject again = seal("ctx", "secret text");
    // The same text and context must still give a new data part and a new key part, so neither can
    // be derived from the content alone.
    EXPECT_NE(again.value("data"), envelope.value("data"));
    EXPECT_NE(again.value("key"), envelope.value("key"));
}

TEST_F(LocalVaultTest, LargestChunkStaysWithinTheChunkCiphertextLimit)
{
    createIdentity();
    // A 1 MiB chunk reaches the library as 1,398,104 characters of base64.
    const QString chunk(1398104, QChar(u'A'));
    const JsonObject envelope = seal("zr/local-chunks/v1/ctx/id/chunk/0/2", chunk);
    // The chunk is base64 already and is encoded a second time. 1,048,576 bytes become 349,526
    // groups, or 1,398,104 characters; these with a 16-byte tag come to 1,398,120 bytes and
    // 1,864,160 characters, below the limit of 2,097,152.
    EXPECT_LE(envelope.value("data")["ciphertext"].toText().size(), 2097152);
    EXPECT_EQ(open("zr/local-chunks/v1/ctx/id/chunk/0/2", envelope), chunk);
}

TEST_F(LocalVaultTest, EmptyPlaintextAndEmptyContextRoundTrip)
{
    createIdentity();
    // An empty context is a valid value, unlike a missing one, which is refused as a request error
    // in the tampering test.
    EXPECT_EQ(open("", seal("", "")), QString());
}

TEST_F(LocalVaultTest, WrongCredentialsDoNotUnlock)
{
    const CreatedIdentity identity = createIdentity();
    const CreatedIdentity other = createIdentity();
    // Creating the second identity left it unlocked. Without this lock the requests below would be
    // checked against that identity rather than unlock anything.
    library.lock();

    JsonObject damaged = identity.payload.value("identity").toObject();
    damaged.insert("version", 2);
    // The identity as a damaged or foreign file gives it, with the right password and secret.
    const JsonObject stored = identity.payload.value("identity").toObject();
    // Works on a copy, so each case starts from the intact identity. The same insert replaces a
    // member that exists, such as nonce, and adds one that does not, such as hint.
    const auto withMember = [&](const char* name, JsonValue value) {
        JsonObject copy = stored;
        copy.insert(name, std::move(value));
        return copy;
    };
    const JsonObject kdf = stored.value("kdf").toObject();
    // Changes one member inside the password settings and then puts the changed settings back into
    // a full identity.
    const auto withKdf = [&](const char* name, JsonValue value) {
        JsonObject copy = kdf;
        copy.insert(name, std::move(value));
        return withMember("kdf", copy);
    };
    const auto unlockWith = [&](JsonValue storedIdentity) {
        return JsonObject{{"op", "unlock"}, {"password", kPassword}, {"secret", identity.secret}, {"identity", storedIdentity}};
    };
    // The stored identity uses the URL form of base64 without padding, while envelopes use the
    // standard form; the damaged values below have to be encoded to match, or they would fail for
    // their spelling instead of their length.
    const QByteArray ciphertext = *crypto::decodeBase64Url(stored.value("ciphertext").toText());
    const QString damagedIdentity = QStringLiteral("The stored identity is damaged or not in a known format.");
    struct Case {
        const char* name;
        JsonObject request;
        QString error;
    };
    // A wrong password and another identity's secret give the same sentence, so the reply does not
    // say which of the two failed. The limits are tried just outside their edge: 17 passes where
    // 16 are allowed, 8191 bytes where 8192 are needed, and 1024 bytes above 1 GiB. The settings
    // given as texts carry the real numbers, so only their type is wrong.
    const Case cases[] = {
        {"wrong password", unlockRequest(identity, "correct horse battery stapler"), kWrongPassword},
        {"empty password", unlockRequest(identity, ""), kWrongPassword},
        {"another identity's secret",
         {{"op", "unlock"}, {"password", kPassword}, {"secret", other.secret}, {"identity", identity.payload.value("identity")}},
         kWrongPassword},
        {"secret that is not a secret",
         {{"op", "unlock"}, {"password", kPassword}, {"secret", "abc"}, {"identity", identity.payload.value("identity")}},
         "The device secret is damaged. Restore your identity backup with the recovery key."},
        {"damaged identity",
         {{"op", "unlock"}, {"password", kPassword}, {"secret", identity.secret}, {"identity", damaged}},
         "The stored identity is damaged or not in a known format."},
        {"no identity",
         {{"op", "unlock"}, {"password", kPassword}, {"secret", identity.secret}},
         "The request field \"identity\" is missing."},
        {"identity as a text", unlockWith("identity"), damagedIdentity},
        {"identity with another member", unlockWith(withMember("hint", "x")), damagedIdentity},
        {"nonce as a number", unlockWith(withMember("nonce", 7)), damagedIdentity},
        {"nonce of 23 bytes", unlockWith(withMember("nonce", crypto::base64Url(QByteArray(23, '\x01')))), damagedIdentity},
        {"ciphertext a byte short", unlockWith(withMember("ciphertext", crypto::base64Url(ciphertext.chopped(1)))),
         damagedIdentity},
        {"password settings as a text", unlockWith(withMember("kdf", "argon2id13")), damagedIdentity},
        {"password settings with another member", unlockWith(withKdf("pepper", "x")), damagedIdentity},
        {"another password hash", unlockWith(withKdf("algorithm", "argon2i13")), damagedIdentity},
        {"passes as a text", unlockWith(withKdf("opslimit", QString::number(kdf.value("opslimit").toInteger()))),
         damagedIdentity},
        {"memory as a text", unlockWith(withKdf("memlimit", QString::number(kdf.value("memlimit").toInteger()))),
         damagedIdentity},
        {"more than 16 passes", unlockWith(withKdf("opslimit", 17)), damagedIdentity},
        {"less than 8 KiB of memory", unlockWith(withKdf("memlimit", 8191)), damagedIdentity},
        {"more than 1 GiB of memory", unlockWith(withKdf("memlimit", (qint64(1) << 30) + 1024)), damagedIdentity},
        {"salt of 15 bytes", unlockWith(withKdf("salt", crypto::base64Url(QByteArray(15, '\x01')))), damagedIdentity},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(library.error(c.request), c.error) << c.name;
        // A refused unlock must leave nothing behind, so sealing is tried after every case and not
        // just once at the end.
        EXPECT_EQ(library.error({{"op", "seal"}, {"context", "c"}, {"plaintext", "p"}}), kLocked) << c.name;
    }
}

TEST_F(LocalVaultTest, UnlockWhileUnlockedOnlyVerifiesThePassword)
{
    const CreatedIdentity other = createIdentity();
    // Created last, so this is the identity that stays unlocked; the other one serves only for its
    // credentials.
    const CreatedIdentity identity = createIdentity();
    const JsonObject envelope = seal("ctx", "kept");
    const qint64 generation = library.generation();

    EXPECT_EQ(library.error(unlockRequest(identity, "not the password")), kWrongPassword);
    EXPECT_EQ(open("ctx", envelope), QStringLiteral("kept"));  // a failed check does not lock
    const JsonObject verified = library.ok(unlockRequest(identity, kPassword));
    EXPECT_EQ(verified.value("publicIdentity"), identity.payload.value("publicIdentity"));
    // Checking the password is not a new unlock. If it moved the generation, requests already
    // prepared with the old number would be refused.
    EXPECT_EQ(library.generation(), generation);
    EXPECT_EQ(open("ctx", envelope), QStringLiteral("kept"));

    // Only for the identity that is unlocked: another identity's own credentials neither switch to
    // it nor vouch for it.
    EXPECT_EQ(library.error(unlockRequest(other, kPassword)),
              QStringLiteral("Another identity is unlocked. Lock it before unlocking this one."));
    EXPECT_EQ(library.generation(), generation);
    EXPECT_EQ(open("ctx", envelope), QStringLiteral("kept"));
}

TEST_F(LocalVaultTest, NewPasswordsFollowTheLengthRule)
{
    // This password has eleven characters, one below the minimum; the accepted one further down
    // has exactly twelve, counting its space.
    EXPECT_EQ(library.error({{"op", "create"}, {"password", "elevenchars"}}),
              QStringLiteral("The master password must be at least 12 characters long."));
    EXPECT_EQ(library.error({{"op", "create"}}), QStringLiteral("The request field \"password\" must be a text."));
    const CreatedIdentity identity = createIdentity(QStringLiteral("twelve chars"));
    // Rewrapping needs an unlocked identity, which the create above provides, so the length is the
    // only thing wrong with this request.
    EXPECT_EQ(library.error({{"op", "rewrap"}, {"password", "short"}, {"secret", identity.secret}}),
              QStringLiteral("The master password must be at least 12 characters long."));
}

TEST_F(LocalVaultTest, RewrapKeepsTheRootKeyAndRetiresTheOldPassword)
{
    const CreatedIdentity identity = createIdentity();
    const JsonObject before = seal("note", "sealed before the change");
    // The request names no old password: being unlocked is what allows the change. The reply is
    // the new stored identity itself, with the same members in the same order as the one it
    // replaces.
    const JsonObject rewrapped =
        library.ok({{"op", "rewrap"}, {"password", "a brand new password"}, {"secret", identity.secret}});
    EXPECT_EQ(rewrapped.keys(), identity.payload.value("identity").toObject().keys());

    CreatedIdentity changed = identity;
    // Only the stored form is exchanged; the device secret stays the one from creation.
    changed.payload.insert("identity", rewrapped);
    library.lock();
    EXPECT_EQ(library.error(unlockRequest(changed, kPassword)), kWrongPassword);
    const JsonObject unlocked = library.ok(unlockRequest(changed, "a brand new password"));
    EXPECT_EQ(unlocked.value("publicIdentity"), identity.payload.value("publicIdentity"));
    // Opens because rewrapping changes how the root key is protected and not the key, so earlier
    // envelopes need no resealing.
    EXPECT_EQ(open("note", before), QStringLiteral("sealed before the change"));

    library.lock();
    // Valid password and secret, yet refused: with the identity locked there is no root key to
    // wrap again.
    EXPECT_EQ(library.error({{"op", "rewrap"}, {"password", "a brand new password"}, {"secret", identity.secret}}),
              kLocked);
}

TEST_F(LocalVaultTest, RecoveryKeyRestoresTheSameIdentityWithANewSecret)
{
    const CreatedIdentity identity = createIdentity();
    const JsonObject before = seal("note", "sealed before the loss");
    library.lock();

    // What a person types: lower case, spaces around and inside the groups.
    QString typed = QStringLiteral("  ") + identity.recoveryKey.toLower().replace(QLatin1Char('-'), QStringLiteral(" - "))
                    + QStringLiteral("\n");
    // Sent while locked. Recovery unlocks the identity by itself, so the envelope opens below
    // without an unlock request, and it needs neither the old password nor the old device secret.
    const JsonObject recovered = library.ok({{"op", "recover"},
                                             {"recoveryKey", typed},
                                             {"recovery", identity.payload.value("recovery")},
                                             {"password", "the password after recovery"}});
    EXPECT_EQ(recovered.value("publicIdentity"), identity.payload.value("publicIdentity"));
    // The device secret is made anew, so the stored identity in this reply belongs with the secret
    // returned beside it.
    EXPECT_NE(recovered.value("secret"), JsonValue(identity.secret));
    EXPECT_EQ(open("note", before), QStringLiteral("sealed before the loss"));

    // Filled with the two parts that an unlock request reads, both taken from the recovery reply,
    // to show that these are enough after a lock.
    CreatedIdentity restored;
    restored.secret = recovered.value("secret").toText();
    restored.payload.insert("identity", recovered.value("identity"));
    library.lock();
    library.ok(unlockRequest(restored, "the password after recovery"));
    EXPECT_EQ(open("note", before), QStringLiteral("sealed before the loss"));
}

TEST_F(LocalVaultTest, RecoveryRefusesTheWrongKey)
{
    const CreatedIdentity identity = createIdentity();
    const CreatedIdentity other = createIdentity();
    // Both creations unlock, so the lock is needed for the check after each case to mean that
    // recovery unlocked nothing.
    library.lock();
    QString truncated = identity.recoveryKey;
    truncated.chop(1);
    QString misspelt = identity.recoveryKey;
    // Picks a letter that surely differs from the first one and is still in the alphabet. The
    // first symbol has no spare bits, so the text stays a valid recovery key that is simply the
    // wrong one.
    misspelt[0] = misspelt[0] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    // The recovery data as a damaged backup file gives it, read with the right key.
    const JsonObject recovery = identity.payload.value("recovery").toObject();
    const auto damaged = [&](const char* name, JsonValue value) {
        JsonObject copy = recovery;
        copy.insert(name, std::move(value));
        return copy;
    };
    const QByteArray ciphertext = *crypto::decodeBase64Url(recovery.value("ciphertext").toText());
    const QString damagedData = QStringLiteral("The identity's recovery data is damaged or not in a known format.");
    struct Case {
        const char* name;
        QString key;
        // A JsonValue and not an object, so that one case can pass a text in its place.
        JsonValue recovery;
        QString error;
    };
    // Three stages answer differently: a key that cannot be read, recovery data that cannot be
    // read, and a readable key that does not open readable data. The cases with damaged data use
    // the right key, so the data alone is to blame.
    const Case cases[] = {
        {"another identity's key", other.recoveryKey, recovery, "The recovery key is not correct."},
        {"one character changed", misspelt, recovery, "The recovery key is not correct."},
        {"one character short", truncated, recovery, "This is not a valid recovery key. Check it and try again."},
        {"a character outside the alphabet", QString(identity.recoveryKey).replace(0, 1, QStringLiteral("0")), recovery,
         "This is not a valid recovery key. Check it and try again."},
        {"empty", QString(), recovery, "This is not a valid recovery key. Check it and try again."},
        {"recovery data as a text", identity.recoveryKey, QStringLiteral("recovery"), damagedData},
        {"recovery data with another member", identity.recoveryKey, damaged("hint", "x"), damagedData},
        {"recovery data of version 2", identity.recoveryKey, damaged("version", 2), damagedData},
        {"recovery nonce of 23 bytes", identity.recoveryKey, damaged("nonce", crypto::base64Url(QByteArray(23, '\x01'))),
         damagedData},
        {"recovery ciphertext a byte short", identity.recoveryKey, damaged("ciphertext", crypto::base64Url(ciphertext.chopped(1))),
         damagedData},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(library.error({{"op", "recover"},
                                 {"recoveryKey", c.key},
                                 {"recovery", c.recovery},
                                 {"password", "the password after recovery"}}),
                  c.error)
            << c.name;
        EXPECT_EQ(library.error({{"op", "seal"}, {"context", "c"}, {"plaintext", "p"}}), kLocked) << c.name;
    }
}

// Flips one bit in the middle of a base64 text while keeping it canonical base64.
QString flipped(const QString& base64)
{
    // Flipping after decoding is what keeps the spelling canonical. A change made in the text
    // itself could set spare bits and be refused as malformed before the opening is even tried.
    // The text must decode to at least one byte; for a 24-byte nonce the changed byte is at index
    // 12.
    QByteArray bytes = QByteArray::fromBase64(base64.toLatin1());
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
    return QString::fromLatin1(bytes.toBase64());
}

TEST_F(LocalVaultTest, TamperedEnvelopesAreRefused)
{
    createIdentity();
    const JsonObject envelope = seal("record-7", "the real content");
    const JsonObject key = envelope.value("key").toObject();
    const JsonObject data = envelope.value("data").toObject();
    // Replaces a whole member of a copied envelope, while the next helper changes a member inside
    // one part. Together they reach one value at either depth and leave the original intact for
    // the last check.
    auto with = [&](const char* name, JsonValue value) {
        JsonObject copy = envelope;
        copy.insert(name, std::move(value));
        return copy;
    };
    auto part = [](JsonObject object, const char* name, JsonValue value) {
        object.insert(name, std::move(value));
        return JsonValue(object);
    };
    // The nonce is renamed to iv and not merely dropped, so the part still has two members and
    // only a check of their names can refuse it.
    JsonObject dataWithoutNonce = data;
    dataWithoutNonce.remove("nonce");
    dataWithoutNonce.insert("iv", data.value("nonce"));
    QString beyondAscii = data.value("ciphertext").toText();
    // U+0141 has 0x41, the letter A, as its low byte. A decoder that narrowed characters to eight
    // bits would read it as a valid symbol.
    beyondAscii[0] = QChar(0x0141);
    // Each nonce is genuine and of the right length, only attached to the other part.
    JsonObject swappedNonces = envelope;
    swappedNonces.insert("key", part(key, "nonce", data.value("nonce").toText()));
    swappedNonces.insert("data", part(data, "nonce", key.value("nonce").toText()));
    JsonObject extraKey = envelope;
    extraKey.insert("format", "x");
    // Same text under another context, so its parts are valid in themselves and fail only when
    // mixed into the first envelope.
    const JsonObject otherEnvelope = seal("record-8", "the real content");

    struct Case {
        const char* name;
        QString context;
        JsonObject envelope;
        QString error;
    };
    // The refused cases come first and are all well formed; the malformed ones follow. A nonce of
    // 23 bytes also encodes to 32 characters, the last being padding, so the text's length looks
    // right and only the decoded size differs. The data ciphertext of 15 bytes is one short of a
    // 16-byte tag.
    const Case cases[] = {
        {"another context", "record-8", envelope, kRefused},
        {"a context that extends the real one", "record-7 ", envelope, kRefused},
        {"flipped data byte", "record-7", with("data", part(data, "ciphertext", flipped(data.value("ciphertext").toText()))), kRefused},
        {"flipped key byte", "record-7", with("key", part(key, "ciphertext", flipped(key.value("ciphertext").toText()))), kRefused},
        {"flipped nonce", "record-7", with("data", part(data, "nonce", flipped(data.value("nonce").toText()))), kRefused},
        {"swapped nonces", "record-7", swappedNonces, kRefused},
        {"key part of another envelope", "record-7", with("key", otherEnvelope.value("key")), kRefused},
        {"data part of another envelope", "record-7", with("data", otherEnvelope.value("data")), kRefused},
        {"version 2", "record-7", with("version", 2), kMalformed},
        {"extra key", "record-7", extraKey, kMalformed},
        {"nonce of 31 characters", "record-7", with("data", part(data, "nonce", data.value("nonce").toText().left(31))), kMalformed},
        {"ciphertext not base64", "record-7", with("data", part(data, "ciphertext", "%%%")), kMalformed},
        {"non-canonical base64", "record-7", with("data", part(data, "ciphertext", data.value("ciphertext").toText() + "=")), kMalformed},
        // Whole groups of four (the key's ciphertext has no padding), then two symbols and a padding.
        {"symbols after the last whole group", "record-7",
         with("data", part(data, "ciphertext", key.value("ciphertext").toText() + "AA=")), kMalformed},
        {"a character beyond ASCII", "record-7", with("data", part(data, "ciphertext", beyondAscii)), kMalformed},
        {"key part as a text", "record-7", with("key", "key"), kMalformed},
        {"data part with another member", "record-7", with("data", part(data, "tag", "x")), kMalformed},
        {"data part without its nonce", "record-7", with("data", dataWithoutNonce), kMalformed},
        {"nonce as a number", "record-7", with("data", part(data, "nonce", 7)), kMalformed},
        {"ciphertext as a number", "record-7", with("data", part(data, "ciphertext", 7)), kMalformed},
        {"nonce of 23 bytes", "record-7", with("data", part(data, "nonce", crypto::base64(QByteArray(23, '\x01')))), kMalformed},
        {"data ciphertext shorter than a tag", "record-7", with("data", part(data, "ciphertext", crypto::base64(QByteArray(15, '\x01')))),
         kMalformed},
        {"key ciphertext a byte short", "record-7",
         with("key", part(key, "ciphertext", crypto::base64(QByteArray::fromBase64(key.value("ciphertext").toText().toLatin1()).chopped(1)))),
         kMalformed},
    };
    for (const Case& c : cases)
        EXPECT_EQ(library.error(openRequest(c.context, c.envelope)), c.error) << c.name;
    // An envelope of the wrong type counts as malformed, while the missing context below is
    // reported as a fault of the request.
    EXPECT_EQ(library.error({{"op", "open"}, {"context", "record-7"}, {"envelope", "text"}}), kMalformed);
    EXPECT_EQ(library.error({{"op", "open"}, {"envelope", envelope}}),
              QStringLiteral("The request field \"context\" must be a text."));
    // The untouched envelope still opens, which shows that the refusals came from the changes and
    // that none of them locked the identity or disturbed its key.
    EXPECT_EQ(open("record-7", envelope), QStringLiteral("the real content"));
}

// Seal only takes text, but an envelope under this identity's key may come from anything that holds
// the root key (here the test, through the recovery data): what opens to bytes that are not text is
// refused rather than read with replacement characters.
TEST_F(LocalVaultTest, AnEnvelopeThatDoesNotHoldTextIsRefused)
{
    const CreatedIdentity identity = createIdentity();
    // The recovery key opens the recovery data to the root key, which no reply gives out directly.
    // Dereferencing the parsed key relies on its text having just come from the library.
    const crypto::SecretBytes rootKey =
        crypto::openRecovery(identity.payload.value("recovery"), *crypto::parseRecoveryKey(identity.recoveryKey));
    // Must use the same id and context as the library does for its own envelopes; otherwise the
    // library would refuse these envelopes before it ever looked at their bytes.
    const crypto::SecretBytes wrapKey = crypto::deriveSubkey(rootKey, crypto::kLocalEnvelopeKeyId, crypto::kLocalKeyContext);
    const auto sealBytes = [&](const QByteArray& bytes) {
        return crypto::sealLocalEnvelope(
            wrapKey, "ctx", crypto::SecretBytes(reinterpret_cast<const unsigned char*>(bytes.constData()), std::size_t(bytes.size())));
    };
    // Proves that envelopes sealed this way do open, so the refusal on the next line can only come
    // from the bytes. There 0xe9 opens a three-byte sequence with nothing after it.
    EXPECT_EQ(open("ctx", sealBytes("caf\xc3\xa9")), QStringLiteral("caf\u00e9"));
    EXPECT_EQ(library.error(openRequest("ctx", sealBytes("caf\xe9"))), QStringLiteral("The encrypted value does not hold text."));
}

TEST_F(LocalVaultTest, AnEnvelopeBelongsToItsIdentity)
{
    createIdentity();
    const JsonObject envelope = seal("ctx", "first identity");
    // Replaces the unlocked identity. The context stays the same, so the key is the only
    // difference.
    createIdentity();
    EXPECT_EQ(library.error(openRequest("ctx", envelope)), kRefused);
}

TEST_F(LocalVaultTest, StaleGenerationIsRefused)
{
    createIdentity();
    const qint64 generation = library.generation();
    const JsonObject envelope = seal("ctx", "value");
    // Moves the generation on by one, so the number taken above is now out of date.
    library.lock();
    for (const char* op : {"generation", "seal", "open", "generate", "create"}) {
        // Carries the fields of all the operations in the list, so that none is refused for a
        // missing one. The library is also locked here; seal and open still answer with the stale
        // sentence, which shows that the generation is checked before the lock.
        JsonObject request{{"op", op}, {"expectedGeneration", generation}, {"context", "ctx"}, {"plaintext", "p"},
                           {"envelope", envelope}, {"password", kPassword}, {"length", 20},
                           {"upper", true}, {"digits", true}, {"symbols", true}};
        EXPECT_EQ(library.error(request), kStale) << op;
    }
    // A number written as a text is refused and not converted.
    EXPECT_EQ(library.error({{"op", "generation"}, {"expectedGeneration", "1"}}),
              QStringLiteral("The request field \"expectedGeneration\" must be an integer."));
    // A stale create installed nothing.
    EXPECT_EQ(library.error({{"op", "seal"}, {"context", "c"}, {"plaintext", "p"}}), kLocked);
    // The current generation works; a null one counts as absent.
    EXPECT_EQ(library.ok({{"op", "generation"}, {"expectedGeneration", generation + 1}}).value("generation"),
              JsonValue(generation + 1));
    EXPECT_EQ(library.ok({{"op", "generation"}, {"expectedGeneration", nullptr}}).value("generation"),
              JsonValue(generation + 1));
}

TEST_F(LocalVaultTest, PublicIdentityHoldsBothPublicKeys)
{
    const CreatedIdentity identity = createIdentity();
    const QString publicIdentity = identity.payload.value("publicIdentity").toText();
    // 64 bytes need 22 groups of three, the last one padded, so 88 characters.
    ASSERT_EQ(publicIdentity.size(), 88);
    EXPECT_EQ(QByteArray::fromBase64(publicIdentity.toLatin1()).size(), 64);
    // The fixture has already removed the secret and the recovery key, so this list holds
    // everything else the create reply contains.
    EXPECT_EQ(identity.payload.keys(), (QList<QString>{"publicIdentity", "identity", "recovery"}));
    // Recovery keys read as 13 groups of four.
    EXPECT_EQ(identity.recoveryKey.size(), 64);
    // Twelve dashes separate thirteen groups, leaving 52 symbols of the 64 characters.
    EXPECT_EQ(identity.recoveryKey.count(QLatin1Char('-')), 12);
    const CreatedIdentity other = createIdentity();
    // A second create must make new keys, not hand out the first identity again.
    EXPECT_NE(other.payload.value("publicIdentity"), JsonValue(publicIdentity));
}

// Once the reply is back, the library holds no copy of the plaintext a request brought, whichever
// reader took the request: the quick one, or the strict one (for a real or an escape), which also
// reads the whole text into UTF-16 first.
TEST_F(LocalVaultTest, NoCopyOfARequestsPlaintextOutlivesTheCall)
{
#if defined(__SANITIZE_ADDRESS__)
    // Ends the test here; the scan would otherwise find freed blocks that were never given back
    // for reuse.
    GTEST_SKIP() << "AddressSanitizer keeps freed blocks unchanged in its quarantine";
#endif
    createIdentity();
    struct Case {
        const char* name;
        QByteArray before;
        QByteArray after;
    };
    const Case cases[] = {
        {"quick reader", R"({"op":"seal","context":"c","plaintext":")", R"("})"},
        {"a real", R"({"op":"seal","context":"c","weight":1.5,"plaintext":")", R"("})"},
        {"an escape", R"({"op":"seal","context":"\u0063","plaintext":")", R"("})"},
    };
    // Each case has its own plaintext, kept here only in masked form, so that this list is not
    // itself found by the scan.
    const auto plaintexts = maskedPasswords(int(std::size(cases)));
    MemoryScan scan(plaintexts);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // The plaintext ends a long run of dots: a large block freed unwiped is handed out again
        // from its front, so its end stays to be found.
        constexpr int kPadding = 8192;
        // Laid out as the opening text, 8192 dots, the plaintext and the closing text. Filling
        // everything with dots first means that only the other three pieces have to be written.
        QByteArray request(c.before.size() + kPadding + kPasswordLength + c.after.size(), '.');
        std::memcpy(request.data(), c.before.constData(), size_t(c.before.size()));
        // Unmasks one character at a time straight into the request, so that no other buffer of
        // the test ever holds the readable plaintext.
        for (int k = 0; k < kPasswordLength; ++k)
            request[c.before.size() + kPadding + k] = char(plaintexts[i][size_t(k)] ^ kMask);
        std::memcpy(request.data() + request.size() - c.after.size(), c.after.constData(), size_t(c.after.size()));
        const QByteArray reply = library.callRaw(request.constData());
        // The test's own copy has to go before the scan, or it would be reported as one the
        // library left behind.
        sodium_memzero(request.data(), size_t(request.size()));
        EXPECT_TRUE(reply.startsWith("{\"ok\":")) << c.name << ": " << reply.left(200).constData();
        // Scanned at once: a later request may reuse, and so overwrite, what this one left.
        for (const Hit& hit : scan.run()) {
            // Hits for the other plaintexts belong to other cases and are passed over, so a
            // leftover is reported against the request that brought it.
            if (hit.password == int(i))
                ADD_FAILURE() << c.name << ": the plaintext is left in " << hit.mapping << " at 0x" << std::hex << hit.address;
        }
    }
}

}  // namespace
}  // namespace quorvane::test
