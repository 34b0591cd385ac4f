// The Audit section's filters without a console: the "From" and "Through" bounds as one table in
// a fixed time zone (a plain date, a date-time, the days the clocks change, half-typed texts), and
// the filter over a report's rows (search over the whole row's JSON, operation, bounds, rows
// without time, non-map elements).
#include "app/interface/management/audit_section.h"

#include <gtest/gtest.h>

namespace quorvane::test {
namespace {

const QTimeZone kBerlin(QByteArrayLiteral("Europe/Berlin"));

qint64 berlin(int year, int month, int day, int hour, int minute, int second)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), kBerlin).toMSecsSinceEpoch();
}

struct BoundCase {
    const char* name;
    QString text;
    qint64 inside;                   // an instant the bound lets through
    std::optional<qint64> outside;   // the first instant it stops (none: no bound at all)
};

TEST(AuditFilterTest, ThroughRunsToTheEndOfTheLocalDayAndADateTimeIsTakenAsGiven)
{
    ASSERT_TRUE(kBerlin.isValid());
    const BoundCase cases[] = {
        {"plain date", QStringLiteral("2026-03-04"), berlin(2026, 3, 4, 23, 59, 59), berlin(2026, 3, 5, 0, 0, 0)},
        // 23 hours long: a fixed day's seconds would let an hour of the next day in.
        {"clocks go forward", QStringLiteral("2026-03-29"), berlin(2026, 3, 29, 23, 59, 59), berlin(2026, 3, 30, 0, 0, 0)},
        // 25 hours long: a fixed day's seconds would drop its last hour.
        {"clocks go back", QStringLiteral("2026-10-25"), berlin(2026, 10, 25, 23, 59, 59), berlin(2026, 10, 26, 0, 0, 0)},
        {"date-time", QStringLiteral("2026-03-04T12:30"), berlin(2026, 3, 4, 12, 30, 0), berlin(2026, 3, 4, 12, 30, 0) + 1},
        {"date-time with seconds and a space", QStringLiteral("2026-03-04 12:30:15"), berlin(2026, 3, 4, 12, 30, 15),
         berlin(2026, 3, 4, 12, 30, 15) + 1},
        {"date-time in UTC", QStringLiteral("2026-03-04T11:30:00Z"), berlin(2026, 3, 4, 12, 30, 0),
         berlin(2026, 3, 4, 12, 30, 0) + 1},
        {"half-typed date", QStringLiteral("2026-03"), 0, std::nullopt},
        {"no such day", QStringLiteral("2026-02-30"), 0, std::nullopt},
        {"empty", QString(), 0, std::nullopt},
        {"words", QStringLiteral("yesterday"), 0, std::nullopt},
    };
    for (const BoundCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<qint64> end = auditThroughEnd(c.text, kBerlin);
        ASSERT_EQ(end.has_value(), c.outside.has_value());
        if (!end)
            continue;
        EXPECT_EQ(*end, *c.outside);
        EXPECT_LT(c.inside, *end);
    }
}

TEST(AuditFilterTest, FromStartsAtTheFirstInstantOfTheLocalDay)
{
    EXPECT_EQ(auditFromBound(QStringLiteral("2026-03-29"), kBerlin), berlin(2026, 3, 29, 0, 0, 0));
    EXPECT_EQ(auditFromBound(QStringLiteral("2026-10-25T02:30+02:00"), kBerlin),
              QDateTime::fromString(QStringLiteral("2026-10-25T00:30:00Z"), Qt::ISODate).toMSecsSinceEpoch());
    EXPECT_EQ(auditFromBound(QStringLiteral("2026-1"), kBerlin), std::nullopt);
}

TEST(AuditFilterTest, TheFilterReadsEachRowOnceAndAppliesEveryCondition)
{
    const qint64 day = QDateTime(QDate(2026, 3, 4), QTime(0, 0), QTimeZone::utc()).toSecsSinceEpoch();
    const JsonArray rows{
        JsonObject{{"id", "a"}, {"action", "membership.change"}, {"actor", "Robin"}, {"time", day + 60}},
        JsonObject{{"id", "b"}, {"operation", "grant.offer"}, {"created", "2026-03-05T08:00:00Z"}, {"detail", "Payroll"}},
        QStringLiteral("not a row"),
        JsonObject{{"id", "c"}, {"kind", "observation.coverage"}},  // no time at all
        JsonObject{{"id", "d"}, {"time", day + 3600}},               // no event name
    };
    const AuditIndex index{JsonValue(rows)};
    ASSERT_EQ(index.size(), 4);
    EXPECT_EQ(index.operations(), (QStringList{"membership.change", "grant.offer", "observation.coverage"}));
    const auto ids = [&](const AuditIndex::Filter& filter) {
        QStringList shown;
        for (int position : index.filter(filter))
            shown.append(index.row(position).value(QStringLiteral("id")).textOr());
        return shown.join(QLatin1Char(','));
    };
    const QTimeZone utc = QTimeZone::utc();
    struct Case {
        const char* name;
        AuditIndex::Filter filter;
        const char* shown;
    };
    const Case cases[] = {
        {"nothing set", {}, "a,b,c,d"},
        {"search is not case sensitive", {.search = QStringLiteral("ROBIN")}, "a"},
        {"search matches a key name", {.search = QStringLiteral("detail")}, "b"},
        {"search is not trimmed", {.search = QStringLiteral(" robin")}, ""},
        {"operation from the fallback key", {.operation = QStringLiteral("grant.offer")}, "b"},
        {"from drops earlier rows and rows without time",
         {.from = auditFromBound(QStringLiteral("2026-03-05"), utc)}, "b"},
        {"through keeps the whole day", {.throughEnd = auditThroughEnd(QStringLiteral("2026-03-04"), utc)}, "a,d"},
        {"every condition at once",
         {.search = QStringLiteral("membership"), .operation = QStringLiteral("membership.change"),
          .from = auditFromBound(QStringLiteral("2026-03-04"), utc),
          .throughEnd = auditThroughEnd(QStringLiteral("2026-03-04T00:01"), utc)},
         "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids(c.filter), QString::fromUtf8(c.shown));
    }
    EXPECT_TRUE(index.covers(index.rows()));
    EXPECT_FALSE(index.covers(JsonValue(JsonArray(rows)))) << "a list with the same content is another report";
}

}  // namespace
}  // namespace quorvane::test
