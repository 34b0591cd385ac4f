// Requests as a hostile or careless caller might send them, the password generator, and the
// device-authenticator operations on a machine without an authenticator.

#include "tests/security/security_library.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QSet>

namespace quorvane::test {
namespace {

// Sends requests to the library that SecurityLibrary loads and compares the replies with exact
// bytes, texts or values. Malformed and generation requests go as raw bytes through callRaw,
// because an encoded JsonObject cannot hold broken UTF-8, duplicate keys or chosen blanks. The
// other requests go through ok and error, which also check the shape of the reply. The library
// keeps its state for the whole process, so a new fixture object does not reset it; the fixture
// therefore locks before and after each test. Tests that need an unlocked identity send create
// first.
class RequestsTest : public ::testing::Test {
protected:
    void SetUp() override { library.lock(); }
    // TearDown runs even when a failed ASSERT has left the test body early, so an identity opened
    // by create is not still unlocked for the next test in this process.
    void TearDown() override { library.lock(); }
    SecurityLibrary library;
};

// The reply to a raw request must be strict JSON holding exactly one text under "error".
QString rawError(const SecurityLibrary& library, const QByteArray& request)
{
    // Only a pointer is passed, with no length, so the request ends at the zero byte QByteArray
    // keeps after its data. A case with a raw zero byte inside it would be cut there.
    const QByteArray reply = library.callRaw(request.constData());
    // callRaw gives an empty reply when it has no library to call or got a null pointer, and has
    // then recorded why. The empty text returned here still fails the caller's comparison, as each
    // expected error has words in it.
    if (reply.isEmpty())
        return {};
    const JsonValue decoded = strictJsonDecodeUtf8(reply);
    // This is EXPECT because ASSERT returns without a value and so cannot be used in a function
    // that returns a QString. The && order matters: the value is only read as an object once
    // isObject has held.
    EXPECT_TRUE(decoded.isObject() && decoded.toObject().size() == 1 && decoded["error"].isText()) << reply.constData();
    return decoded["error"].textOr();
}

TEST_F(RequestsTest, MalformedRequestsGetAnErrorReply)
{
    struct Case {
        const char* name;
        QByteArray request;
        QString error;
    };
    const QString notJson = QStringLiteral("The request is not valid JSON.");
    // The texts tell the stages of reading apart: UTF-8, JSON, object, operation, field type. The
    // bytes c1 a1 are a two-byte spelling of "a" (1 * 64 + 33 = 97), so a lax decoder would read
    // "generation" there; ed a0 80 spells the surrogate U+D800. The brackets in the two deep cases
    // are balanced, so depth is the only reason to refuse them. 1.0 is valid JSON but is written
    // as a real, which does not count as an integer.
    const Case cases[] = {
        {"empty text", "", notJson},
        {"invalid UTF-8", "{\"op\":\"generation\",\"x\":\"\xff\"}", "The request is not valid UTF-8 text."},
        {"overlong UTF-8", "{\"op\":\"gener\xc1\xa1tion\"}", "The request is not valid UTF-8 text."},
        {"encoded surrogate", "{\"op\":\"\xed\xa0\x80\"}", "The request is not valid UTF-8 text."},
        {"truncated", "{\"op\":\"generation\"", notJson},
        {"duplicate key", "{\"op\":\"generation\",\"op\":\"lock\"}", notJson},
        {"negative zero", "{\"op\":\"generation\",\"expectedGeneration\":-0}", notJson},
        {"too deep", QByteArray(100, '[') + QByteArray(100, ']'), notJson},
        {"deep inside an object", "{\"op\":\"seal\",\"plaintext\":" + QByteArray(80, '[') + QByteArray(80, ']') + "}", notJson},
        {"a list", "[]", "The request must be a JSON object."},
        {"a text", "\"lock\"", "The request must be a JSON object."},
        {"no op", "{}", "The request does not name an operation."},
        {"op not a text", "{\"op\":7}", "The request does not name an operation."},
        {"unknown op", "{\"op\":\"format_disk\"}", "The security library does not offer the operation \"format_disk\"."},
        {"real generation", "{\"op\":\"generation\",\"expectedGeneration\":1.0}",
         "The request field \"expectedGeneration\" must be an integer."},
        {"plaintext not a text", "{\"op\":\"seal\",\"context\":\"c\",\"plaintext\":5}",
         "The request field \"plaintext\" must be a text."},
        {"length not an integer", "{\"op\":\"generate\",\"length\":\"24\",\"upper\":true,\"digits\":true,\"symbols\":true}",
         "The request field \"length\" must be an integer."},
    };
    // The case name is attached to this comparison only. A failure recorded inside rawError shows
    // the reply but not the case it came from.
    for (const Case& c : cases)
        EXPECT_EQ(rawError(library, c.request), c.error) << c.name;
    // A null pointer has its own error, unlike the empty text in the table. It cannot go through
    // rawError, since constData of an empty QByteArray still points to a zero byte.
    const JsonValue nullReply = strictJsonDecodeUtf8(library.callRaw(nullptr));
    EXPECT_EQ(nullReply["error"], JsonValue("The request is empty.")) << "null pointer";
}

// The bridge sends these two forms around every request; whatever path the library takes for
// them, the reply bytes are those of any other request.
TEST_F(RequestsTest, GenerationRequestsGetExactReplies)
{
    // Nothing in the table below locks or unlocks, so this number stays current for every case
    // until the padded lock at the end.
    const QByteArray current = QByteArray::number(library.generation());
    const QByteArray ok = "{\"ok\":{\"generation\":" + current + "}}";
    const QByteArray stale = "{\"error\":\"Unlock cancelled.\"}";
    const QByteArray notJson = "{\"error\":\"The request is not valid JSON.\"}";
    // The text stops just before the number, so each case can append digits that an encoder would
    // not write, such as a leading zero or -0.
    const QByteArray expecting = "{\"op\":\"generation\",\"expectedGeneration\":";
    struct Case {
        const char* name;
        QByteArray request;
        QByteArray reply;
    };
    // With a current generation of 7, the cases send 7 (accepted), 8 (stale) and 07, which JSON
    // does not allow as a number. The nineteen-digit value is 10 to the power 18 and still fits a
    // signed 64-bit integer, so it is well formed and merely stale.
    const Case cases[] = {
        {"plain", "{\"op\":\"generation\"}", ok},
        {"plain with a blank", "{\"op\":\"generation\" }", ok},
        {"current", expecting + current + "}", ok},
        {"current with a blank", expecting + current + " }", ok},
        {"stale", expecting + QByteArray::number(library.generation() + 1) + "}", stale},
        {"negative", expecting + "-1}", stale},
        {"nineteen digits", expecting + "1000000000000000000}", stale},
        {"leading zero", expecting + "0" + current + "}", notJson},
        {"negative zero", expecting + "-0}", notJson},
        {"no digits", expecting + "}", notJson},
        {"trailing text", expecting + current + "}x", notJson},
    };
    // The raw bytes are compared without decoding, so a changed blank in a reply fails too.
    for (const Case& c : cases)
        EXPECT_EQ(library.callRaw(c.request.constData()), c.reply) << c.name;

    // Another request padded to the length of the expecting form, with a number where that form
    // has one, is read in full: this lock locks.
    const QByteArray paddedLock = QByteArray("{\"op\":\"lock\",\"expectedGeneration\":").leftJustified(expecting.size(), ' ');
    // "lock" is six characters shorter than "generation", so leftJustified adds six blanks after
    // the colon, where JSON allows them. The reply must carry the generation after the lock, one
    // above the number sent.
    EXPECT_EQ(library.callRaw((paddedLock + current + "}").constData()),
              "{\"ok\":{\"generation\":" + QByteArray::number(current.toLongLong() + 1) + "}}");
    // Asking again shows that the lock changed the library's state and not just its reply.
    EXPECT_EQ(library.generation(), current.toLongLong() + 1);
}

TEST_F(RequestsTest, RepliesAreStrictJsonEvenForAwkwardText)
{
    // create leaves the new identity unlocked, so the seal below needs no unlock request.
    library.ok({{"op", "create"}, {"password", "correct horse battery staple"}});
    // Control characters, quotes, a NUL and characters outside the basic plane survive exactly.
    const QString awkward = QStringLiteral("a\"b\\c\n\t\u0001") + QChar(u'\0') + QStringLiteral("\U0001F600\u2028end");
    // The text serves as context and as plaintext, so it has to survive in both fields. Its NUL
    // must travel as a JSON escape, because a raw zero byte would end the request early.
    const JsonObject envelope = library.ok({{"op", "seal"}, {"context", awkward}, {"plaintext", awkward}});
    EXPECT_EQ(library.ok({{"op", "open"}, {"context", awkward}, {"envelope", envelope}}).value("plaintext"),
              JsonValue(awkward));
    // Unknown keys are ignored.
    EXPECT_EQ(library.ok({{"op", "generation"}, {"extra", JsonObject{{"a", 1}}}}).keys(), QList<QString>{"generation"});
}

TEST_F(RequestsTest, GeneratedPasswordsFollowTheRules)
{
    // The four sets share no character. They leave out l, o, I, O, 0 and 1, so a password with one
    // of those fails the sum check below.
    const QString lower = QStringLiteral("abcdefghijkmnpqrstuvwxyz");
    const QString upper = QStringLiteral("ABCDEFGHJKLMNPQRSTUVWXYZ");
    const QString digits = QStringLiteral("23456789");
    const QString symbols = QStringLiteral("!#$%&*+-=?@^_~");
    struct Case {
        int length;
        bool upper;
        bool digits;
        bool symbols;
    };
    // Length 4 with every set switched on is the tightest case: each set must appear, so the
    // password holds exactly one character from each. 4 and 1024 are also the ends of the accepted
    // range.
    const Case cases[] = {
        {24, true, true, true}, {12, false, false, false}, {64, true, false, true},
        {4, true, true, true},  {13, false, true, false},  {1024, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << c.upper << c.digits << c.symbols);
        QSet<QString> seen;
        for (int round = 0; round < 20; ++round) {
            // Works while locked.
            const QString password = library
                                         .ok({{"op", "generate"},
                                              {"length", c.length},
                                              {"upper", c.upper},
                                              {"digits", c.digits},
                                              {"symbols", c.symbols}})
                                         .value("password")
                                         .textOr();
            ASSERT_EQ(password.size(), c.length);
            auto count = [&](const QString& set) {
                return std::count_if(password.begin(), password.end(), [&](QChar ch) { return set.contains(ch); });
            };
            EXPECT_GT(count(lower), 0) << password.toStdString();
            // The comparison works both ways: a chosen set must appear at least once, and a set
            // that was not chosen must not appear at all.
            EXPECT_EQ(count(upper) > 0, c.upper) << password.toStdString();
            EXPECT_EQ(count(digits) > 0, c.digits) << password.toStdString();
            EXPECT_EQ(count(symbols) > 0, c.symbols) << password.toStdString();
            // As the sets do not overlap, the counts add up to the length only if every character
            // belongs to one of them.
            EXPECT_EQ(count(lower) + count(upper) + count(digits) + count(symbols), c.length) << password.toStdString();
            seen.insert(password);
        }
        // Even at length 4 there are 24 * 24 * 8 * 14 choices in 24 orders, or 1548288 passwords,
        // so a repeat among 20 even draws is very unlikely.
        EXPECT_EQ(seen.size(), 20);
    }
    // Lengths beyond any int are refused, not cut to the int they end in (24).
    for (qint64 length : {qint64(0), qint64(3), qint64(-1), qint64(1025), qint64(1) << 40, (qint64(1) << 32) + 24,
                          -(qint64(1) << 32) + 24}) {
        // 3 and 1025 lie just outside the range whose ends the table above accepts.
        EXPECT_EQ(library.error({{"op", "generate"}, {"length", length}, {"upper", true}, {"digits", true}, {"symbols", true}}),
                  QStringLiteral("The password length must be from 4 to 1024 characters."))
            << length;
    }
}

TEST_F(RequestsTest, DeviceAuthenticatorIsUnavailableHere)
{
    JsonObject created = library.ok({{"op", "create"}, {"password", "correct horse battery staple"}});
    // The application names the identity by its stored "publicIdentity" text; the 43-character
    // hash of it is refused like any other identity.
    const QString publicIdentity = created.value("publicIdentity").toText();
    // 88 base64 characters stand for 64 to 66 bytes, depending on the padding. ASSERT stops here,
    // since the requests below depend on this text.
    ASSERT_EQ(publicIdentity.size(), 88);
    // The hash is taken over the decoded bytes, not the base64 text. Its 32 bytes make 44 base64
    // characters, or 43 without the closing equals sign.
    const QString identityId = QString::fromLatin1(
        QCryptographicHash::hash(QByteArray::fromBase64(publicIdentity.toLatin1()), QCryptographicHash::Sha256)
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    // Only the password and the public identity vary; the other fields stay valid, so a refusal
    // can be traced to one of these two.
    auto enroll = [&](const QString& password, const QString& id) {
        return library.error({{"op", "local_hello_enroll"},
                              {"credentialId", "0123456789abcdef0123456789abcdef"},
                              {"password", password},
                              {"secret", created.value("secret")},
                              {"identity", created.value("identity")},
                              {"publicIdentity", id},
                              {"window", 0}});
    };
    const QString unavailable = QStringLiteral("Windows Hello is not available on this device.");
    // The password is checked before anything else.
    EXPECT_EQ(enroll("not the password", publicIdentity), QStringLiteral("The master password is not correct."));
    for (const QString& other : {QStringLiteral("another identity"), identityId})
        EXPECT_EQ(enroll("correct horse battery staple", other),
                  QStringLiteral("The identity does not match the one that is being protected."));
    // With the password and identity both right, the request gets as far as the authenticator,
    // which this machine lacks.
    EXPECT_EQ(enroll("correct horse battery staple", publicIdentity), unavailable);
    library.lock();
    EXPECT_EQ(library.error({{"op", "local_hello_unlock"},
                             {"version", 1},
                             {"credentialId", "0123456789abcdef0123456789abcdef"},
                             {"protectedKey", "AAAA"},
                             {"publicIdentity", publicIdentity},
                             {"window", 0}}),
              unavailable);
    // The refused device unlock must not have opened the identity.
    EXPECT_EQ(library.error({{"op", "seal"}, {"context", "c"}, {"plaintext", "p"}}),
              QStringLiteral("The identity is locked. Unlock it first."));
    // Removing is idempotent.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(library.ok({{"op", "local_hello_delete"}, {"credentialId", "0123456789abcdef0123456789abcdef"}}),
                  JsonObject{});

    // Damaged request values are named before the missing authenticator.
    JsonObject enrollment{{"op", "local_hello_enroll"},
                          {"credentialId", "0123456789abcdef0123456789abcdef"},
                          {"password", "correct horse battery staple"},
                          {"secret", created.value("secret")},
                          {"identity", created.value("identity")},
                          {"publicIdentity", publicIdentity},
                          {"window", 0}};
    // The damaged value goes into a copy, because the loop below still needs enrollment with its
    // valid secret.
    JsonObject damagedSecret = enrollment;
    damagedSecret.insert(QStringLiteral("secret"), QStringLiteral("not a device secret"));
    EXPECT_EQ(library.error(damagedSecret),
              QStringLiteral("The device secret is damaged. Restore your identity backup with the recovery key."));
    for (const QString& id : {QString(), QString(1025, QLatin1Char('c'))}) {
        SCOPED_TRACE(id.size());
        const QString invalidId = QStringLiteral("The Windows Hello credential id is not valid.");
        EXPECT_EQ(library.error({{"op", "local_hello_delete"}, {"credentialId", id}}), invalidId);
        // insert replaces the value under an existing key, so each pass changes only the
        // credential id and the rest of the request stays valid.
        enrollment.insert(QStringLiteral("credentialId"), id);
        EXPECT_EQ(library.error(enrollment), invalidId);
    }
}

}  // namespace
}  // namespace quorvane::test
