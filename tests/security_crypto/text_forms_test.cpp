/*
 * Checks the text codecs for base64url, padded base64 and base32, and the hashes written in
 * base64url, against fixed answers, Qt's own encoder and round trips. The two base64 decoders are
 * driven by tables that pair a text with the bytes it must give, or with std::nullopt where it
 * must be refused. They are held to one accepted text for each byte string, while base32 is
 * allowed spaces, lower case and padding, since people type such secrets. The hash tests build on
 * the same base64url form.
 */
#include "security/crypto/text_forms.h"

#include <gtest/gtest.h>

using namespace quorvane::crypto;

namespace {

// The cast to char keeps the low eight bits, so runs may go above 127. A count of zero gives an
// empty array.
QByteArray bytesFrom(int first, int count)
{
    QByteArray bytes;
    for (int i = 0; i < count; ++i)
        bytes.append(char(first + i));
    return bytes;
}

// An empty array and std::nullopt mean different things here: the first is a successful decode of
// no bytes, the second a refusal. Comparing optionals keeps the two apart.
struct DecodeCase {
    const char* name;
    const char* text;
    std::optional<QByteArray> bytes;
};

TEST(Base64Url, DecodesOnlyTheCanonicalText)
{
    // The last symbol may carry bits that belong to no byte, and they must be zero. "AB" is 000000
    // 000001: eight bits make the byte 0 and the last four are 0001, so it is refused. "+w" and
    // "/w" have a valid length and zero spare bits, so the alphabet alone rules them out.
    const DecodeCase cases[] = {
        {"empty", "", QByteArray()},
        {"one byte", "AA", QByteArray(1, '\0')},
        {"two bytes", "AAE", QByteArray("\x00\x01", 2)},
        {"three bytes", "_-8A", QByteArray("\xff\xef\x00", 3)},
        {"unused bits set after one byte", "AB", std::nullopt},
        {"unused bits set after two bytes", "AAF", std::nullopt},
        {"padding", "AA==", std::nullopt},
        {"single padding", "AAE=", std::nullopt},
        {"one symbol", "A", std::nullopt},
        {"five symbols", "AAAAA", std::nullopt},
        {"standard alphabet plus", "+w", std::nullopt},
        {"standard alphabet slash", "/w", std::nullopt},
        {"inner space", "AA AA", std::nullopt},
        {"trailing newline", "AAAA\n", std::nullopt},
        {"non-ASCII", "AA\xc3\xa9", std::nullopt},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Reading the text as UTF-8 turns the bytes C3 A9 into one character outside ASCII, so the
        // decoder meets a wide QChar rather than two Latin-1 ones.
        EXPECT_EQ(decodeBase64Url(QString::fromUtf8(c.text)), c.bytes);
    }
}

TEST(Base64, DecodesOnlyTheCanonicalText)
{
    // The symbols @ [ ` { stand directly beside A, Z, a and z in ASCII, and the colon follows 9,
    // so a range check that is off by one shows up here. The non-ASCII text has four characters,
    // so its length passes and the symbol itself must be refused.
    const DecodeCase cases[] = {
        {"empty", "", QByteArray()},
        {"one byte", "AA==", QByteArray(1, '\0')},
        {"two bytes", "AAE=", QByteArray("\x00\x01", 2)},
        {"three bytes", "/+8A", QByteArray("\xff\xef\x00", 3)},
        {"missing padding", "AA", std::nullopt},
        {"short padding", "AA=", std::nullopt},
        {"padding after a full group", "AAAA====", std::nullopt},
        {"three padding symbols", "A===", std::nullopt},
        {"padding in the middle", "AA==AAAA", std::nullopt},
        {"unused bits set after one byte", "AB==", std::nullopt},
        {"unused bits set after two bytes", "AAF=", std::nullopt},
        {"double padding after three symbols", "AAA==", std::nullopt},
        {"url alphabet", "-_8A", std::nullopt},
        {"line break", "AAAA\nAAAA", std::nullopt},
        {"symbols beside the alphabet", "@[`{", std::nullopt},
        {"colon in the last group", "AA:=", std::nullopt},
        {"non-ASCII", "AAA\xc3\xa9", std::nullopt},
        {"every symbol", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
         QByteArray::fromBase64("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeBase64(QString::fromUtf8(c.text)), c.bytes);
    }
}

TEST(Base64, EveryLengthRoundTripsInBothAlphabets)
{
    // Lengths 0 to 70 take in each remainder modulo three, and so each padding form, many times
    // over.
    for (int length = 0; length <= 70; ++length) {
        SCOPED_TRACE(length);
        // The run ends at 249 whatever the length: length 3 gives 247, 248, 249.
        const QByteArray bytes = bytesFrom(250 - length, length);
        EXPECT_EQ(decodeBase64Url(base64Url(bytes)), bytes);
        EXPECT_EQ(decodeBase64(base64(bytes)), bytes);
        // Comparing with Qt's encoder catches a mistake made alike in encoding and decoding, which
        // a round trip would hide.
        EXPECT_EQ(base64(bytes), QString::fromLatin1(bytes.toBase64()));
        EXPECT_EQ(base64Url(bytes), QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding
                                                                       | QByteArray::OmitTrailingEquals)));
    }
}

// RFC 4648 section 10.
TEST(Base32, MatchesTheStandardVectorsAndReadsTypedSecrets)
{
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""}, {"f", "MY"}, {"fo", "MZXQ"}, {"foo", "MZXW6"}, {"foob", "MZXW6YQ"},
        {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
    };
    for (const auto& [plain, encoded] : vectors) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(base32(QByteArray(plain)), QString::fromLatin1(encoded));
        EXPECT_EQ(decodeBase32(QString::fromLatin1(encoded)), QByteArray(plain));
    }
    // Typed secrets may come in lower case, in spaced groups and with padding at the end. A
    // padding sign before further symbols is still refused below, and so is the digit 1, which
    // base32 does not use.
    EXPECT_EQ(decodeBase32(u"mzxw 6ytb oi======"), QByteArray("foobar"));
    EXPECT_EQ(decodeBase32(u"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"), QByteArray("12345678901234567890"));
    EXPECT_EQ(decodeBase32(u"MZXW1"), std::nullopt);
    EXPECT_EQ(decodeBase32(u"MZ"), std::nullopt);   // unused bits set
    EXPECT_EQ(decodeBase32(u"MZXW6Y=Q"), std::nullopt);
    EXPECT_EQ(decodeBase32(u"MYA"), std::nullopt);  // a whole symbol past the last byte
}

// SHA-256 of "" and "abc" (FIPS 180-2) in unpadded base64url; selectors of the scope of the
// identity whose keys are derived in tokens_test.cpp.
TEST(AuthorityProofHash, MatchesKnownAnswers)
{
    const QString scope = QStringLiteral("personal-NhnnUKLdUrqXiAeyoA31bZrjNUOCiZyn-vpILKhqNSg");
    EXPECT_EQ(authorityProofHash(QString()), QStringLiteral("47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU"));
    EXPECT_EQ(authorityProofHash(QStringLiteral("abc")), QStringLiteral("ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0"));
    // UTF-8, not UTF-16 or Latin-1: SHA-256 of the two bytes C3 A9.
    EXPECT_EQ(authorityProofHash(QStringLiteral("\u00e9")), base64Url(sha256(QByteArray("\xc3\xa9"))));
    EXPECT_EQ(selectorHash(scope, QStringLiteral("resource"), QStringLiteral("9e107d9d372bb6826bd81d3542a419d6")),
              QStringLiteral("yZw2TbQ-xN17VL1_SwE0xXimFO434xk7fYZtWwh8nYE"));
    EXPECT_EQ(selectorHash(scope, QStringLiteral("grant"), QStringLiteral("g-0001")),
              QStringLiteral("13HLqtbg8uVaO_ptvx6SwUQudjJIDrHAaiifl6386xM"));
}

// Identity ids and proof hashes: exactly the 43 base64url symbols of a SHA-256 digest.
TEST(Hash43, TakesOnlyFortyThreeBase64UrlSymbols)
{
    const QString hash = authorityProofHash(QStringLiteral("abc"));
    ASSERT_TRUE(isHash43(hash));
    EXPECT_FALSE(isHash43(hash.left(42)));
    EXPECT_FALSE(isHash43(hash + QLatin1Char('A')));
    // U+0141 and U+0241 both have the low byte 0x41, the letter A, so a check that narrows the
    // character to eight bits would let them through.
    for (const QChar c : {QChar(u'+'), QChar(u'/'), QChar(u'='), QChar(u' '), QChar(u'\0'), QChar(0x00e9), QChar(0x0141),
                          QChar(0x0241), QChar(0xff21)}) {
        // Replacing a symbol in the middle keeps the length at 43, so the refusal can come only
        // from the symbol.
        QString changed = hash;
        changed[20] = c;
        EXPECT_FALSE(isHash43(changed)) << int(c.unicode());
    }
}

}  // namespace
