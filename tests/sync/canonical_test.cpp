// The canonical JSON text and its fingerprint: the fixed form both sides hash items and revisions in.
#include "app/sync/remote_state.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

namespace quorvane {
namespace {

QString text16(std::u16string_view units)
{
    return QString(reinterpret_cast<const QChar*>(units.data()), static_cast<qsizetype>(units.size()));
}

struct CanonicalCase {
    const char* name;
    JsonValue value;
    QString expected;
};

TEST(CanonicalJson, WritesTheOneFixedForm)
{
    const CanonicalCase cases[] = {
        {"keys sorted at every level, no spaces",
         JsonObject{{QStringLiteral("b"), 1},
                    {QStringLiteral("a"), JsonArray{JsonObject{{QStringLiteral("d"), nullptr}, {QStringLiteral("c"), QStringLiteral("x")}}}}},
         QStringLiteral(R"({"a":[{"c":"x","d":null}],"b":1})")},
        {"empty map", JsonObject(), QStringLiteral("{}")},
        {"list order kept", JsonArray{3, true, false, nullptr}, QStringLiteral("[3,true,false,null]")},
        {"upper case sorts before lower case", JsonObject{{QStringLiteral("a"), 1}, {QStringLiteral("B"), 2}},
         QStringLiteral(R"({"B":2,"a":1})")},
        // By UTF-16 code units a supplementary character (a surrogate pair) sorts before U+FF00.
        {"UTF-16 code unit order", JsonObject{{text16(u"\uFF00"), 1}, {text16(u"\U00010000"), 2}},
         QStringLiteral("{\"") + text16(u"\U00010000") + QStringLiteral("\":2,\"") + text16(u"\uFF00") + QStringLiteral("\":1}")},
        {"whole real", 1.0, QStringLiteral("1.0")},
        {"large whole real", 1.2345678901234568e20, QStringLiteral("123456789012345680000.0")},
        {"exponent from 1e21", 1e21, QStringLiteral("1e+21")},
        {"small real", 0.000001, QStringLiteral("0.000001")},
        {"exponent below 1e-6", 1.5e-7, QStringLiteral("1.5e-7")},
        {"negative integer", qint64(-42), QStringLiteral("-42")},
        {"escapes", QString(QStringLiteral("\"\\/\b\t\n\f\r") + QChar(0x01) + QChar(0x1F) + QChar(0x7F) + QStringLiteral("é")),
         QString(QStringLiteral(R"("\"\\/\b\t\n\f\r\u0001\u001f)") + QChar(0x7F) + QStringLiteral("é\""))},
        {"lone surrogates escaped, pairs kept", text16(u"a\xD800z\xDC0Fy\U0001F600"),
         QString(QStringLiteral(R"("a\ud800z\udc0fy)") + text16(u"\U0001F600") + QStringLiteral("\""))},
    };
    for (const CanonicalCase& c : cases)
        EXPECT_EQ(RemoteState::canonicalText(c.value), c.expected) << c.name;
}

TEST(CanonicalJson, FingerprintIsSha256OfTheCanonicalText)
{
    EXPECT_EQ(RemoteState::fingerprint(JsonObject()),
              QStringLiteral("44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"));
    const JsonObject one{{QStringLiteral("b"), 1}, {QStringLiteral("a"), QStringLiteral("x")}};
    const JsonObject other{{QStringLiteral("a"), QStringLiteral("x")}, {QStringLiteral("b"), 1}};
    EXPECT_EQ(RemoteState::fingerprint(one), RemoteState::fingerprint(other));
    EXPECT_EQ(RemoteState::fingerprint(one),
              QString::fromLatin1(QCryptographicHash::hash(R"({"a":"x","b":1})", QCryptographicHash::Sha256).toHex()));
    // Two texts that differ only in a lone surrogate keep different fingerprints.
    EXPECT_NE(RemoteState::fingerprint(text16(u"\xD800")), RemoteState::fingerprint(text16(u"\xD801")));
}

TEST(CanonicalJson, RevisionFingerprintCoversRevisionProofCertificateAndCiphertext)
{
    const JsonObject resource{{QStringLiteral("id"), QStringLiteral("x")}, {QStringLiteral("revision"), 3},
                              {QStringLiteral("proof"), QStringLiteral("p")}, {QStringLiteral("ciphertext"), QStringLiteral("c")},
                              {QStringLiteral("updatedAt"), QStringLiteral("ignored")}};
    EXPECT_EQ(RemoteState::revisionFingerprint(resource),
              RemoteState::fingerprint(JsonObject{{QStringLiteral("certificate"), nullptr}, {QStringLiteral("ciphertext"), QStringLiteral("c")},
                                                  {QStringLiteral("proof"), QStringLiteral("p")}, {QStringLiteral("revision"), 3}}));
    for (const QString& key : {QStringLiteral("revision"), QStringLiteral("proof"), QStringLiteral("certificate"), QStringLiteral("ciphertext")}) {
        JsonObject changed = resource;
        changed.insert(key, QStringLiteral("other"));
        EXPECT_NE(RemoteState::revisionFingerprint(changed), RemoteState::revisionFingerprint(resource)) << key.toStdString();
    }
}

}  // namespace
}  // namespace quorvane
