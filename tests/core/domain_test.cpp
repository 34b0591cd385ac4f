#include "app/core/domain.h"
#include "app/core/identity_id.h"
#include "base/secure_wipe.h"

#include "base/clock.h"
#include "base/errors.h"
#include "base/strict_json.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>

#include <functional>
#include <ostream>
#include <optional>

using namespace quorvane;

// Readable texts in failure messages.
inline void PrintTo(const QString& value, std::ostream* out)
{
    *out << '"' << value.toStdString() << '"';
}

namespace {

const QString kServerMessage =
    QStringLiteral("Enter an HTTPS server origin, for example https://vault.example.com");
const QString kInvitationMessage =
    QStringLiteral("Enter a valid HTTPS invitation link ending in /invite/") + QChar(0x2026);

JsonObject object(const char* utf8)
{
    return strictJsonDecode(QString::fromUtf8(utf8)).toObject();
}

QString text(const JsonObject& json)
{
    return strictJsonEncode(json);
}

// The kind and message of what a call throws, or "ok".
QString failure(const std::function<void()>& call)
{
    try {
        call();
    } catch (const StateError& error) {
        return QStringLiteral("StateError: ") + error.message();
    } catch (const FormatError& error) {
        return QStringLiteral("FormatError: ") + error.message();
    } catch (const TypeError&) {
        return QStringLiteral("TypeError");
    }
    return QStringLiteral("ok");
}

// -------------------------------------------------------------------------------------------------

TEST(NewId, Is32LowerHexCharactersAndDoesNotRepeat)
{
    static const QRegularExpression shape(QStringLiteral("^[0-9a-f]{32}$"));
    QSet<QString> seen;
    for (int i = 0; i < 2000; ++i) {
        const QString id = newId();
        ASSERT_TRUE(shape.match(id).hasMatch()) << id.toStdString();
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 2000);
}

// -------------------------------------------------------------------------------------------------

TEST(ParseServer, AcceptsHttpsOriginsAndNormalisesThem)
{
    const struct {
        const char* name;
        const char* input;
        const char* origin;
    } cases[] = {
        {"upper case, port, slash and blanks", "  https://Vault.EXAMPLE.com:8443/ \n",
         "https://vault.example.com:8443"},
        {"plain origin unchanged", "https://vault.example.com", "https://vault.example.com"},
        {"upper-case scheme", "HTTPS://vault.example.com", "https://vault.example.com"},
        {"default port dropped", "https://vault.example.com:443/", "https://vault.example.com"},
        {"loopback address", "https://127.0.0.1:9443", "https://127.0.0.1:9443"},
        {"IPv6 literal", "https://[::1]:8443/", "https://[::1]:8443"},
        {"test domain", "https://sync.vault.test", "https://sync.vault.test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QUrl url = parseServer(QString::fromUtf8(c.input));
        EXPECT_TRUE(url.path().isEmpty());
        EXPECT_EQ(serverOrigin(url), QString::fromUtf8(c.origin));
        EXPECT_EQ(parseServerOrigin(QString::fromUtf8(c.input)), QString::fromUtf8(c.origin));
    }
}

TEST(ParseServer, RefusesAnythingButABareHttpsOrigin)
{
    const struct {
        const char* name;
        const char* input;
    } cases[] = {
        {"empty", ""},
        {"blanks", "   "},
        {"http scheme", "http://vault.example.com"},
        {"other scheme", "ftp://vault.example.com"},
        {"no scheme", "vault.example.com"},
        {"user name", "https://alice@vault.example.com"},
        {"user and password", "https://alice:secret@vault.example.com"},
        {"empty user information", "https://@vault.example.com"},
        {"path", "https://vault.example.com/api"},
        {"double slash path", "https://vault.example.com//"},
        {"empty query marker", "https://vault.example.com?"},
        {"query", "https://vault.example.com/?a=1"},
        {"empty fragment marker", "https://vault.example.com#"},
        {"fragment", "https://vault.example.com/#top"},
        {"no host", "https://"},
        {"no host with path", "https:///"},
        {"no authority", "https:vault.example.com"},
        {"port out of range", "https://vault.example.com:99999"},
        {"blank inside", "https://vault example.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure([&] { parseServer(QString::fromUtf8(c.input)); }),
                  QStringLiteral("FormatError: ") + kServerMessage);
    }
}

// -------------------------------------------------------------------------------------------------

TEST(ParseInvitation, AcceptsInviteLinksWithAToken)
{
    const struct {
        const char* name;
        const char* input;
        const char* token;
    } cases[] = {
        {"plain", "https://vault.example.com/invite/3f9c0a", "3f9c0a"},
        {"port and blanks", "  https://vault.example.com:8443/invite/tok-1 ", "tok-1"},
        {"query and fragment are not examined", "https://vault.example.org/invite/abc?x=1#y", "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QUrl url = parseInvitation(QString::fromUtf8(c.input));
        EXPECT_EQ(url, QUrl(QString::fromUtf8(c.input).trimmed()));
        EXPECT_EQ(invitationToken(url), QString::fromUtf8(c.token));
    }
}

TEST(ParseInvitation, RefusesOtherLinks)
{
    const struct {
        const char* name;
        const char* input;
    } cases[] = {
        {"empty", ""},
        {"no token", "https://vault.example.com/invite/"},
        {"no slash after invite", "https://vault.example.com/invite"},
        {"third segment", "https://vault.example.com/invite/abc/def"},
        {"trailing slash after token", "https://vault.example.com/invite/abc/"},
        {"other first word", "https://vault.example.com/invitation/abc"},
        {"invite deeper in the path", "https://vault.example.com/join/invite/abc"},
        {"http scheme", "http://vault.example.com/invite/abc"},
        {"user information", "https://eve@vault.example.com/invite/abc"},
        {"no host", "https:///invite/abc"},
        {"blank in the token", "https://vault.example.com/invite/a b"},
        {"stray percent sign in the token", "https://vault.example.com/invite/a%zz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure([&] { parseInvitation(QString::fromUtf8(c.input)); }),
                  QStringLiteral("FormatError: ") + kInvitationMessage);
    }
}

// -------------------------------------------------------------------------------------------------

TEST(WebsiteUri, GivesTheAddressToOpenOrNone)
{
    const struct {
        const char* name;
        const char* input;
        std::optional<const char*> address;
    } cases[] = {
        {"host and path without scheme", "example.com/login", "https://example.com/login"},
        {"http kept", "http://example.org/a?b=1", "http://example.org/a?b=1"},
        {"https with blanks around", "  https://Example.com/  ", "https://example.com/"},
        {"port", "example.test:8080", "https://example.test:8080"},
        {"at sign in the path", "https://blog.example.com/@alice", "https://blog.example.com/@alice"},
        {"empty", "", std::nullopt},
        {"only blanks", "  \t ", std::nullopt},
        {"blank inside", "example .com", std::nullopt},
        {"tab inside", "example.com/\tx", std::nullopt},
        {"ftp", "ftp://example.com", std::nullopt},
        {"user name", "https://user@example.com", std::nullopt},
        {"mail address", "mailto:someone@example.com", std::nullopt},
        {"script", "javascript:alert(1)", std::nullopt},
        {"no host", "https://", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<QUrl> url = websiteUri(QString::fromUtf8(c.input));
        ASSERT_EQ(url.has_value(), c.address.has_value());
        if (url) {
            EXPECT_EQ(url->toString(QUrl::FullyEncoded), QString::fromUtf8(*c.address));
        }
    }
}

TEST(Base64Url43, AcceptsExactlyFortyThreeCharactersOfTheAlphabet)
{
    const QString valid = QStringLiteral("NhnnUKLdUrqXiAeyoA31bZrjNUOCiZyn-vpILKhqNSg");
    struct Case {
        const char* name;
        QString text;
        bool accepted;
    };
    const Case cases[] = {
        {"an identity id", valid, true},
        {"every letter class", QStringLiteral("AZaz09-_") + QString(35, u'x'), true},
        {"42 characters", valid.left(42), false},
        {"44 characters", valid + u'A', false},
        {"a line break after it", valid + u'\n', false},
        {"a line break before it", u'\n' + valid.left(42), false},
        {"standard base64 characters", valid.left(41) + QStringLiteral("+/"), false},
        {"padding", valid.left(42) + u'=', false},
        {"a non-ASCII letter", valid.left(42) + QChar(0x00E9), false},
        {"a full-width digit", valid.left(42) + QChar(0xFF11), false},
        {"empty", QString(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isBase64Url43(c.text), c.accepted);
    }
}

// -------------------------------------------------------------------------------------------------

TEST(Timestamp, WrittenTextsReadBackToTheSameText)
{
    const char* texts[] = {
        "2024-05-01T09:30:00.125",
        "2024-05-01T09:30:00.125250",
        "2024-05-01T09:30:00.000001Z",
        "2024-02-29T23:59:59.999999",
        "1969-12-31T23:59:59.999999Z",
        "1970-01-01T00:00:00.000Z",
        "0001-01-01T00:00:00.000",
        "0000-03-01T12:00:00.000Z",
        "9999-12-31T23:59:59.999",
        "+012345-06-07T08:09:10.011Z",
        "-000001-12-31T23:59:59.000",
        // The first and last instants of the range read.
        "+275760-09-13T00:00:00.000Z",
        "-271821-04-20T00:00:00.000Z",
    };
    for (const char* raw : texts) {
        const QString iso = QString::fromUtf8(raw);
        SCOPED_TRACE(raw);
        const Timestamp time = Timestamp::parse(iso);
        EXPECT_EQ(time.toIsoString(), iso);
        EXPECT_EQ(time.isUtc(), iso.endsWith(QLatin1Char('Z')));
        EXPECT_EQ(Timestamp::parse(time.toIsoString()), time);
    }
}

TEST(Timestamp, ReadsOtherIsoFormsIntoTheWrittenForm)
{
    const struct {
        const char* input;
        const char* written;
    } cases[] = {
        {"2024-05-01", "2024-05-01T00:00:00.000"},
        {"2024-05-01T09:30Z", "2024-05-01T09:30:00.000Z"},
        {"2024-05-01T09:30:00z", "2024-05-01T09:30:00.000Z"},
        {"2024-05-01T09:30:00+02:00", "2024-05-01T07:30:00.000Z"},
        {"2024-05-01T01:30:00-02:30", "2024-05-01T04:00:00.000Z"},
        {"2024-05-01T00:30:00.5+0100", "2024-04-30T23:30:00.500Z"},
        {"2024-05-01 09:30:00.1234567", "2024-05-01T09:30:00.123456"},
        {"2024-05-01T09:30:00,5", "2024-05-01T09:30:00.500"},
        {"20240501T093000", "2024-05-01T09:30:00.000"},
        {"2024-05-01T09", "2024-05-01T09:00:00.000"},
        {"2024-05-01T09:30:00.1", "2024-05-01T09:30:00.100"},
        {"2024-05-01T09:30:00.1234567Z", "2024-05-01T09:30:00.123456Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(Timestamp::parse(QString::fromUtf8(c.input)).toIsoString(), QString::fromUtf8(c.written));
    }
}

TEST(Timestamp, RefusesUnreadableTexts)
{
    const char* texts[] = {
        "",
        "yesterday",
        "2024-13-01",
        "2024-00-10",
        "2023-02-29",
        "2024-04-31",
        "2024-05-01T24:00:00",
        "2024-05-01T09:60",
        "2024-05-01T09:30:60",
        "2024-05-01T09:30:00.",
        "2024-05-01T09:30:00+24:00",
        "2024-05-01T09:30:00+02:60",
        "2024-05-00",
        "2024-05-01Z",
        "2024-05-01T09:30:00 UTC",
        " 2024-05-01",
        "\u0662\u0660\u0662\u0664-05-01",
        "+999999-01-01T00:00:00.000Z",
        "-999999-01-01T00:00:00.000Z",
        // A day past either end of the range read, alone and moved there by an offset.
        "+275760-09-14T00:00:00.000Z",
        "+275760-09-13T00:00:00.000-00:01",
        "-271821-04-19T23:59:59.999Z",
        // The written form with one field out of range or one character off.
        "2024-13-01T00:00:00.000",
        "2023-02-29T00:00:00.000Z",
        "2024-05-01T24:00:00.000",
        "2024-05-01T09:30:60.000Z",
        "2024-05-01T09:30:00.12a",
        "2024-05-00T09:30:00.000",
        "2024/05-01T09:30:00.000",
        "2024-05/01T09:30:00.000",
        "2024-05-01X09:30:00.000",
        "2024-05-01T09.30:00.000",
        "2024-05-01T09:30.00.000",
        "2024-05-01T09:30:00:000",
        "202x-05-01T09:30:00.000",
        "2024-1x-01T09:30:00.000",
        "2024-05-1xT09:30:00.000",
        "2024-05-01T1x:30:00.000",
        "2024-05-01T09:1x:00.000",
        "2024-05-01T09:30:1x.000",
        "2024-05-01T09:30:00.Z",
        "2024-05-01T09:30:00.000ZZ",
        "2024-05-01T09:30:00.\u0661\u0662\u0663",
        // A line break after the text is not part of a date.
        "2024-05-01\n",
        "2024-05-01T09:30:00+02:00\n",
        "2024-05-01T09:30:00.000Z\n",
    };
    for (const char* raw : texts) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(failure([&] { Timestamp::parse(QString::fromUtf8(raw)); }),
                  QStringLiteral("FormatError: Invalid date format"));
    }
}

TEST(Timestamp, NowIsTheClocksInstantAsALocalTime)
{
    ManualClock clock(1'714'555'800'125);
    const Timestamp now = Timestamp::now(clock);
    EXPECT_FALSE(now.isUtc());
    EXPECT_FALSE(now.toIsoString().endsWith(QLatin1Char('Z')));
    EXPECT_TRUE(now.toIsoString().endsWith(QLatin1String(".125")));
    EXPECT_EQ(now.toMicrosSinceEpoch(), 1'714'555'800'125'000);
    EXPECT_EQ(now.toDateTime().toMSecsSinceEpoch(), 1'714'555'800'125);
    EXPECT_EQ(Timestamp::parse(now.toIsoString()), now);

    EXPECT_EQ(Timestamp::parse(QStringLiteral("1970-01-01T00:00:01.000001Z")).toMicrosSinceEpoch(),
              1'000'001);
    EXPECT_EQ(Timestamp::parse(QStringLiteral("1969-12-31T23:59:59.999999Z")).toMicrosSinceEpoch(), -1);
}

// -------------------------------------------------------------------------------------------------

TEST(VaultRecordJson, RoundTripsByteForByteWithUnknownKeys)
{
    const char* texts[] = {
        // A typed record of a shared workspace with keys this version does not read, at the
        // top and inside fields, and a UTC time with microseconds.
        R"({"vendor":{"tag":"x","n":-3},"id":"0123456789abcdef0123456789abcdef","title":"Mail – Ünïcødé 🔑",)"
        R"("username":"","password":"","urls":"","notes":"line1\nline2","group":"g1",)"
        R"("server":"https://vault.example.com/7f3a","favorite":true,"updated":"2024-05-01T07:30:00.123456Z",)"
        R"("recordType":"website","templateVersion":1,"fields":[{"id":"f1","name":"Password","type":"password",)"
        R"("value":"s3cret","role":"password","multiline":false,"strength":0.5},{"legacy":true,"id":"f2",)"
        R"("name":"Colour","type":"Color","value":"#00ff00","role":null,"multiline":false}],)"
        R"("permissions":["read","write"],"later":[null,1e+21]})",
        // A legacy record of the local vault with a local time.
        R"({"id":"r2","title":"Router","username":"admin","password":"p","urls":"http://192.0.2.1",)"
        R"("notes":"","group":null,"server":"local","favorite":false,"updated":"2023-11-05T01:30:00.000",)"
        R"("recordType":"legacy","templateVersion":2,"fields":[],"permissions":["owner"]})",
    };
    for (const char* raw : texts) {
        SCOPED_TRACE(raw);
        const QString source = QString::fromUtf8(raw);
        const VaultRecord record = VaultRecord::fromJson(strictJsonDecode(source).toObject());
        EXPECT_EQ(text(record.toJson()), source);
        EXPECT_EQ(text(record.copy().toJson()), source);
    }
}

TEST(VaultRecordJson, ExtraHoldsOnlyTheUnknownKeysAndEditsStayInPlace)
{
    VaultRecord record = VaultRecord::fromJson(object(
        R"({"custom":1,"id":"r1","title":"T","server":"local","updated":"2024-05-01T09:30:00.125",)"
        R"("fields":[{"name":"a","x":{"y":"z"},"value":"b","type":"Text","id":"f1"}],"permissions":["read"],"tail":"t"})"));
    EXPECT_EQ(record.extra.keys(), (QList<QString>{"custom", "tail"}));
    ASSERT_EQ(record.fields.size(), 1);
    EXPECT_EQ(record.fields[0].extra.keys(), QList<QString>{"x"});

    // New values are written where the source had their keys.
    record.title = QStringLiteral("Renamed");
    record.fields[0].value = QStringLiteral("changed");
    EXPECT_EQ(text(record.toJson()),
              QString::fromUtf8(
                  R"({"custom":1,"id":"r1","title":"Renamed","server":"local","updated":"2024-05-01T09:30:00.125",)"
                  R"("fields":[{"name":"a","x":{"y":"z"},"value":"changed","type":"Text","id":"f1","role":null,"multiline":false}],)"
                  R"("permissions":["read"],"tail":"t","username":"","password":"","urls":"","notes":"","group":null,)"
                  R"("favorite":false,"recordType":"legacy","templateVersion":1})"));

    // A record in the written order keeps nothing beside its fields.
    const VaultRecord plain = VaultRecord::fromJson(record.toJson());
    VaultRecord fresh(QStringLiteral("r2"), QStringLiteral("Fresh"));
    fresh.fields.append(CustomField(QStringLiteral("f2"), QStringLiteral("n"), QStringLiteral("Text"), QStringLiteral("v")));
    const VaultRecord reread = VaultRecord::fromJson(fresh.toJson());
    EXPECT_TRUE(reread.extra.isEmpty());
    EXPECT_TRUE(reread.fields[0].extra.isEmpty());
    EXPECT_EQ(text(reread.toJson()), text(fresh.toJson()));
    EXPECT_EQ(text(plain.toJson()), text(record.toJson()));
}

TEST(VaultRecordJson, ExistingKeysKeepTheirPlacesAndMissingOnesFollowInOrder)
{
    const VaultRecord record = VaultRecord::fromJson(object(
        R"({"notes":"n","id":"r1","custom":{"x":[1,2.5]},"title":"T","server":"local",)"
        R"("updated":"2024-05-01T09:30:00.125","fields":[],"permissions":["read"]})"));
    EXPECT_EQ(text(record.toJson()),
              QString::fromUtf8(
                  R"({"notes":"n","id":"r1","custom":{"x":[1,2.5]},"title":"T","server":"local",)"
                  R"("updated":"2024-05-01T09:30:00.125","fields":[],"permissions":["read"],)"
                  R"("username":"","password":"","urls":"","group":null,"favorite":false,)"
                  R"("recordType":"legacy","templateVersion":1})"));
}

TEST(VaultRecordJson, NewRecordWritesTheListedKeysInOrder)
{
    VaultRecord record(QStringLiteral("r1"), QStringLiteral("Bank"));
    record.fields.append(CustomField(QStringLiteral("f1"), QStringLiteral("PIN"),
                                     QStringLiteral("Password"), QStringLiteral("1234")));
    const JsonObject json = record.toJson();
    EXPECT_EQ(json.keys(),
              (QList<QString>{"id", "title", "username", "password", "urls", "notes", "group",
                              "server", "favorite", "updated", "recordType", "templateVersion",
                              "fields", "permissions"}));
    EXPECT_EQ(json.value("server"), JsonValue("local"));
    EXPECT_EQ(json.value("permissions"), JsonValue(JsonArray{"owner"}));
    EXPECT_FALSE(record.updated.isUtc());
    EXPECT_EQ(text(json.value("fields").toList().at(0).toObject()),
              QStringLiteral(R"({"id":"f1","name":"PIN","type":"password","value":"1234","role":null,"multiline":false})"));
}

TEST(VaultRecordJson, AbsentAndNullOptionalKeysTakeTheirDefaults)
{
    const VaultRecord record = VaultRecord::fromJson(object(
        R"({"id":"r1","title":"T","server":"local","username":null,"group":null,)"
        R"("updated":"2024-05-01","fields":[{"name":"a","value":"b","type":"Text"}],)"
        R"("permissions":["read","write","read"]})"));
    EXPECT_EQ(record.username, "");
    EXPECT_EQ(record.password, "");
    EXPECT_EQ(record.urls, "");
    EXPECT_EQ(record.notes, "");
    EXPECT_FALSE(record.favorite);
    EXPECT_EQ(record.recordType, "legacy");
    EXPECT_EQ(record.templateVersion, 1);
    EXPECT_FALSE(record.group.has_value());
    EXPECT_EQ(record.permissions.values(), (QStringList{"read", "write"}));
    ASSERT_EQ(record.fields.size(), 1);
    EXPECT_FALSE(record.fields[0].role.has_value());
    EXPECT_FALSE(record.fields[0].multiline);
}

TEST(VaultRecordJson, RefusesMissingRequiredKeysAndWrongKinds)
{
    const QString valid = QString::fromUtf8(
        R"({"id":"r1","title":"T","server":"local","updated":"2024-05-01T09:30:00.000",)"
        R"("fields":[],"permissions":["owner"]})");
    const struct {
        const char* name;
        const char* key;
        const char* value;  // nullptr removes the key
        const char* expected;
    } cases[] = {
        {"no id", "id", nullptr, "TypeError"},
        {"numeric title", "title", "5", "TypeError"},
        {"null server", "server", "null", "TypeError"},
        {"no fields", "fields", nullptr, "TypeError"},
        {"no permissions", "permissions", nullptr, "TypeError"},
        {"no updated", "updated", nullptr, "TypeError"},
        {"unreadable updated", "updated", R"("yesterday")", "FormatError: Invalid date format"},
        {"real template version", "templateVersion", "1.0", "TypeError"},
        {"text favourite", "favorite", R"("yes")", "TypeError"},
        {"numeric group", "group", "7", "TypeError"},
        {"field that is not an object", "fields", "[1]", "TypeError"},
        {"field without name", "fields", R"([{"value":"v","type":"Text"}])", "TypeError"},
        {"field without type", "fields", R"([{"name":"n","value":"v"}])", "TypeError"},
        {"field with text multiline", "fields", R"([{"name":"n","value":"v","type":"Text","multiline":"no"}])", "TypeError"},
        {"permission that is not a text", "permissions", R"(["read",1])", "TypeError"},
        {"permissions as text", "permissions", R"("owner")", "TypeError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JsonObject json = strictJsonDecode(valid).toObject();
        if (c.value)
            json.insert(QString::fromUtf8(c.key), strictJsonDecode(QString::fromUtf8(c.value)));
        else
            json.remove(QString::fromUtf8(c.key));
        EXPECT_EQ(failure([&] { VaultRecord::fromJson(json); }), QString::fromUtf8(c.expected));
    }
    EXPECT_EQ(failure([&] { VaultRecord::fromJson(strictJsonDecode(valid).toObject()); }), "ok");
}

TEST(CustomFieldJson, PasswordTypeIsStoredInLowerCaseAndReadBackCapitalised)
{
    const char* stored[] = {"password", "Password"};
    for (const char* type : stored) {
        SCOPED_TRACE(type);
        JsonObject json = object(R"({"id":"f1","name":"Password","value":"x"})");
        json.insert("type", QString::fromUtf8(type));
        const CustomField field = CustomField::fromJson(json);
        EXPECT_EQ(field.type, "Password");
        EXPECT_EQ(field.toJson().value("type"), JsonValue("password"));
    }
    const CustomField other = CustomField::fromJson(object(R"({"id":"f","name":"n","value":"v","type":"PASSWORD"})"));
    EXPECT_EQ(other.type, "PASSWORD");
}

TEST(CustomFieldJson, FieldWithoutIdGetsAFreshIdOnEveryRead)
{
    const JsonObject json = object(R"({"name":"n","value":"v","type":"Text"})");
    const CustomField first = CustomField::fromJson(json);
    const CustomField second = CustomField::fromJson(json);
    EXPECT_EQ(first.id.size(), 32);
    EXPECT_EQ(second.id.size(), 32);
    EXPECT_NE(first.id, second.id);
}

TEST(VaultRecordCopy, IsIndependentOfTheOriginal)
{
    VaultRecord original(QStringLiteral("r1"), QStringLiteral("Mail"));
    original.fields.append(CustomField(QStringLiteral("f1"), QStringLiteral("Username"),
                                       QStringLiteral("Text"), QStringLiteral("alice@example.com")));
    original.updated = Timestamp::parse(QStringLiteral("2024-05-01T09:30:00.000250"));
    VaultRecord copy = original.copy();
    EXPECT_EQ(text(copy.toJson()), text(original.toJson()));

    copy.fields[0].value = QStringLiteral("bob@example.com");
    copy.permissions.insert(right::share);
    EXPECT_EQ(original.fields[0].value, "alice@example.com");
    EXPECT_EQ(original.permissions.values(), QStringList{"owner"});
}

// -------------------------------------------------------------------------------------------------

TEST(VaultGroupJson, RoundTripsByteForByte)
{
    const char* texts[] = {
        R"({"id":"g1","name":"Ops","parent":"g0","server":"local","restricted":true,"description":"Shared","permissions":["read","addrecord"]})",
        R"({"id":"g2","name":"Top","parent":null,"server":"https://vault.example.com/1","restricted":false,"description":"","permissions":[]})",
    };
    for (const char* raw : texts) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(text(VaultGroup::fromJson(object(raw)).toJson()), QString::fromUtf8(raw));
    }
}

TEST(VaultGroupJson, WritesOnlyItsOwnKeysAndRequiresRestricted)
{
    const VaultGroup group = VaultGroup::fromJson(
        object(R"({"color":"red","name":"Ops","id":"g1","server":"local","restricted":false,"permissions":["owner"]})"));
    EXPECT_EQ(text(group.toJson()),
              QStringLiteral(R"({"id":"g1","name":"Ops","parent":null,"server":"local","restricted":false,"description":"","permissions":["owner"]})"));

    const char* refused[] = {
        R"({"id":"g1","name":"Ops","server":"local","permissions":["owner"]})",
        R"({"id":"g1","name":"Ops","server":"local","restricted":null,"permissions":["owner"]})",
        R"({"id":"g1","name":"Ops","server":"local","restricted":1,"permissions":["owner"]})",
        R"({"id":"g1","name":"Ops","server":"local","restricted":false})",
        R"({"id":"g1","server":"local","restricted":false,"permissions":[]})",
        R"({"id":"g1","name":"Ops","server":"local","restricted":false,"parent":3,"permissions":[]})",
    };
    for (const char* raw : refused) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(failure([&] { VaultGroup::fromJson(object(raw)); }), "TypeError");
    }
}

// -------------------------------------------------------------------------------------------------

TEST(ServerConnectionJson, RoundTripsAndRequiresEveryKey)
{
    const char* raw = R"({"id":"s1","name":"Team","url":"https://vault.example.com:8443","status":"Not connected"})";
    EXPECT_EQ(text(ServerConnection::fromJson(object(raw)).toJson()), QString::fromUtf8(raw));
    EXPECT_EQ(failure([] { ServerConnection::fromJson(object(R"({"id":"s1","name":"Team","url":"https://vault.example.com"})")); }),
              "TypeError");
}

TEST(PersonalHostingJson, ReadsKnownModesAndChecksSelfHostedOrigins)
{
    const struct {
        const char* name;
        const char* json;  // nullptr: no hosting object
        const char* outcome;
        const char* written;
    } cases[] = {
        {"absent", nullptr, "ok", R"({"mode":"local","url":""})"},
        {"empty object", "{}", "ok", R"({"mode":"local","url":""})"},
        {"hosted", R"({"mode":"hosted","url":""})", "ok", R"({"mode":"hosted","url":""})"},
        {"self hosted kept as written", R"({"mode":"self_hosted","url":" https://Vault.example.com:8443/"})", "ok",
         R"({"mode":"self_hosted","url":" https://Vault.example.com:8443/"})"},
        {"self hosted over http", R"({"mode":"self_hosted","url":"http://vault.example.com"})",
         "FormatError: Enter an HTTPS server origin, for example https://vault.example.com", nullptr},
        {"self hosted without url", R"({"mode":"self_hosted"})",
         "FormatError: Enter an HTTPS server origin, for example https://vault.example.com", nullptr},
        {"unknown mode", R"({"mode":"cloud","url":""})", "StateError: Unsupported personal hosting mode", nullptr},
        {"numeric url", R"({"mode":"local","url":5})", "TypeError", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const JsonValue json = c.json ? strictJsonDecode(QString::fromUtf8(c.json)) : JsonValue();
        PersonalHosting hosting;
        EXPECT_EQ(failure([&] { hosting = PersonalHosting::fromJson(json); }), QString::fromUtf8(c.outcome));
        if (c.written) {
            EXPECT_EQ(text(hosting.toJson()), QString::fromUtf8(c.written));
        }
    }
}

TEST(PersonalHosting, StatusNamesWhetherItSyncs)
{
    EXPECT_EQ(PersonalHosting().status(), "Local only");
    const QString pending = QStringLiteral("Setup pending ") + QChar(0x00B7) + QStringLiteral(" not syncing");
    EXPECT_EQ(PersonalHosting("hosted", "").status(), pending);
    EXPECT_EQ(PersonalHosting("self_hosted", "https://vault.example.com").status(), pending);
}

}  // namespace

// -------------------------------------------------------------------------------------------------

// Wiping zero-fills only what the wiped value holds alone: a text, list or object that another
// owner still shares (a row id in a request, a record the editor copied) must come through intact.
TEST(SecureWipe, EmptiesTheValueAndLeavesWhatOthersShareIntact)
{
    const QString sharedText = QStringLiteral("row id ") + newId();
    const JsonValue sharedList = JsonArray{QStringLiteral("kept ") + newId()};
    const JsonValue sharedObject = JsonObject{{"inner", QStringLiteral("kept ") + newId()}};
    const QString listText = sharedList.toList().at(0).toText();
    const QString objectText = sharedObject[QStringLiteral("inner")].toText();
    JsonObject request{{"context", sharedText},
                       {"plaintext", QStringLiteral("secret ") + newId()},
                       {"list", sharedList},
                       {"object", sharedObject},
                       {"own", JsonObject{{"deep", JsonArray{QStringLiteral("secret ") + newId()}}}}};
    wipe(request);
    EXPECT_TRUE(request.isEmpty());
    EXPECT_TRUE(sharedText.startsWith(QLatin1String("row id ")));
    EXPECT_EQ(sharedList.toList().at(0).toText(), listText);
    EXPECT_EQ(sharedObject[QStringLiteral("inner")].toText(), objectText);

    VaultRecord record(newId(), QStringLiteral("Bank"));
    record.password = QStringLiteral("legacy ") + newId();
    record.fields.append(CustomField(newId(), QStringLiteral("PIN"), QStringLiteral("Password"), QStringLiteral("pin ") + newId()));
    const VaultRecord editorCopy = record;
    const QString copiedJson = text(editorCopy.toJson());
    wipe(record);
    EXPECT_TRUE(record.password.isEmpty());
    EXPECT_TRUE(record.fields.isEmpty());
    EXPECT_EQ(text(editorCopy.toJson()), copiedJson);
}
