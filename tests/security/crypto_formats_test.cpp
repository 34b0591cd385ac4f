// The stateless formats that the library and the test server share: base64 forms, recovery key
// text, UTF-8 checking and the key schedule's known answers.

#include "security/crypto/encoding.h"
#include "security/crypto/identity_format.h"
#include "security/crypto/key_schedule.h"
#include "tests/security/security_library.h"

#include <gtest/gtest.h>

namespace quorvane::crypto {
namespace {

// Pins the stateless conversions one by one, with no identity and no unlocked library. The format
// tests run tables of accepted and refused texts through the decoders, and what decodes is encoded
// again to show that each value has a single text. The derivation tests compare subkeys and an
// identity id with fixed answers, then check that keys made from one root repeat and differ from
// each other. The tests share no state; this helper gives the known answers a root key that is the
// same in every run.
SecretBytes sequence(unsigned char first, std::size_t size)
{
    SecretBytes bytes(size);
    // The cast wraps at 256. Starting at 0x80 with 32 bytes gives 0x80 to 0x9f, so no wrap happens
    // here.
    for (std::size_t i = 0; i < size; ++i)
        bytes.data()[i] = static_cast<unsigned char>(first + i);
    return bytes;
}

TEST(CryptoFormatsTest, Base64DecodesOnlyCanonicalText)
{
    struct Case {
        const char* text;
        Base64 variant;
        const char* hex;  // nullptr: refused
    };
    // "+/8=" is 62, 63, 60, or the bits 11111011 11111111 00: two bytes and two spare zero bits.
    // In "AB==" the B leaves a one among four spare bits, so it is a second spelling of 00 and
    // refused. The literals with \xc3\xa9 are split because a hex escape would take the following
    // A as another digit; they hold one character beyond ASCII and otherwise have a valid length.
    const Case cases[] = {
        {"AA==", Base64::Standard, "00"},
        {"", Base64::Standard, ""},
        {"+/8=", Base64::Standard, "fbff"},
        {"AB==", Base64::Standard, nullptr},  // trailing bits set
        {"AA", Base64::Standard, nullptr},  // padding missing
        {"AA=", Base64::Standard, nullptr},
        {"AA==AA==", Base64::Standard, nullptr},
        {"A A=", Base64::Standard, nullptr},
        {"-_8", Base64::Standard, nullptr},
        {"AA", Base64::UrlNoPadding, "00"},
        {"-_8", Base64::UrlNoPadding, "fbff"},
        {"AA==", Base64::UrlNoPadding, nullptr},
        {"+/8", Base64::UrlNoPadding, nullptr},
        {"AB", Base64::UrlNoPadding, nullptr},
        {"A", Base64::UrlNoPadding, nullptr},
        {"\xc3\xa9" "AA", Base64::UrlNoPadding, nullptr},
        {"AAF=", Base64::Standard, nullptr},  // trailing bits set after two bytes
        {"A===", Base64::Standard, nullptr},
        {"AAAA====", Base64::Standard, nullptr},
        {"AA=A", Base64::Standard, nullptr},
        {"/+8A", Base64::Standard, "ffef00"},
        {"\xc3\xa9" "AA=", Base64::Standard, nullptr},
    };
    for (const Case& c : cases) {
        const auto decoded = decodeBase64(QString::fromUtf8(c.text), c.variant);
        // The fast decoder for public values (ciphertexts, nonces) takes exactly the same texts.
        if (c.variant == Base64::Standard) {
            const auto fast = decodePublicBase64(QString::fromUtf8(c.text));
            EXPECT_EQ(fast.has_value(), decoded.has_value()) << c.text;
            // Both must hold a value before either is dereferenced; a disagreement is already
            // reported by the line above.
            if (fast && decoded) {
                EXPECT_EQ(*fast, decoded->toByteArray()) << c.text;
            }
        }
        // A null hex means refusal, while an empty one means success with zero bytes, as for the
        // empty text.
        if (!c.hex) {
            EXPECT_FALSE(decoded.has_value()) << c.text;
            continue;
        }
        // Stops the test here, since the next lines dereference the result.
        ASSERT_TRUE(decoded.has_value()) << c.text;
        EXPECT_EQ(decoded->toByteArray().toHex(), QByteArray(c.hex)) << c.text;
        // Encoding the bytes again must give back the very text that was accepted.
        EXPECT_EQ(encodeBase64(*decoded, c.variant), QString::fromUtf8(c.text));
    }
}

TEST(CryptoFormatsTest, Utf8CheckRefusesWhatStrictDecodersRefuse)
{
    struct Case {
        QByteArray bytes;
        bool valid;
    };
    // The second case mixes sequences of two, three and four bytes. 0xc0 0xaf would spell 0x2f in
    // two bytes, and 0xed 0xa0 0x80 would be U+D800.
    const Case cases[] = {
        {"plain", true},
        {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x94\x91", true},
        {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xc0\xaf", false},  // overlong '/'
        {"\xe0\x80\xaf", false},  // overlong '/'
        {"\xed\xa0\x80", false},  // surrogate
        {"\xe4\xb8", false},  // cut short
        {"\x80", false},
        {"\xff", false},
        {"\xc3" "A", false},  // a lead byte followed by ASCII
    };
    for (const Case& c : cases)
        EXPECT_EQ(isValidUtf8(c.bytes.constData(), static_cast<std::size_t>(c.bytes.size())), c.valid) << c.bytes.toHex().constData();
    // The given size ends the text even where the bytes after it would complete the sequence.
    const QByteArray completedAfterTheEnd("ab\xc3\xa9");
    // Three bytes cover a, b and the lead byte 0xc3; its continuation 0xa9 lies just outside.
    EXPECT_FALSE(isValidUtf8(completedAfterTheEnd.constData(), 3));
}

TEST(CryptoFormatsTest, RecoveryKeyTextRoundTripsAndRefusesNearMisses)
{
    for (int round = 0; round < 50; ++round) {
        const SecretBytes key = SecretBytes::random(32);
        const QString text = recoveryKeyText(key);
        // 32 bytes are 256 bits, which need 52 symbols of five bits; 13 groups of four take 12
        // dashes, so 64 characters.
        ASSERT_EQ(text.size(), 64);
        const auto parsed = parseRecoveryKey(text);
        ASSERT_TRUE(parsed.has_value()) << text.toStdString();
        EXPECT_TRUE(parsed->equals(key));
    }
    const QString zeros = recoveryKeyText(SecretBytes(32));
    EXPECT_EQ(zeros, QStringLiteral("AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA"));
    // 52 symbols carry 260 bits, so the last one has four spare bits, and a final B sets one of
    // them. The four joined keys are 208 symbols that decode evenly to 130 zero bytes, so only the
    // length gives them away.
    for (const char* text : {
             "AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAB",  // trailing bits set
             "AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAA",  // one short
             "AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAAA",  // one too many
             "AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAA8",  // not in the alphabet
             // four keys run together
             "AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA"
             "AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA"
             "AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA"
             "AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA",
         }) {
        EXPECT_FALSE(parseRecoveryKey(QString::fromLatin1(text)).has_value()) << text;
    }
}

// Known answers computed with libsodium 1.0.18 (crypto_kdf_derive_from_key, crypto_hash_sha256)
// independently of this code base.
TEST(CryptoFormatsTest, KeyScheduleKnownAnswers)
{
    const SecretBytes root = sequence(0x80, 32);
    const char* const expected[] = {
        "UTxNTg-Y4Toa_qN3eG08HwwABps7CnTcVp5lmddjF1o",
        "RnY8z5T_y5OUsWJJui4L1UosD7Xpe9y6B-TzriFFZEM",
        "k88BNPgiSy_N6hjB3cnyzg-fnB0UV7BXRygZwgyG1Ss",
    };
    // Ids count from 1 and the table from 0, hence the shift by one.
    for (std::uint64_t id = 1; id <= 3; ++id)
        EXPECT_EQ(encodeBase64(deriveSubkey(root, id, kRemoteKeyContext), Base64::UrlNoPadding),
                  QString::fromLatin1(expected[id - 1]));

    const QByteArray publicIdentity = QByteArray::fromBase64(
        "A6EHv/POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg1gHLWNliA0a7qMprfkSE4OFHtIaKOO3XpZdDSzRZiVA==");
    EXPECT_EQ(identityIdOf(publicIdentity), QStringLiteral("NhnnUKLdUrqXiAeyoA31bZrjNUOCiZyn-vpILKhqNSg"));
}

TEST(CryptoFormatsTest, IdentityKeysFollowFromTheRootKeyAlone)
{
    const SecretBytes root = SecretBytes::random(32);
    const IdentityKeys first = deriveIdentityKeys(root);
    const IdentityKeys second = deriveIdentityKeys(root.copy());
    EXPECT_EQ(publicIdentityBytes(first), publicIdentityBytes(second));
    // libsodium's 64-byte Ed25519 secret key is the seed followed by the public key, so its right
    // half must match.
    EXPECT_EQ(first.signingSecretKey.toByteArray().right(32), first.signingPublicKey);
    const IdentityKeys other = deriveIdentityKeys(SecretBytes::random(32));
    EXPECT_NE(publicIdentityBytes(first), publicIdentityBytes(other));
    // The local envelope key, the identity keys and the remote keys are all different.
    const QByteArray local = deriveSubkey(root, kLocalEnvelopeKeyId, kLocalKeyContext).toByteArray();
    // One root serves several purposes, kept apart only by id and context; if two of these were
    // equal, a key for one purpose would also open what belongs to the other.
    EXPECT_NE(local, deriveSubkey(root, 1, kRemoteKeyContext).toByteArray());
    EXPECT_NE(local, deriveSubkey(root, kIdentitySharingKeyId, kIdentityKeyContext).toByteArray());
    EXPECT_NE(local, root.toByteArray());
}

}  // namespace
}  // namespace quorvane::crypto
