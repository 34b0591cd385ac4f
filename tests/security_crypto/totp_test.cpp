/*
 * Checks the time-based one-time codes: standard vectors, the mapping from time to step, the
 * window in which a code is accepted, and the setup address. Codes for the window test are made
 * with totpCodeAtStep and handed to matchTotp, which must return the step that matched, or
 * nothing.
 */
#include "security/crypto/text_forms.h"
#include "security/crypto/totp.h"

#include <gtest/gtest.h>

#include <QUrl>
#include <QUrlQuery>

using namespace quorvane::crypto;

namespace {

const QByteArray kRfcSecret("12345678901234567890");

// RFC 6238 appendix B, SHA-1 column, cut to the last six of its eight digits.
TEST(Totp, MatchesTheStandardVectors)
{
    // The last time, 20000000000, does not fit in 32 bits, so it also checks that times stay
    // 64-bit throughout.
    const std::pair<qint64, const char*> vectors[] = {
        {59, "287082"}, {1111111109, "081804"}, {1111111111, "050471"},
        {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"},
    };
    for (const auto& [time, code] : vectors) {
        SCOPED_TRACE(time);
        EXPECT_EQ(totpCode(kRfcSecret, time), QString::fromLatin1(code));
    }
}

TEST(Totp, StepsAreFloorsOfThirtySeconds)
{
    EXPECT_EQ(totpStep(0), 0);
    EXPECT_EQ(totpStep(29), 0);
    EXPECT_EQ(totpStep(30), 1);
    // Division that truncates towards zero would give 0 here, joining the second before the epoch
    // to step 0.
    EXPECT_EQ(totpStep(-1), -1);
    EXPECT_EQ(totpCode(kRfcSecret, 30), totpCode(kRfcSecret, 59));
}

TEST(Totp, MatchesOneStepEitherSideAndNothingElse)
{
    // This time is one second into step 37037037, as 37037037 times 30 is 1111111110.
    const qint64 now = 1111111111;
    const qint64 step = totpStep(now);
    struct Case {
        const char* name;
        QString code;
        std::optional<qint64> matched;
    };
    // Returning the matched step, not just success, tells a caller which step a code belongs to.
    // The current code is 050471, so the letter case spoils one digit of a valid code, and the
    // full-width case spells that code in digits outside ASCII.
    const Case cases[] = {
        {"current", totpCodeAtStep(kRfcSecret, step), step},
        {"previous", totpCodeAtStep(kRfcSecret, step - 1), step - 1},
        {"next", totpCodeAtStep(kRfcSecret, step + 1), step + 1},
        {"two back", totpCodeAtStep(kRfcSecret, step - 2), std::nullopt},
        {"two ahead", totpCodeAtStep(kRfcSecret, step + 2), std::nullopt},
        {"five digits", totpCodeAtStep(kRfcSecret, step).left(5), std::nullopt},
        {"seven digits", totpCodeAtStep(kRfcSecret, step) + QLatin1Char('0'), std::nullopt},
        {"letters", QStringLiteral("05047a"), std::nullopt},
        {"full-width digits", QStringLiteral("\uff10\uff15\uff10\uff14\uff17\uff11"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(matchTotp(kRfcSecret, c.code, now), c.matched);
    }
}

TEST(Totp, SetupAddressCarriesTheSecretInBase32)
{
    const QByteArray secret = generateTotpSecret();
    ASSERT_EQ(secret.size(), 20);
    // Two fresh 20-byte secrets being equal by chance is practically impossible, so equality would
    // mean that the generator repeats itself.
    EXPECT_NE(secret, generateTotpSecret());
    const QUrl address(totpUri(QStringLiteral("Velmaris server"), QStringLiteral("ada@example"), secret));
    EXPECT_EQ(address.scheme(), QStringLiteral("otpauth"));
    EXPECT_EQ(address.host(), QStringLiteral("totp"));
    // Decoding the query value and comparing bytes tests the address as an authenticator app would
    // read it.
    EXPECT_EQ(decodeBase32(QUrlQuery(address).queryItemValue(QStringLiteral("secret"))), secret);
    EXPECT_EQ(QUrlQuery(address).queryItemValue(QStringLiteral("digits")), QStringLiteral("6"));
}

}  // namespace
