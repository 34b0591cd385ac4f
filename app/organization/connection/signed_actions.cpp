#include "app/organization/connection/signed_actions.h"

#include "app/core/identity_id.h"
#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/workspace_guards.h"
#include "app/sync/personal_sync.h"
#include "app/sync/response_transport.h"
#include "base/errors.h"
#include "base/json_utf8.h"

#include <QStringDecoder>

#include <array>
#include <utility>

namespace quorvane {

namespace {

constexpr int kEnvelopeMaxDepth = 24;

const QString kRootKey = QStringLiteral("rootKey");
const QString kCertificate = QStringLiteral("certificate");

bool identityIdForm(const QString& text)
{
    return isBase64Url43(text);
}

// The certificate of the entry's device `deviceId` (null when that device has none); none when
// the entry does not list the device.
std::optional<JsonValue> deviceCertificate(const JsonObject& entry, const JsonValue& deviceId)
{
    const JsonValue devices = entry.value(QStringLiteral("devices"));
    if (devices.isList()) {
        for (const JsonValue& device : devices.toList()) {
            if (device.isObject() && device[QStringLiteral("id")] == deviceId)
                return device[kCertificate];
        }
    }
    return std::nullopt;
}

// The texts of a "remote_verify" request in the request's order, the key of the workspace's memo;
// empty when a field is not text (such a request is never remembered). The memo compares the
// texts themselves, so only the very same request finds a verdict: a token, certificate or root
// key that differs in any byte is sent to the library. Hashing the texts is far cheaper than a
// digest of them, and a load looks up every listed creation twice.
VerifiedRequestKey requestTexts(const JsonObject& request)
{
    QStringList texts;
    texts.reserve(request.size());
    for (const auto& [key, value] : request) {
        if (!value.isText())
            return {};
        texts.append(value.toText());
    }
    return VerifiedRequestKey(std::move(texts));
}

// What `read` makes of `text`, remembered in `memo` under the whole text; a failure is not
// remembered.
template <typename Read>
JsonObject rememberedByText(QHash<QString, JsonObject>& memo, const QString& text, Read read)
{
    const auto known = memo.constFind(text);
    if (known != memo.cend())
        return *known;
    JsonObject value = read(text);
    memo.insert(text, value);
    return value;
}

// The object a JSON text of plain forms holds, read straight from its UTF-8 bytes: none for
// anything else (an escape, a real, a duplicate key, invalid UTF-8, too deep, not an object),
// which the caller then reads the strict way, where it is read or refused in that reader's own
// words. Every load reads thousands of token payloads and envelopes; a UTF-16 copy of each
// would cost more than the reading itself.
std::optional<JsonObject> plainObject(const QByteArray& bytes, int maxDepth)
{
    std::optional<JsonValue> value = quickJsonDecodeUtf8(bytes, maxDepth);
    if (!value || !value->isObject())
        return std::nullopt;
    return std::move(*value).toObject();
}

// The bytes of `text` in the base64 alphabet of QByteArray's Base64Encoding, or of its
// Base64UrlEncoding with `url`; none when a character is outside that alphabet. Read exactly as
// QByteArray::fromBase64Encoding reads an unpadded text: every group of four characters gives
// three bytes, a last two or three give one or two, and bits left over are dropped. Every item
// of a load has its envelope and its creation's token decoded, and Qt's reader goes one
// character at a time through a Latin-1 copy of the text.
std::optional<QByteArray> alphabetBytes(QStringView text, bool url)
{
    static constexpr auto kDigits = [] {
        std::array<std::array<qint8, 128>, 2> digits{};
        for (auto& table : digits) {
            table.fill(-1);
            for (int index = 0; index < 26; ++index) {
                table[size_t('A' + index)] = qint8(index);
                table[size_t('a' + index)] = qint8(26 + index);
            }
            for (int index = 0; index < 10; ++index)
                table[size_t('0' + index)] = qint8(52 + index);
        }
        digits[0][size_t('+')] = 62;
        digits[0][size_t('/')] = 63;
        digits[1][size_t('-')] = 62;
        digits[1][size_t('_')] = 63;
        return digits;
    }();
    const std::array<qint8, 128>& table = kDigits[url ? 1 : 0];
    const qsizetype size = text.size();
    const char16_t* in = text.utf16();
    const auto digit = [&](qsizetype index) -> int {
        const char16_t unit = in[index];
        return unit < 128 ? table[unit] : -1;
    };
    QByteArray out(size / 4 * 3 + (size % 4 == 3 ? 2 : size % 4 == 2 ? 1 : 0), Qt::Uninitialized);
    char* to = out.data();
    qsizetype index = 0;
    for (; index + 4 <= size; index += 4) {
        const int a = digit(index), b = digit(index + 1), c = digit(index + 2), d = digit(index + 3);
        if ((a | b | c | d) < 0)
            return std::nullopt;
        const quint32 group = quint32(a) << 18 | quint32(b) << 12 | quint32(c) << 6 | quint32(d);
        *to++ = char(group >> 16);
        *to++ = char(group >> 8);
        *to++ = char(group);
    }
    quint32 rest = 0;
    for (qsizetype next = index; next < size; ++next) {
        const int value = digit(next);
        if (value < 0)
            return std::nullopt;
        rest = rest << 6 | quint32(value);
    }
    if (size - index == 2) {
        *to++ = char(rest >> 4);
    } else if (size - index == 3) {
        *to++ = char(rest >> 10);
        *to++ = char(rest >> 2);
    }
    return out;
}

// Standard base64 as QByteArray::fromBase64Encoding reads it when it aborts on errors, for the
// texts every envelope is: the alphabet alone, of any length, or padded with one or two "=" to a
// multiple of four. None for anything else, which Qt's reader then reads or refuses in its own
// words.
std::optional<QByteArray> plainBase64(QStringView text)
{
    qsizetype size = text.size();
    if (size > 0 && size % 4 == 0 && text[size - 1] == u'=') {
        --size;
        if (text[size - 1] == u'=')
            --size;
    }
    return alphabetBytes(text.first(size), false);
}

// The claims of a token whose payload part is unpadded base64url of a JSON object of plain forms,
// exactly as signedTokenPayload reads them; none for anything else (padding, a length no base64
// has, another character, a form the quick reader leaves to the strict one), which
// signedTokenPayload then reads or refuses in its own words.
std::optional<JsonObject> plainPayload(const QString& token)
{
    const qsizetype first = token.indexOf(QLatin1Char('.'));
    if (first < 0)
        return std::nullopt;
    qsizetype end = token.indexOf(QLatin1Char('.'), first + 1);
    if (end < 0)
        end = token.size();
    const QStringView part = QStringView(token).sliced(first + 1, end - first - 1);
    if (part.size() % 4 == 1)
        return std::nullopt;
    const std::optional<QByteArray> bytes = alphabetBytes(part, true);
    if (!bytes)
        return std::nullopt;
    return plainObject(*bytes, kAnswerMaxDepth);
}

}  // namespace

JsonObject OrganizationSharing::payload(const QString& token)
{
    if (std::optional<JsonObject> claims = plainPayload(token))
        return std::move(*claims);
    return signedTokenPayload(token);
}

JsonObject OrganizationSharing::payload(const OrganizationAccess& access, const QString& token)
{
    return rememberedByText(access.tokenClaims, token, [](const QString& text) { return payload(text); });
}

namespace {

QCoro::Task<JsonObject> verifyStatement(OrganizationConnections& connections, OrganizationAccess* access,
                                        QString token, std::optional<QString> certificate,
                                        std::optional<QString> issuer, bool remember)
{
    // The unverified claims are read only for what the caller did not bring: the issuer, and the
    // signing device when no certificate came with the token.
    JsonObject claims;
    if (!issuer || !certificate) {
        claims = OrganizationSharing::payload(*access, token);
        const JsonValue iss = claims.value(QStringLiteral("iss"));
        if (!iss.isText())
            throw TypeError(QStringLiteral("The signed statement names no issuer"));
        issuer = iss.toText();
    }
    const QString origin = access->origin;
    const QString scopeId = access->organizationId;

    // Shares the cached entry's storage: a journal replay verifies thousands of tokens per entry.
    JsonValue entry = access->directoryCache.value(*issuer);
    bool cached = entry.isObject();
    JsonValue signingCertificate;
    for (;;) {
        if (!entry.isObject())
            entry = co_await OrganizationSharing::directory(connections, access, *issuer);
        const JsonObject& entryMap = std::as_const(entry).toObject();
        // `directory` has just run the workspace guard, and nothing waited since: the workspace is live.
        if (access->trust) {
            const JsonValue* roots = std::as_const(*access->trust).find(QStringLiteral("roots"));
            if (roots && roots->isObject() && roots->toObject().contains(*issuer)
                && roots->toObject().value(*issuer) != entryMap.value(kRootKey))
                throw StateError(QStringLiteral("SECURITY: Pinned root key mismatch"));
        }
        if (certificate) {
            signingCertificate = *certificate;
            break;
        }
        if (std::optional<JsonValue> listed = deviceCertificate(entryMap, claims.value(QStringLiteral("sub")))) {
            signingCertificate = std::move(*listed);
            break;
        }
        // An entry cached earlier in the session predates a device enrolled since: read it again
        // once before the statement is refused.
        if (!cached)
            throw StateError(QStringLiteral("Signing device is unavailable"));
        cached = false;
        entry = JsonValue();
    }
    const JsonObject& entryMap = std::as_const(entry).toObject();

    JsonObject request{{QStringLiteral("op"), QStringLiteral("remote_verify")},
                       {QStringLiteral("origin"), origin},
                       {QStringLiteral("identityId"), *issuer},
                       {kRootKey, entryMap.value(kRootKey)},
                       {QStringLiteral("scopeId"), scopeId},
                       {kCertificate, signingCertificate},
                       {QStringLiteral("proof"), token}};
    // The library's verdict depends on nothing but this request (it reads no clock), so the
    // request's texts stand for it: another token, certificate, root key or scope is another
    // request and is verified afresh.
    // A vault load meets each creation twice (in the authorization and as the item's revision).
    VerifiedRequestKey memoKey;
    if (remember || access->vaultBusy())
        memoKey = requestTexts(request);
    if (!memoKey.isEmpty()) {
        const auto known = access->verifiedStatements.constFind(memoKey);
        if (known != access->verifiedStatements.cend())
            co_return *known;
    }
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    const JsonObject reply = co_await connections.store().security().call(std::move(request));
    const JsonValue verified = reply.value(QStringLiteral("payload"));
    if (!verified.isObject())
        throw TypeError(QStringLiteral("The verified statement is not an object"));
    // Remembered only within the session the request was made in: a lock empties the memo.
    if (!memoKey.isEmpty() && holdsWorkspace(connections, access) && connections.lockGeneration() == lockGeneration
        && access->generation == generation) {
        access->verifiedStatements.insert(memoKey, verified.toObject());
        // The claims read unchecked earlier are the very same contents: the memo keeps one copy
        // of them, the verified one, instead of two (a load holds thousands of statements).
        const auto unchecked = access->tokenClaims.find(token);
        if (unchecked != access->tokenClaims.end() && *unchecked == verified.toObject())
            *unchecked = verified.toObject();
    }
    co_return verified.toObject();
}

}  // namespace

QCoro::Task<JsonObject> OrganizationSharing::verifyAction(OrganizationConnections& connections,
                                                          OrganizationAccess* access, QString token,
                                                          std::optional<QString> certificate,
                                                          std::optional<QString> issuer)
{
    co_return co_await verifyStatement(connections, access, std::move(token), std::move(certificate),
                                       std::move(issuer), false);
}

QCoro::Task<JsonObject> OrganizationSharing::verifyRemembered(OrganizationConnections& connections,
                                                              OrganizationAccess* access, QString token,
                                                              std::optional<QString> certificate)
{
    co_return co_await verifyStatement(connections, access, std::move(token), std::move(certificate), std::nullopt,
                                       true);
}

QCoro::Task<JsonObject> OrganizationSharing::directory(OrganizationConnections& connections,
                                                       OrganizationAccess* access, QString identityId)
{
    if (!identityIdForm(identityId))
        throw StateError(QStringLiteral("Enter the recipient’s complete identity ID"));
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    const QString origin = access->origin;

    const JsonObject entry = co_await connections.request(access, QStringLiteral("/v1/identities/") + pathSegment(identityId));
    // The library checks that the root key hashes to the identity ID and that it certified every
    // listed device: from here on the entry speaks for that identity.
    JsonObject request{{QStringLiteral("op"), QStringLiteral("remote_directory")},
                       {QStringLiteral("origin"), origin},
                       {QStringLiteral("identityId"), identityId},
                       {QStringLiteral("directory"), entry}};
    co_await connections.store().security().call(std::move(request));
    guardWorkspace(connections, access, lockGeneration, generation);
    access->directoryCache.insert(identityId, entry);
    co_return entry;
}

QString OrganizationSharing::identityId(OrganizationConnections& connections, const OrganizationAccess& access)
{
    const PersonalSync& connection = access.personalSync ? *access.personalSync : connections.control(access.origin);
    const JsonValue identity =
        connection.state() ? connection.state()->value(QStringLiteral("device"))[QStringLiteral("identityId")] : JsonValue();
    if (!identity.isText())
        throw StateError(QStringLiteral("This device is not registered with the workspace's server"));
    return identity.toText();
}

JsonObject OrganizationSharing::decoded(const QString& envelope)
{
    std::optional<QByteArray> bytes = plainBase64(envelope);
    if (!bytes) {
        auto read = QByteArray::fromBase64Encoding(envelope.toLatin1(), QByteArray::Base64Encoding
                                                                          | QByteArray::AbortOnBase64DecodingErrors);
        if (!read)
            throw FormatError(QStringLiteral("Invalid base64 data"));
        bytes = std::move(*read);
    }
    if (std::optional<JsonObject> value = plainObject(*bytes, kEnvelopeMaxDepth))
        return std::move(*value);
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(*bytes);
    if (decoder.hasError())
        throw FormatError(QStringLiteral("Invalid UTF-8 byte sequence"));
    const JsonValue value = strictJsonDecode(text, kEnvelopeMaxDepth);
    if (!value.isObject())
        throw TypeError(QStringLiteral("The key envelope is not an object"));
    return value.toObject();
}

JsonObject OrganizationSharing::decoded(const OrganizationAccess& access, const QString& envelope)
{
    return rememberedByText(access.envelopes, envelope, [](const QString& text) { return decoded(text); });
}

QString OrganizationSharing::encoded(const JsonObject& map)
{
    return QString::fromLatin1(strictJsonEncodeUtf8(map).toBase64());
}

}  // namespace quorvane
