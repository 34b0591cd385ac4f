/*
 * Converts the vault's records, fields, groups, server connections and hosting settings to and
 * from JSON, and handles their times, identifiers and web addresses. Reading a record or field
 * splits the source object into known values, unknown keys and key order; writing joins them
 * again, so keys that are not understood here survive a save. The readers throw on a missing
 * required key or a wrong kind. Times are a count of microseconds with a UTC flag, turned into
 * text and back by the calendar arithmetic, and server addresses are reduced to one spelling per
 * origin.
 */
#include "app/core/domain.h"

#include "base/clock.h"
#include "base/errors.h"
#include "base/secure_wipe.h"
#include "app/core/templates.h"

#include <QHash>
#include <QRegularExpression>
#include <QVarLengthArray>

#include <sodium.h>

#include <array>
#include <cstring>
#include <utility>

namespace quorvane {

namespace {

// ---------------------------------------------------------------------------------------------
// Reading JSON objects: a null counts as absent; a wrong kind or a missing required key is a
// TypeError that names the key and the kind it needed.

const QString& interned(const QString& text);

[[noreturn]] void wrongKind(const QString& key, const char* kind)
{
    throw TypeError(QStringLiteral("\"%1\" must be %2").arg(key, QLatin1String(kind)));
}

// The pointer leads into `json` and holds while that object lives unchanged. Absent and null look
// alike to the readers, so an optional key set to null takes its fallback and a required one
// throws.
const JsonValue* present(const JsonObject& json, const QString& key)
{
    const JsonValue* value = json.find(key);
    return value && !value->isNull() ? value : nullptr;
}

// Each reader takes the key's value as present() gives it (none when absent or null) and the key
// for the error; the record and field readers find all their values in one walk over the object.

QString requiredText(const JsonValue* value, const QString& key)
{
    if (!value || !value->isText())
        wrongKind(key, "a text");
    return value->toText();
}

QString optionalText(const JsonValue* value, const QString& key, const QString& fallback = {})
{
    if (!value)
        return fallback;
    if (!value->isText())
        wrongKind(key, "a text");
    return value->toText();
}

std::optional<QString> nullableText(const JsonValue* value, const QString& key)
{
    if (!value)
        return std::nullopt;
    if (!value->isText())
        wrongKind(key, "a text");
    return value->toText();
}

bool requiredBool(const JsonValue* value, const QString& key)
{
    if (!value || !value->isBool())
        wrongKind(key, "a boolean");
    return value->toBool();
}

bool optionalBool(const JsonValue* value, const QString& key, bool fallback)
{
    if (!value)
        return fallback;
    if (!value->isBool())
        wrongKind(key, "a boolean");
    return value->toBool();
}

qint64 optionalInteger(const JsonValue* value, const QString& key, qint64 fallback)
{
    if (!value)
        return fallback;
    // A real is refused even when whole: integer and real are distinct kinds.
    if (!value->isInteger())
        wrongKind(key, "an integer");
    return value->toInteger();
}

const JsonArray& requiredList(const JsonValue* value, const QString& key)
{
    if (!value || !value->isList())
        wrongKind(key, "a list");
    return value->toList();
}

// Repeated texts collapse into one, at the place of the first. They go through interned() because
// the same few rights recur in record after record.
PermissionSet requiredTextSet(const JsonValue* value, const QString& key)
{
    PermissionSet set;
    for (const JsonValue& element : requiredList(value, key)) {
        if (!element.isText())
            wrongKind(key, "a list of texts");
        set.insert(interned(element.toText()));
    }
    return set;
}

// These overloads look the key up themselves, for groups, connections and hosting; records and
// fields already have their values from splitSource().
QString requiredText(const JsonObject& json, const QString& key)
{
    return requiredText(present(json, key), key);
}
QString optionalText(const JsonObject& json, const QString& key, const QString& fallback = {})
{
    return optionalText(present(json, key), key, fallback);
}
std::optional<QString> nullableText(const JsonObject& json, const QString& key)
{
    return nullableText(present(json, key), key);
}
bool requiredBool(const JsonObject& json, const QString& key)
{
    return requiredBool(present(json, key), key);
}
PermissionSet requiredTextSet(const JsonObject& json, const QString& key)
{
    return requiredTextSet(present(json, key), key);
}

// Writing side of nullableText(): an absent text keeps its key in the object, with a default
// JsonValue, instead of dropping the key.
JsonValue nullable(const std::optional<QString>& text)
{
    return text ? JsonValue(*text) : JsonValue();
}

JsonValue textList(const PermissionSet& set)
{
    JsonArray list;
    list.reserve(set.size());
    for (const QString& value : set)
        list.append(value);
    return list;
}

// ---------------------------------------------------------------------------------------------
// Objects with known keys and kept unknown ones: a record or field read from JSON keeps only the
// keys this version does not read (in extra) and, when the source placed its keys otherwise than
// a fresh object would, the order they came in. Keeping the whole source object beside the read
// fields would double every record in memory, secrets included.

// A key-order slot that stands for the next key of extra.
constexpr char kUnknownSlot = char(0xff);

// A position in this array is also the slot number kept in a key order, the enum value in the
// matching fromJson and the place in the values of toJson, so all of them must change together. N
// must stay below 255, the slot taken by unknown keys.
template <size_t N>
using KnownKeys = std::array<QString, N>;

const KnownKeys<14>& recordKeys()
{
    static const KnownKeys<14> keys{
        QStringLiteral("id"), QStringLiteral("title"), QStringLiteral("username"), QStringLiteral("password"),
        QStringLiteral("urls"), QStringLiteral("notes"), QStringLiteral("group"), QStringLiteral("server"),
        QStringLiteral("favorite"), QStringLiteral("updated"), QStringLiteral("recordType"),
        QStringLiteral("templateVersion"), QStringLiteral("fields"), QStringLiteral("permissions")};
    return keys;
}

const KnownKeys<6>& fieldKeys()
{
    static const KnownKeys<6> keys{QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("type"),
                                   QStringLiteral("value"), QStringLiteral("role"), QStringLiteral("multiline")};
    return keys;
}

// Equal texts, compared in place: keys and repeated values are short, and most differ in length.
bool sameText(const QString& a, const QString& b)
{
    return a.size() == b.size() && std::memcmp(a.constData(), b.constData(), size_t(a.size()) * sizeof(QChar)) == 0;
}

// The texts that thousands of records repeat (the local workspace, record types, rights, field
// names, types and roles of the templates), shared by every record that reads them instead of
// being held once per record. None of them is a secret.
const QString& interned(const QString& text)
{
    constexpr qsizetype kLongest = 48;
    using Table = std::array<QList<QString>, kLongest + 1>;  // by length
    static const Table known = [] {
        Table table;
        auto add = [&table](const QString& value) {
            if (value.size() <= kLongest && !table[size_t(value.size())].contains(value))
                table[size_t(value.size())].append(value);
        };
        for (const QString& value : {QStringLiteral("local"), legacyRecordType, right::read, right::write,
                                     right::remove, right::share, right::owner, right::addRecord,
                                     right::editRecord, right::deleteRecord})
            add(value);
        for (const QString& type : knownFieldTypes())
            add(type);
        for (const RecordTemplate& recordTemplate : recordTemplates()) {
            add(recordTemplate.typeId);
            for (const TemplateField& field : recordTemplate.fields) {
                add(field.label);
                add(field.type);
                add(field.role);
            }
        }
        return table;
    }();
    if (text.size() > kLongest)
        return text;
    for (const QString& candidate : known[size_t(text.size())]) {
        if (sameText(candidate, text))
            return candidate;
    }
    // Without a match the caller's own text comes back by reference, so a result made from a
    // temporary must be copied within the same expression, as the fromJson readers do.
    return text;
}

// Splits a source object into its unknown keys and, unless the source had them first and then
// every known key in the listed order, the order of all its keys (one slot per key: a known
// key's index, or kUnknownSlot for the next unknown key). Gives each known key's value as
// present() would (none when absent or null).
template <size_t N>
void splitSource(const JsonObject& json, const KnownKeys<N>& known, JsonObject& extra, QByteArray& keyOrder,
                 std::array<const JsonValue*, N>& values)
{
    // Example for fields: the keys x, id, name, type, value, role, multiline give an empty key
    // order, because assemble() by itself puts unknown keys first. With id, x, name, type, value,
    // role, multiline the order becomes 0, 0xff, 1, 2, 3, 4, 5.
    QVarLengthArray<char, 32> sourceOrder;
    std::vector<JsonObject::Entry> unknown;
    size_t nextKnown = 0;
    bool listedOrder = true;
    for (const JsonObject::Entry& entry : json) {
        size_t index = N;
        // Tries the expected key first, so a source in the listed order matches at once and skips
        // the scan.
        if (nextKnown < N && sameText(entry.first, known[nextKnown])) {
            index = nextKnown;
        } else {
            for (size_t i = 0; i < N; ++i) {
                if (sameText(entry.first, known[i])) {
                    index = i;
                    break;
                }
            }
        }
        if (index == N) {
            // An unknown key fits the listed order only ahead of the first known key.
            listedOrder = listedOrder && nextKnown == 0;
            unknown.push_back(entry);
            sourceOrder.append(kUnknownSlot);
            continue;
        }
        listedOrder = listedOrder && index == nextKnown;
        ++nextKnown;
        sourceOrder.append(static_cast<char>(index));
        // Points into `json`, so the values must be read before that object goes away.
        values[index] = entry.second.isNull() ? nullptr : &entry.second;
    }
    // A source lacking a known key keeps its order too: without multiline the slots are 0 to 4,
    // and assemble() adds multiline after them.
    listedOrder = listedOrder && nextKnown == N;
    extra = unknown.empty() ? JsonObject() : JsonObject::fromDistinctEntries(std::move(unknown));
    keyOrder = listedOrder ? QByteArray() : QByteArray(sourceOrder.constData(), sourceOrder.size());
}

// Puts the known keys' values together with extra: every slot of the key order in turn, then the
// unknown keys not yet placed, then the known keys not yet placed in the listed order. A key of
// extra that is also a known key is replaced in its place by the known value.
template <size_t N>
JsonObject assemble(const KnownKeys<N>& known, std::array<JsonValue, N>& values, const JsonObject& extra,
                    const QByteArray& keyOrder)
{
    // With no unknown keys and no special order the listed keys are the whole object, and being
    // distinct they need no inserts one by one. The values are moved out here and below, which
    // leaves the caller's array spent.
    if (extra.isEmpty() && keyOrder.isEmpty()) {
        std::vector<JsonObject::Entry> entries;
        entries.reserve(N);
        for (size_t i = 0; i < N; ++i)
            entries.emplace_back(known[i], std::move(values[i]));
        return JsonObject::fromDistinctEntries(std::move(entries));
    }
    JsonObject json;
    json.reserve(extra.size() + qsizetype(N));
    std::array<bool, N> placed{};
    auto unknown = extra.begin();
    for (const char slot : keyOrder) {
        if (slot == kUnknownSlot) {
            // Keys may have left extra since the read; a slot with no key to take is passed over.
            if (unknown != extra.end()) {
                json.insert(unknown->first, unknown->second);
                ++unknown;
            }
            continue;
        }
        const size_t index = static_cast<unsigned char>(slot);
        // The placed flag keeps a repeated slot from writing a moved-out value over the good one.
        if (index < N && !placed[index]) {
            json.insert(known[index], std::move(values[index]));
            placed[index] = true;
        }
    }
    // With an empty order this runs first, which puts the unknown keys in front; otherwise it
    // takes those that got no slot, such as keys added to extra after the read.
    for (; unknown != extra.end(); ++unknown)
        json.insert(unknown->first, unknown->second);
    for (size_t i = 0; i < N; ++i) {
        if (!placed[i])
            json.insert(known[i], std::move(values[i]));
    }
    return json;
}

// ---------------------------------------------------------------------------------------------
// Civil calendar arithmetic on the proleptic Gregorian calendar with a year 0, so every year a
// text can name maps to a day and back.

constexpr qint64 kMicrosPerSecond = 1'000'000;
constexpr qint64 kMicrosPerDay = 86'400 * kMicrosPerSecond;
// The range of times the system reads: 100,000,000 days either side of 1970.
constexpr qint64 kMaxDays = 100'000'000;
// 8.64e18, which fits a qint64 (about 9.22e18) with room for the extra day that parse() lets
// through before its final check.
constexpr qint64 kMaxMicros = kMaxDays * kMicrosPerDay;

// Rounds towards minus infinity where plain division rounds towards zero: -1 by 86,400 gives -1,
// not 0. Times before 1970 thus keep a time of day that is zero or more.
qint64 floorDiv(qint64 a, qint64 b)
{
    qint64 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

// Starts the year in March so that the leap day comes last; January and February count as months
// 10 and 11 of the year before. Example: 1970-01-01 becomes year 1969, era 4, year of era 369, day
// of year 306 and day of era 135080; 4 * 146097 + 135080 - 719468 is 0.
qint64 daysFromCivil(qint64 year, int month, int day)
{
    year -= month <= 2 ? 1 : 0;
    const qint64 era = floorDiv(year, 400);
    const qint64 yearOfEra = year - era * 400;
    const qint64 dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const qint64 dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

struct CivilDate {
    qint64 year;
    int month;
    int day;
};

// Inverse of daysFromCivil(). Day 0 becomes 719468: era 4, day of era 135080, year of era 369, day
// of year 306 and mp 10, so day 1 of month 1. The year gains one because January belongs to the
// March-based year before, giving 1970.
CivilDate civilFromDays(qint64 days)
{
    days += 719468;
    const qint64 era = floorDiv(days, 146097);
    const qint64 dayOfEra = days - era * 146097;
    // The corrections for leap days keep the division by 365 from stepping into the next year too
    // early: 135080 - 92 + 3 - 0 is 134991, and that by 365 gives 369.
    const qint64 yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const qint64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const qint64 mp = (5 * dayOfYear + 2) / 153;
    const int day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Only compares remainders with zero, so negative years work too. 2000 and year 0 are leap years,
// 1900 is not.
bool isLeapYear(qint64 year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// `month` must be 1 to 12, since the array is indexed by month - 1; parse() tests the month before
// it asks.
int daysInMonth(qint64 year, int month)
{
    static constexpr std::array<int, 12> lengths{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : lengths[static_cast<size_t>(month - 1)];
}

QString padded(qint64 value, int width)
{
    return QStringLiteral("%1").arg(value, width, 10, QLatin1Char('0'));
}

[[noreturn]] void invalidDate()
{
    throw FormatError(QStringLiteral("Invalid date format"));
}

const QString kServerMessage =
    QStringLiteral("Enter an HTTPS server origin, for example https://vault.example.com");
const QString kInvitationMessage =
    QStringLiteral("Enter a valid HTTPS invitation link ending in /invite/") + QChar(0x2026);

bool isHttps(const QUrl& url)
{
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

// User information of any kind, even an empty name before an "@", is refused: an origin names a
// host and nothing else.
bool hasUserInfo(const QUrl& url)
{
    return !url.userInfo(QUrl::FullyEncoded).isEmpty() ||
           url.authority(QUrl::FullyEncoded).contains(QLatin1Char('@'));
}

}  // namespace

// -------------------------------------------------------------------------------------------------
// PermissionSet

PermissionSet::PermissionSet(std::initializer_list<QString> values)
{
    for (const QString& value : values)
        insert(value);
}

PermissionSet PermissionSet::fromList(const QStringList& values)
{
    PermissionSet set;
    for (const QString& value : values)
        set.insert(value);
    return set;
}

// The order of first insertion is kept and each value is held once; false tells the caller that
// nothing changed.
bool PermissionSet::insert(const QString& value)
{
    if (m_values.contains(value))
        return false;
    m_values.append(value);
    return true;
}

void PermissionSet::insertAll(const PermissionSet& other)
{
    for (const QString& value : other)
        insert(value);
}

bool PermissionSet::remove(const QString& value)
{
    return m_values.removeOne(value);
}

// -------------------------------------------------------------------------------------------------
// Timestamp

Timestamp Timestamp::now(const Clock& clock)
{
    const qint64 ms = clock.nowMs();
    const int offsetSeconds = QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime).offsetFromUtc();
    // Stores what a local wall clock shows, not the instant: at ms 0 with an offset of 3600
    // seconds the value is 3,600,000,000, which reads 01:00 on 1970-01-01. The clock counts
    // milliseconds, so the last three digits are zero.
    return Timestamp((ms + qint64(offsetSeconds) * 1000) * 1000, false);
}

Timestamp Timestamp::now()
{
    return now(Clock::system());
}

Timestamp Timestamp::fromLocalWallMicros(qint64 wallMicros)
{
    return Timestamp(wallMicros, false);
}

Timestamp Timestamp::fromUtcMicros(qint64 microsSinceEpoch)
{
    return Timestamp(microsSinceEpoch, true);
}

namespace {

// The fields of a time text; absent ones are zero.
struct TimeFields {
    qint64 year = 0;
    qint64 month = 0;
    qint64 day = 0;
    qint64 hour = 0;
    qint64 minute = 0;
    qint64 second = 0;
    QStringView fraction;
    bool utc = false;
    // Set for a numeric offset; utc is then set as well, because parse() turns such a time into
    // UTC.
    bool offset = false;
    bool offsetBehind = false;  // "-"
    qint64 offsetHours = 0;
    qint64 offsetMinutes = 0;
};

// The form this system writes, "YYYY-MM-DDTHH:MM:SS.fff" with more fraction digits and a "Z"
// optional, read without the general pattern: every stored record holds one.
std::optional<TimeFields> writtenForm(QStringView text)
{
    const qsizetype size = text.size();
    // Twenty characters up to and including the dot, then at least one more; the fixed positions
    // read below rely on this.
    if (size < 21)
        return std::nullopt;
    const auto digits = [&](qsizetype from, qsizetype count, qint64& value) {
        value = 0;
        for (qsizetype i = from; i < from + count; ++i) {
            const char16_t c = text[i].unicode();
            if (c < u'0' || c > u'9')
                return false;
            value = value * 10 + (c - u'0');
        }
        return true;
    };
    TimeFields fields;
    if (text[4] != u'-' || text[7] != u'-' || text[10] != u'T' || text[13] != u':' || text[16] != u':'
        || text[19] != u'.' || !digits(0, 4, fields.year) || !digits(5, 2, fields.month)
        || !digits(8, 2, fields.day) || !digits(11, 2, fields.hour) || !digits(14, 2, fields.minute)
        || !digits(17, 2, fields.second))
        return std::nullopt;
    qsizetype end = size;
    if (text[size - 1] == u'Z') {
        fields.utc = true;
        --end;
    }
    for (qsizetype i = 20; i < end; ++i) {
        if (text[i].unicode() < u'0' || text[i].unicode() > u'9')
            return std::nullopt;
    }
    // Only a Z after the dot and no digit: left to the general pattern, like any other text for
    // which this returns nullopt.
    if (end == 20)
        return std::nullopt;
    fields.fraction = text.mid(20, end - 20);
    return fields;
}

}  // namespace

// Fills TimeFields by the quick reader or the pattern, then checks and converts both alike. A
// missing time of day counts as midnight, and without a Z or an offset the result is local. With
// an offset it becomes UTC: 12:00 at +02:00 is stored as 10:00 with the UTC flag. A text of the
// wrong form, an impossible date and a time out of range throw FormatError.
Timestamp Timestamp::parse(const QString& text)
{
    // Extended or basic ISO-8601; "T" or a blank between date and time; the fraction is cut to
    // microseconds. Digits are ASCII only.
    static const QRegularExpression pattern(QStringLiteral(
        "^([+-]?[0-9]{4,6})-?([0-9]{2})-?([0-9]{2})"
        "(?:[ T]([0-9]{2})(?::?([0-9]{2})(?::?([0-9]{2})(?:[.,]([0-9]+))?)?)?"
        "( ?[zZ]| ?([-+])([0-9]{2})(?::?([0-9]{2}))?)?)?\\z"));
    TimeFields fields;
    if (const std::optional<TimeFields> written = writtenForm(text)) {
        fields = *written;
    } else {
        // The captured views point into `text` itself.
        const QRegularExpressionMatch match = pattern.match(text);
        if (!match.hasMatch())
            invalidDate();
        // A group that took no part gives an empty text, which toLongLong() makes 0. The pattern
        // limits the digits of these groups, so no number overflows.
        const auto number = [&](int group) { return match.captured(group).toLongLong(); };
        fields.year = number(1);
        fields.month = number(2);
        fields.day = number(3);
        fields.hour = number(4);
        fields.minute = number(5);
        fields.second = number(6);
        fields.fraction = match.capturedView(7);
        fields.utc = match.hasCaptured(8);
        fields.offset = match.hasCaptured(9);
        if (fields.offset) {
            fields.offsetBehind = match.capturedView(9) == QLatin1String("-");
            fields.offsetHours = number(10);
            fields.offsetMinutes = number(11);
        }
    }

    const qint64 year = fields.year;
    const int month = int(fields.month);
    const int day = int(fields.day);
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month))
        invalidDate();
    const qint64 hour = fields.hour;
    const qint64 minute = fields.minute;
    const qint64 second = fields.second;
    // 24:00 and a leap second of 60 are refused.
    if (hour > 23 || minute > 59 || second > 59)
        invalidDate();
    // Takes six digits, filling up with zeros and dropping the rest: "5" gives 500000 and
    // "1234567" gives 123456.
    qint64 micros = 0;
    const QStringView fraction = fields.fraction;
    for (int i = 0; i < 6; ++i)
        micros = micros * 10 + (i < fraction.size() ? fraction[i].digitValue() : 0);

    const qint64 days = daysFromCivil(year, month, day);
    // Bounded before multiplying so a far year cannot overflow; an offset moves at most a day.
    if (days < -kMaxDays - 1 || days > kMaxDays + 1)
        invalidDate();
    qint64 wall = days * kMicrosPerDay +
                  ((hour * 60 + minute) * 60 + second) * kMicrosPerSecond + micros;
    const bool utc = fields.utc;
    if (fields.offset) {
        const qint64 offsetHours = fields.offsetHours;
        const qint64 offsetMinutes = fields.offsetMinutes;
        if (offsetHours > 23 || offsetMinutes > 59)
            invalidDate();
        const qint64 offset = (offsetHours * 60 + offsetMinutes) * 60 * kMicrosPerSecond;
        // A time ahead of UTC by the offset names the earlier UTC instant.
        wall += fields.offsetBehind ? offset : -offset;
    }
    if (wall < -kMaxMicros || wall > kMaxMicros)
        invalidDate();
    return Timestamp(wall, utc);
}

// Writes three fraction digits, and three more only when the microseconds need them: .123 or
// .123456. Years outside 0 to 9999 get a sign and six digits, a form that parse() reads through
// its pattern. Example: the value -1 is day -1 with 86,399,999,999 microseconds, so
// 1969-12-31T23:59:59.999999.
QString Timestamp::toIsoString() const
{
    const qint64 days = floorDiv(m_wallMicros, kMicrosPerDay);
    const qint64 ofDay = m_wallMicros - days * kMicrosPerDay;
    const CivilDate date = civilFromDays(days);
    QString year;
    if (date.year >= 0 && date.year <= 9999)
        year = padded(date.year, 4);
    else
        year = (date.year < 0 ? QStringLiteral("-") : QStringLiteral("+")) +
               padded(date.year < 0 ? -date.year : date.year, 6);
    const qint64 seconds = ofDay / kMicrosPerSecond;
    const qint64 micros = ofDay % kMicrosPerSecond;
    QString result = year + QLatin1Char('-') + padded(date.month, 2) + QLatin1Char('-') +
                     padded(date.day, 2) + QLatin1Char('T') + padded(seconds / 3600, 2) +
                     QLatin1Char(':') + padded(seconds / 60 % 60, 2) + QLatin1Char(':') +
                     padded(seconds % 60, 2) + QLatin1Char('.') + padded(micros / 1000, 3);
    if (micros % 1000 != 0)
        result += padded(micros % 1000, 3);
    if (m_utc)
        result += QLatin1Char('Z');
    return result;
}

// A local time needs the zone rules of its date, which QDateTime applies in milliseconds; the
// microseconds below that are split off first and added back. For the value -1 that is wallMs -1
// and subMs 999.
qint64 Timestamp::toMicrosSinceEpoch() const
{
    if (m_utc)
        return m_wallMicros;
    const qint64 wallMs = floorDiv(m_wallMicros, 1000);
    const qint64 subMs = m_wallMicros - wallMs * 1000;
    return toDateTime().toMSecsSinceEpoch() * 1000 + subMs;
}

QDateTime Timestamp::toDateTime() const
{
    const qint64 wallMs = floorDiv(m_wallMicros, 1000);
    if (m_utc)
        return QDateTime::fromMSecsSinceEpoch(wallMs, Qt::UTC);
    // Goes through the day number instead of year, month and day, since QDate has no year 0;
    // 2,440,588 is the Julian day of 1970-01-01. Qt settles local times that a clock change skips
    // or repeats.
    const qint64 days = floorDiv(wallMs, 86'400'000);
    const QDate date = QDate::fromJulianDay(days + 2'440'588);
    const QTime time = QTime::fromMSecsSinceStartOfDay(int(wallMs - days * 86'400'000));
    return QDateTime(date, time, Qt::LocalTime);
}

// -------------------------------------------------------------------------------------------------
// Identifiers

QString newId()
{
    // sodium_init is idempotent and thread-safe; it prepares the random source once.
    static const bool ready = sodium_init() >= 0;
    // The result of the one attempt is kept, so after a failure every later call throws too.
    if (!ready)
        throw StateError(QStringLiteral("Secure random source unavailable"));
    std::array<unsigned char, 16> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    static constexpr char digits[] = "0123456789abcdef";
    QString id(32, Qt::Uninitialized);
    // Two hex digits per byte, high half first: 0xa3 becomes "a3", so 16 random bytes (128 bits)
    // give 32 characters.
    for (size_t i = 0; i < bytes.size(); ++i) {
        id[qsizetype(2 * i)] = QLatin1Char(digits[bytes[i] >> 4]);
        id[qsizetype(2 * i + 1)] = QLatin1Char(digits[bytes[i] & 0x0f]);
    }
    return id;
}

// -------------------------------------------------------------------------------------------------
// CustomField

CustomField::CustomField() : id(newId()) {}

// Takes the id as given, even empty. fromJson starts from this constructor so that no random id is
// drawn for a field that brings its own.
CustomField::CustomField(QString id, QString name, QString type, QString value)
    : id(std::move(id)), name(std::move(name)), type(std::move(type)), value(std::move(value))
{
}

JsonObject CustomField::toJson() const
{
    std::array<JsonValue, 6> values{
        id, name,
        // Stored in lower case, as older versions wrote it; read back as "Password".
        type == QLatin1String("Password") ? QStringLiteral("password") : type,
        value, nullable(role), multiline};
    return assemble(fieldKeys(), values, extra, m_keyOrder);
}

CustomField CustomField::fromJson(const JsonObject& json)
{
    enum { Id, Name, Type, Value, Role, Multiline };
    const KnownKeys<6>& keys = fieldKeys();
    std::array<const JsonValue*, 6> at{};
    CustomField field{QString(), QString(), QString(), QString()};
    splitSource(json, keys, field.extra, field.m_keyOrder, at);
    // A field stored without an id gets a new one on each read until it is saved with it. Its key
    // order then has no slot for the id, so assemble() writes the id after the keys that came from
    // the source.
    field.id = at[Id] ? requiredText(at[Id], keys[Id]) : newId();
    field.name = interned(requiredText(at[Name], keys[Name]));
    field.value = requiredText(at[Value], keys[Value]);
    const QString type = requiredText(at[Type], keys[Type]);
    field.type = interned(type == QLatin1String("password") ? QStringLiteral("Password") : type);
    field.role = nullableText(at[Role], keys[Role]);
    if (field.role)
        field.role = interned(*field.role);
    field.multiline = optionalBool(at[Multiline], keys[Multiline], false);
    return field;
}

// -------------------------------------------------------------------------------------------------
// VaultRecord

VaultRecord::VaultRecord(QString id, QString title)
    : id(std::move(id)), title(std::move(title)), updated(Timestamp::now())
{
}

JsonObject VaultRecord::toJson() const
{
    JsonArray fieldList;
    fieldList.reserve(fields.size());
    for (const CustomField& field : fields)
        fieldList.append(field.toJson());
    // The order must be that of recordKeys(), because assemble() joins keys and values by index.
    // For four-digit years updated goes out in the form that writtenForm() reads quickly.
    std::array<JsonValue, 14> values{
        id, title, username, password, urls, notes, nullable(group), server, favorite,
        updated.toIsoString(), recordType, templateVersion, std::move(fieldList), textList(permissions)};
    return assemble(recordKeys(), values, extra, m_keyOrder);
}

// Used by fromJson: unlike the constructor above it reads no clock, since the time comes from the
// source.
VaultRecord::VaultRecord(ReadTag, QString id, QString title) : id(std::move(id)), title(std::move(title)) {}

// Id, title, server, updated, fields and permissions must be there; the other keys have defaults,
// such as legacyRecordType and template version 1 for a record that names neither. The first bad
// value throws, also from inside a field, so no partly read record gets out. Passwords, notes and
// field values are not interned, as that table is for texts that records share.
VaultRecord VaultRecord::fromJson(const JsonObject& json)
{
    enum { Id, Title, Username, Password, Urls, Notes, Group, Server, Favorite, Updated, RecordType,
           TemplateVersion, Fields, Permissions };
    const KnownKeys<14>& keys = recordKeys();
    std::array<const JsonValue*, 14> at{};
    JsonObject extra;
    QByteArray keyOrder;
    splitSource(json, keys, extra, keyOrder, at);
    VaultRecord record(ReadTag{}, requiredText(at[Id], keys[Id]), requiredText(at[Title], keys[Title]));
    record.server = interned(requiredText(at[Server], keys[Server]));
    record.username = optionalText(at[Username], keys[Username]);
    record.password = optionalText(at[Password], keys[Password]);
    record.urls = optionalText(at[Urls], keys[Urls]);
    record.notes = optionalText(at[Notes], keys[Notes]);
    record.group = nullableText(at[Group], keys[Group]);
    record.favorite = optionalBool(at[Favorite], keys[Favorite], false);
    record.updated = Timestamp::parse(requiredText(at[Updated], keys[Updated]));
    record.recordType = interned(optionalText(at[RecordType], keys[RecordType], legacyRecordType));
    record.templateVersion = optionalInteger(at[TemplateVersion], keys[TemplateVersion], 1);
    record.fields.clear();
    const JsonArray& fieldList = requiredList(at[Fields], keys[Fields]);
    record.fields.reserve(fieldList.size());
    for (const JsonValue& element : fieldList) {
        if (!element.isObject())
            wrongKind(keys[Fields], "a list of objects");
        record.fields.append(CustomField::fromJson(element.toObject()));
    }
    record.permissions = requiredTextSet(at[Permissions], keys[Permissions]);
    record.extra = std::move(extra);
    record.m_keyOrder = std::move(keyOrder);
    return record;
}

void wipe(VaultRecord& record)
{
    for (QString* text : {&record.id, &record.title, &record.username, &record.password, &record.urls,
                          &record.notes, &record.server, &record.recordType})
        wipe(*text);
    if (record.group)
        wipe(*record.group);
    // A list shared with a copy of the record is the copy's to wipe; touching it would copy it.
    if (record.fields.isDetached()) {
        for (CustomField& field : record.fields) {
            for (QString* text : {&field.id, &field.name, &field.type, &field.value})
                wipe(*text);
            if (field.role)
                wipe(*field.role);
            wipe(field.extra);
        }
    }
    // Comes after the wiping loop, since the field texts cannot be reached once the list has let
    // go of them.
    record.fields.clear();
    wipe(record.extra);
}

// -------------------------------------------------------------------------------------------------
// VaultGroup

VaultGroup::VaultGroup(QString id, QString name, QString server)
    : id(std::move(id)), name(std::move(name)), server(std::move(server))
{
}

JsonObject VaultGroup::toJson() const
{
    return JsonObject{
        {QStringLiteral("id"), id},
        {QStringLiteral("name"), name},
        {QStringLiteral("parent"), nullable(parent)},
        {QStringLiteral("server"), server},
        {QStringLiteral("restricted"), restricted},
        {QStringLiteral("description"), description},
        {QStringLiteral("permissions"), textList(permissions)},
    };
}

// Id, name, server, restricted and permissions must be present; a null or absent parent reads as
// none, and the description falls back to empty. Keys not named here are not kept, unlike those of
// a record.
VaultGroup VaultGroup::fromJson(const JsonObject& json)
{
    VaultGroup group(requiredText(json, QStringLiteral("id")),
                     requiredText(json, QStringLiteral("name")),
                     requiredText(json, QStringLiteral("server")));
    group.parent = nullableText(json, QStringLiteral("parent"));
    group.restricted = requiredBool(json, QStringLiteral("restricted"));
    group.description = optionalText(json, QStringLiteral("description"));
    group.permissions = requiredTextSet(json, QStringLiteral("permissions"));
    return group;
}

// -------------------------------------------------------------------------------------------------
// ServerConnection

ServerConnection::ServerConnection(QString id, QString name, QString url, QString status)
    : id(std::move(id)), name(std::move(name)), url(std::move(url)), status(std::move(status))
{
}

JsonObject ServerConnection::toJson() const
{
    return JsonObject{
        {QStringLiteral("id"), id},
        {QStringLiteral("name"), name},
        {QStringLiteral("url"), url},
        {QStringLiteral("status"), status},
    };
}

ServerConnection ServerConnection::fromJson(const JsonObject& json)
{
    return ServerConnection(requiredText(json, QStringLiteral("id")),
                            requiredText(json, QStringLiteral("name")),
                            requiredText(json, QStringLiteral("url")),
                            requiredText(json, QStringLiteral("status")));
}

// -------------------------------------------------------------------------------------------------
// PersonalHosting

PersonalHosting::PersonalHosting(QString mode, QString url) : mode(std::move(mode)), url(std::move(url)) {}

QString PersonalHosting::status() const
{
    if (mode == QLatin1String("local"))
        return QStringLiteral("Local only");
    return QStringLiteral("Setup pending ") + QChar(0x00B7) + QStringLiteral(" not syncing");
}

JsonObject PersonalHosting::toJson() const
{
    return JsonObject{{QStringLiteral("mode"), mode}, {QStringLiteral("url"), url}};
}

PersonalHosting PersonalHosting::fromJson(const JsonValue& json)
{
    if (json.isNull())
        return PersonalHosting();
    if (!json.isObject())
        throw TypeError(QStringLiteral("\"personalHosting\" must be an object"));
    return fromJson(json.toObject());
}

// An absent mode means "local"; an unknown one throws StateError instead of passing for one of the
// three. For self_hosted the url must pass parseServer(), whose FormatError goes on to the caller;
// the other modes take any url text, empty included.
PersonalHosting PersonalHosting::fromJson(const JsonObject& json)
{
    PersonalHosting hosting;
    hosting.mode = optionalText(json, QStringLiteral("mode"), QStringLiteral("local"));
    if (hosting.mode != QLatin1String("hosted") && hosting.mode != QLatin1String("self_hosted") &&
        hosting.mode != QLatin1String("local"))
        throw StateError(QStringLiteral("Unsupported personal hosting mode"));
    hosting.url = optionalText(json, QStringLiteral("url"));
    // Checked but kept as written: the stored text is what the user entered.
    if (hosting.mode == QLatin1String("self_hosted"))
        parseServer(hosting.url);
    return hosting;
}

// -------------------------------------------------------------------------------------------------
// Addresses

QUrl parseServer(const QString& text)
{
    // Trims outer blanks, then refuses anything beyond scheme, host and port, so that different
    // spellings of one server give equal addresses: a lone "/" path and the default port 443 are
    // removed, while a port such as 8443 stays. StrictMode keeps QUrl from repairing a mistyped
    // address.
    QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || !isHttps(url) || url.host().isEmpty() || hasUserInfo(url) ||
        url.hasQuery() || url.hasFragment())
        throw FormatError(kServerMessage);
    const QString path = url.path(QUrl::FullyEncoded);
    if (!path.isEmpty() && path != QLatin1String("/"))
        throw FormatError(kServerMessage);
    url.setPath(QString());
    if (url.port() == 443)
        url.setPort(-1);
    return url;
}

// Expects an address from parseServer(): the scheme is written as a literal, and the authority
// would carry user information along. A port appears only when it is not the default, since
// parseServer() took 443 out.
QString serverOrigin(const QUrl& server)
{
    return QStringLiteral("https://") + server.authority(QUrl::FullyEncoded);
}

QString parseServerOrigin(const QString& text)
{
    return serverOrigin(parseServer(text));
}

QUrl parseInvitation(const QString& text)
{
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || !isHttps(url) || url.host().isEmpty() || hasUserInfo(url))
        throw FormatError(kInvitationMessage);
    const QString path = url.path(QUrl::FullyEncoded);
    if (!path.startsWith(QLatin1String("/invite/")))
        throw FormatError(kInvitationMessage);
    const QStringList segments = path.mid(1).split(QLatin1Char('/'));
    // Exactly "invite" and a token that is not empty: "/invite/abc" gives two segments, "/invite/"
    // an empty second one and "/invite/abc/" three, so the last two are refused.
    if (segments.size() != 2 || segments[1].isEmpty())
        throw FormatError(kInvitationMessage);
    return url;
}

QString invitationToken(const QUrl& invitation)
{
    // The leading slash makes section 0 empty and section 1 "invite", so section 2 of
    // "/invite/abc" is "abc". Expects an address that passed parseInvitation(); a shorter path
    // gives an empty text.
    return invitation.path(QUrl::FullyDecoded).section(QLatin1Char('/'), 2, 2);
}

// Lenient where parseServer() is strict: paths, queries and plain http are accepted, a missing
// scheme becomes https, and an unusable text gives nullopt instead of a FormatError.
std::optional<QUrl> websiteUri(const QString& text)
{
    QString address = text.trimmed();
    if (address.isEmpty())
        return std::nullopt;
    for (const QChar c : address) {
        // Blanks inside are refused here because TolerantMode would encode them and accept the
        // text.
        if (c.isSpace())
            return std::nullopt;
    }
    // Looks for "://" and not for a colon alone, so that a host with a port, such as
    // localhost:8080, gets the scheme and is not read as the scheme "localhost".
    if (!address.contains(QLatin1String("://")))
        address.prepend(QLatin1String("https://"));
    const QUrl url(address, QUrl::TolerantMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        url.host().isEmpty() || hasUserInfo(url))
        return std::nullopt;
    return url;
}

}  // namespace quorvane
