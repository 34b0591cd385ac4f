// Organization management, rows: the small functions every management screen shares over report
// rows (copies of list elements, times, member status, the members section's filter and sort)
// and the endpoint each management change is posted to. Pure functions; any thread.

#include "app/organization/management/organization_management_api.h"

#include <QTimeZone>

#include <algorithm>

namespace quorvane {

namespace {

// The bound itself is still accepted; later seconds give no time at all.
constexpr qint64 kLatestInstant = 253'402'300'799;  // 9999-12-31T23:59:59Z
// Seven days of 86,400 seconds; the inactive bound below is thirty. A member last active 8 days
// ago (691,200 seconds) is therefore neither recent nor inactive.
constexpr qint64 kRecentSeconds = 604'800;
constexpr qint64 kInactiveSeconds = 2'592'000;

QString textOf(const JsonObject& row, const QString& key)
{
    return row.value(key).textOr();
}

// The server's own time wins whenever it is present and not null. If it then cannot be read the
// result is none, without falling back to "lastActivity".
std::optional<QDateTime> lastActivity(const JsonObject& row)
{
    const JsonValue* server = row.find(QStringLiteral("lastServerActivity"));
    return managementInstant(server && !server->isNull() ? *server : row.value(QStringLiteral("lastActivity")));
}

// Exact, case-sensitive match; elements that are not text are passed over, and a value that is not
// a list holds nothing.
bool listHolds(const JsonValue& list, const QString& text)
{
    if (!list.isList())
        return false;
    return std::any_of(list.toList().cbegin(), list.toList().cend(),
                       [&](const JsonValue& element) { return element.isText() && element.toText() == text; });
}

// A row must meet each filter that is set; an empty one lets all rows through. The activity test
// has to stay last, because its branches return the final answer directly.
bool passes(const JsonObject& row, const OrganizationMemberFilter& filter, const QDateTime& now)
{
    // Matches part of the name, username or identity id, ignoring case. A search of blanks alone
    // trims to empty and filters nothing.
    const QString search = filter.search.trimmed().toLower();
    if (!search.isEmpty()) {
        const bool found = textOf(row, QStringLiteral("displayName")).toLower().contains(search)
            || textOf(row, QStringLiteral("username")).toLower().contains(search)
            || textOf(row, QStringLiteral("identityId")).toLower().contains(search);
        if (!found)
            return false;
    }
    if (!filter.role.isEmpty() && row.value(QStringLiteral("role")) != JsonValue(filter.role))
        return false;
    if (!filter.status.isEmpty()) {
        // Read from its own field, since managementMemberStatus() has no such status: a member can
        // be active and blocked by the server at once.
        if (filter.status == QLatin1String("server-blocked")) {
            if (row.value(QStringLiteral("serverSuspended")) != JsonValue(true))
                return false;
        } else if (managementMemberStatus(row) != filter.status) {
            return false;
        }
    }
    // Verification comes from the set in the filter, not from the row, so nothing the row says
    // about itself can change it.
    const bool verified = filter.ownerVerified.contains(textOf(row, QStringLiteral("identityId")));
    if (filter.verification == QLatin1String("verified") && !verified)
        return false;
    if (filter.verification == QLatin1String("unverified") && verified)
        return false;
    if (!filter.team.isEmpty() && !listHolds(row.value(QStringLiteral("teamIds")), filter.team))
        return false;
    if (!filter.activity.isEmpty()) {
        const std::optional<QDateTime> last = lastActivity(row);
        // Also matches a row whose time is present but unreadable, because both cases give no
        // value.
        if (filter.activity == QLatin1String("never"))
            return !last;
        if (!last)
            return false;
        // Positive for times before `now`. A time ahead of `now` gives a negative age and so
        // counts as recent.
        const qint64 age = last->secsTo(now);
        if (filter.activity == QLatin1String("recent"))
            return age <= kRecentSeconds;
        if (filter.activity == QLatin1String("inactive"))
            return age >= kInactiveSeconds;
    }
    return true;
}

// Members without a display name are sorted by their identity id among the names, and lower case
// keeps "anna" next to "Anna".
QString nameKey(const JsonObject& row)
{
    const QString name = textOf(row, QStringLiteral("displayName"));
    return (name.isEmpty() ? textOf(row, QStringLiteral("identityId")) : name).toLower();
}

}  // namespace

// Elements that are not objects are dropped silently, so the result can be shorter than the list;
// the order is kept.
QList<JsonObject> managementRows(const JsonValue& value)
{
    QList<JsonObject> rows;
    if (!value.isList())
        return rows;
    rows.reserve(value.toList().size());
    for (const JsonValue& element : value.toList())
        if (element.isObject())
            rows.append(element.toObject());
    return rows;
}

// Takes whole seconds since the epoch or ISO 8601 text and returns UTC, or none when the value is
// neither.
std::optional<QDateTime> managementInstant(const JsonValue& value)
{
    if (value.isInteger()) {
        const qint64 seconds = value.toInteger();
        if (seconds < 0 || seconds > kLatestInstant)
            return std::nullopt;
        return QDateTime::fromSecsSinceEpoch(seconds, QTimeZone::utc());
    }
    // Values of other types go through the same parser as their JSON text: null becomes "null",
    // which is no date and gives none.
    const QString text = value.isText() ? value.toText() : jsonEncode(value);
    QDateTime parsed = QDateTime::fromString(text.trimmed(), Qt::ISODateWithMs);
    if (!parsed.isValid())
        return std::nullopt;
    // Report times without a zone are the server's UTC times, not this device's local ones.
    if (parsed.timeSpec() == Qt::LocalTime)
        parsed.setTimeZone(QTimeZone::utc());
    // "2024-05-01T12:00:00" stays 12:00 UTC, while "2024-05-01T12:00:00+02:00" becomes 10:00 UTC.
    return parsed.toUTC();
}

// The order matters: a member flagged both suspended and active is suspended. A row with neither
// flag true is removed.
QString managementMemberStatus(const JsonObject& member)
{
    if (member.value(QStringLiteral("suspended")) == JsonValue(true))
        return QStringLiteral("suspended");
    if (member.value(QStringLiteral("active")) == JsonValue(true))
        return QStringLiteral("active");
    return QStringLiteral("removed");
}

// Filters first, then works out each kept row's sort key once, so that the comparisons need not
// read the rows again.
QList<JsonObject> filterOrganizationMembers(const QList<JsonObject>& rows, const OrganizationMemberFilter& filter,
                                            const QDateTime& now)
{
    struct Keyed {
        JsonObject row;
        QString identityId;
        QString key;
        std::optional<QDateTime> activity;
    };
    std::vector<Keyed> kept;
    for (const JsonObject& row : rows) {
        if (!passes(row, filter, now))
            continue;
        Keyed keyed{row, textOf(row, QStringLiteral("identityId")), {}, {}};
        // An unknown or empty sort falls through to sorting by name.
        if (filter.sort == QLatin1String("activity"))
            keyed.activity = lastActivity(row);
        else if (filter.sort == QLatin1String("role"))
            keyed.key = textOf(row, QStringLiteral("role"));
        else if (filter.sort == QLatin1String("status"))
            keyed.key = managementMemberStatus(row);
        else
            keyed.key = nameKey(row);
        kept.push_back(std::move(keyed));
    }
    const bool byActivity = filter.sort == QLatin1String("activity");
    std::stable_sort(kept.begin(), kept.end(), [byActivity](const Keyed& a, const Keyed& b) {
        if (byActivity) {
            // Rows with a known time come before those without, and the newest comes first. Equal
            // times, or two missing ones, fall through to the identity id.
            if (a.activity.has_value() != b.activity.has_value())
                return a.activity.has_value();
            if (a.activity && *a.activity != *b.activity)
                return *a.activity > *b.activity;
        } else if (a.key != b.key) {
            return QString::compare(a.key, b.key, Qt::CaseSensitive) < 0;
        }
        // Breaks ties so the order does not depend on how the server listed the rows; rows with
        // equal ids keep their incoming order through the stable sort.
        return QString::compare(a.identityId, b.identityId, Qt::CaseSensitive) < 0;
    });
    QList<JsonObject> result;
    result.reserve(qsizetype(kept.size()));
    for (Keyed& keyed : kept)
        result.append(std::move(keyed.row));
    return result;
}

// Cuts the first "organization." out of the name: "organization.example" gives
// "/v1/organizations/governance/example", and a name without it is appended whole. The sizeof
// counts the closing zero, hence 14 - 1 = 13 characters.
QString managementGovernancePath(const QString& operation)
{
    QString action = operation;
    const qsizetype at = action.indexOf(QLatin1String("organization."));
    if (at >= 0)
        action.remove(at, qsizetype(sizeof "organization.") - 1);
    return QStringLiteral("/v1/organizations/governance/") + action;
}

// Operations in the table have endpoints of their own; others go to the governance path, so a new
// operation outside governance needs an entry here. The table is built once and only read
// afterwards.
QString managementEndpoint(const QString& operation)
{
    static const QMap<QString, QString> fixed{
        {QStringLiteral("membership.change"), QStringLiteral("/v1/memberships")},
        {QStringLiteral("organization.member-security"), QStringLiteral("/v1/organizations/member-security")},
        {QStringLiteral("organization.device-security"), QStringLiteral("/v1/organizations/device-security")},
        {QStringLiteral("organization.access-revoke"), QStringLiteral("/v1/organizations/access-revoke")},
        {QStringLiteral("organization.incident-update"), QStringLiteral("/v1/organizations/incident-update")},
        {QStringLiteral("organization.recovery-ownership"), QStringLiteral("/v1/organizations/recovery-ownership")},
        {QStringLiteral("organization.custody-reassign"), QStringLiteral("/v1/organizations/custody-reassign")},
    };
    return fixed.value(operation, managementGovernancePath(operation));
}

}  // namespace quorvane
