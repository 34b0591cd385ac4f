// Server clock offsets learned from Date headers, and the HTTP date forms they are read from.
#include "app/core/security.h"

#include <gtest/gtest.h>

#include <optional>

using namespace quorvane;

namespace {

const QString kOrigin = QStringLiteral("https://vault.example");
// HTTP dates hold whole seconds, so kStart plus a multiple of 1000 passes through httpDate without
// loss.
constexpr qint64 kStart = 1'700'000'000'000;  // 2023-11-14T22:13:20Z, a whole second

// GMT stands in quotes so that it is copied as text, not read as format letters. Milliseconds are
// dropped, so callers pass whole seconds.
QString httpDate(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
}

// The steps share one SecurityCore and one origin, so their order matters: a refused or ignored
// exchange is expected to show the offset left by the step before it. The expected numbers fit the
// header's date less the midpoint of the exchange: with 2000 ms and a date of +31 s, 31 - 1 gives
// 30, while +32 s gives 31 and leaves 30 in place.
TEST(ServerClock, OffsetIsAdoptedOnlyWithinThirtySeconds)
{
    // Each step observes one exchange that starts at kStart; the offset carries over to the next.
    struct Step {
        const char* name;
        // Half of this comes off the header's date: a 1000 ms exchange with a date of +11 s gives
        // 10.5, expected as 11, and one with -10 s gives -10.5, expected as -11.
        qint64 durationMs;
        // nullopt stands for a reply without a Date header, which must leave the offset alone.
        std::optional<QString> date;
        // In whole seconds, positive when the server is ahead of the local clock.
        qint64 offsetAfter;
    };
    const Step steps[] = {
        {"never observed", 0, std::nullopt, 0},
        {"+30 accepted", 2'000, httpDate(kStart + 31'000), 30},
        {"+31 refused, earlier offset kept", 2'000, httpDate(kStart + 32'000), 30},
        {"in step", 2'000, httpDate(kStart + 1'000), 0},
        {"-30 accepted", 0, httpDate(kStart - 30'000), -30},
        {"-31 refused", 0, httpDate(kStart - 31'000), -30},
        {"a half second rounds away from zero", 1'000, httpDate(kStart + 11'000), 11},
        {"a negative half second rounds away from zero", 1'000, httpDate(kStart - 10'000), -11},
        {"a 31-second exchange is ignored", 31'000, httpDate(kStart + 15'000), -11},
        {"a 30.999-second exchange still counts", 30'999, httpDate(kStart + 20'000), 5},
        {"an unparsable header is ignored", 0, QStringLiteral("yesterday"), 5},
        {"no header is ignored", 0, std::nullopt, 5},
    };
    ManualClock clock(kStart);
    SecurityCore core(clock);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        core.observeServerClock(kOrigin, step.date, QDateTime::fromMSecsSinceEpoch(kStart),
            QDateTime::fromMSecsSinceEpoch(kStart + step.durationMs));
        EXPECT_EQ(core.serverClockOffset(kOrigin), step.offsetAfter);
    }
}

TEST(ServerClock, ServerNowAddsTheOriginsOffset)
{
    // The quarter second shows that serverNow keeps the local clock's milliseconds although the
    // offset is in whole seconds.
    ManualClock clock(kStart + 250);
    SecurityCore core(clock);
    EXPECT_EQ(core.serverNow(kOrigin).toMSecsSinceEpoch(), kStart + 250);

    // The midpoint lies 200 ms after kStart, so the difference is 11.8 s and rounds to 12.
    core.observeServerClock(kOrigin, httpDate(kStart + 12'000), QDateTime::fromMSecsSinceEpoch(kStart),
        QDateTime::fromMSecsSinceEpoch(kStart + 400));
    EXPECT_EQ(core.serverClockOffset(kOrigin), 12);
    EXPECT_EQ(core.serverNow(kOrigin).toMSecsSinceEpoch(), kStart + 250 + 12'000);
    // The offset is added to the clock as it stands at the call, so serverNow moves on by the same
    // 5 seconds without a new observation.
    clock.advanceMs(5'000);
    EXPECT_EQ(core.serverNow(kOrigin).toMSecsSinceEpoch(), kStart + 5'250 + 12'000);

    // Offsets belong to their origin.
    EXPECT_EQ(core.serverClockOffset(QStringLiteral("https://other.example")), 0);
    EXPECT_EQ(core.serverNow(QStringLiteral("https://other.example")).toMSecsSinceEpoch(), kStart + 5'250);
}

TEST(HttpDate, ParsesTheThreeForms)
{
    const QDateTime expected(QDate(1994, 11, 6), QTime(8, 49, 37), Qt::UTC);
    struct Case {
        const char* text;
        std::optional<QDateTime> parsed;
    };
    // A two-digit year is expected as 1994 for 94 and 2023 for 23. The form without a comma pads a
    // one-digit day with a blank, hence the two blanks before 6. The weekday has to be a known
    // name but need not fit the date: 16 November 1994 was a Wednesday, yet the text with Sun is
    // accepted.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", expected},
        {"Sunday, 06-Nov-94 08:49:37 GMT", expected},
        {"Sun Nov  6 08:49:37 1994", expected},
        {"Thu, 01 Jan 1970 00:00:00 GMT", QDateTime::fromMSecsSinceEpoch(0, Qt::UTC)},
        {"Tuesday, 14-Nov-23 22:13:20 GMT", QDateTime::fromMSecsSinceEpoch(kStart, Qt::UTC)},
        {"Sun Nov 16 08:49:37 1994", QDateTime(QDate(1994, 11, 16), QTime(8, 49, 37), Qt::UTC)},
        {"", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 +0000", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
        {"Sun, 06 Nov 1994  08:49:37 GMT", std::nullopt},
        {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 30 Feb 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
        {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
        {"Sonntag, 06-Nov-94 08:49:37 GMT", std::nullopt},
        {"Sun Nov  6 08:49:37 94", std::nullopt},
        {"Sun Nov 6 08:49:37 1994", std::nullopt},
        {"1994-11-06T08:49:37Z", std::nullopt},
        // Each separator, field and literal of each form in turn, with the rest well formed.
        {"Sun,_06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06-Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov-1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994T08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37_GMT", std::nullopt},
        {"Sun, 06 Nov 19x4 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:4x:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:3x GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:4 :37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08.49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49.37 GMT", std::nullopt},
        {"Sunday,_06-Nov-94 08:49:37 GMT", std::nullopt},
        {"Sunday, 06 Nov-94 08:49:37 GMT", std::nullopt},
        {"Sunday, 06-Nov 94 08:49:37 GMT", std::nullopt},
        {"Sunday, 06-Nov-94T08:49:37 GMT", std::nullopt},
        {"Sunday, 06-Nov-94 08:49:37_GMT", std::nullopt},
        {"Sunday, 06-Nov-94 08:49:37 UTC", std::nullopt},
        {"Sunday, 06-Nov-9x 08:49:37 GMT", std::nullopt},
        {"Xyz Nov  6 08:49:37 1994", std::nullopt},
        {"Sun_Nov  6 08:49:37 1994", std::nullopt},
        {"Sun Nov_ 6 08:49:37 1994", std::nullopt},
        {"Sun Nov  6_08:49:37 1994", std::nullopt},
        {"Sun Nov  6 08:49:37_1994", std::nullopt},
        {"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
        {"Sun Nov  6 08:49:37 19x4", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<QDateTime> parsed = parseHttpDate(QString::fromLatin1(c.text));
        // Stops the test on a mismatch, so that below this line parsed and c.parsed are either
        // both set or both empty.
        ASSERT_EQ(parsed.has_value(), c.parsed.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->toMSecsSinceEpoch(), c.parsed->toMSecsSinceEpoch());
        }
    }
}

}  // namespace
