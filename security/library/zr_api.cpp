#include "security/library/zr_api.h"

#include "base/errors.h"
#include "base/json_utf8.h"
#include "base/strict_json.h"
#include "security/crypto/encoding.h"
#include "security/crypto/sodium_init.h"
#include "security/library/library_state.h"
#include "security/library/request.h"

#include <sodium.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

namespace quorvane::security {

namespace {

[[noreturn]] void refuse(const QString& message)
{
    throw StateError(message);
}

const OperationEntry* findOperation(const QString& name)
{
    for (auto group : {localOperations(), helloOperations(), remoteOperations(), treeOperations()}) {
        for (const OperationEntry& entry : group) {
            if (name == QLatin1String(entry.name))
                return &entry;
        }
    }
    return nullptr;
}

// Zero-fills every text (keys included) that the value alone owns. A text still shared with
// another value is left for that value's own wipe.
void wipeJson(const JsonValue& value)
{
    switch (value.kind()) {
    case JsonValue::Kind::Text:
        crypto::wipeText(const_cast<QString&>(value.toText()));
        return;
    case JsonValue::Kind::List:
        for (const JsonValue& element : value.toList())
            wipeJson(element);
        return;
    case JsonValue::Kind::Object:
        for (const auto& [key, element] : value.toObject()) {
            crypto::wipeText(const_cast<QString&>(key));
            wipeJson(element);
        }
        return;
    default:
        return;
    }
}

JsonObject handle(const JsonObject& fields)
{
    const JsonValue* op = fields.find(QStringLiteral("op"));
    if (!op || !op->isText())
        refuse(QStringLiteral("The request does not name an operation."));
    const QString& name = op->toText();
    LibraryState& state = LibraryState::instance();

    if (name == QLatin1String("lock"))
        return JsonObject{{QStringLiteral("generation"), state.lock()}};

    qint64 generation;
    const JsonValue* expected = fields.find(QStringLiteral("expectedGeneration"));
    if (expected && !expected->isNull()) {
        if (!expected->isInteger())
            refuse(QStringLiteral("The request field \"expectedGeneration\" must be an integer."));
        generation = expected->toInteger();
        state.checkGeneration(generation);
    } else {
        generation = state.generation();
    }
    if (name == QLatin1String("generation"))
        return JsonObject{{QStringLiteral("generation"), generation}};

    const OperationEntry* entry = findOperation(name);
    if (!entry)
        refuse(QStringLiteral("The security library does not offer the operation \"%1\".").arg(name));
    JsonObject result = entry->run(Request(fields, generation));
    // A lock that came while the operation ran ends it here: its result never leaves.
    try {
        state.checkGeneration(generation);
    } catch (...) {
        wipeJson(JsonValue(std::move(result)));
        throw;
    }
    return result;
}

// Decodes, runs and encodes one request; every failure becomes {"error": sentence}. The reply is
// written once, straight into the buffer the caller receives; null when no memory is left even
// for the error.
char* respond(const char* request)
{
    static constexpr char kOutOfMemory[] = "{\"error\":\"The security library ran out of memory.\"}";
    JsonValue decoded;
    JsonValue reply;
    QString requestText;
    try {
        try {
            crypto::ensureSodium();
            if (!request)
                refuse(QStringLiteral("The request is empty."));
            const std::size_t length = std::strlen(request);
            if (std::optional<JsonValue> quick = quickJsonDecodeUtf8(QByteArrayView(request, static_cast<qsizetype>(length)))) {
                decoded = std::move(*quick);
            } else {
                if (!crypto::isValidUtf8(request, length))
                    refuse(QStringLiteral("The request is not valid UTF-8 text."));
                requestText = QString::fromUtf8(request, static_cast<qsizetype>(length));
                try {
                    decoded = strictJsonDecode(requestText);
                } catch (const FormatError&) {
                    refuse(QStringLiteral("The request is not valid JSON."));
                }
            }
            if (!decoded.isObject())
                refuse(QStringLiteral("The request must be a JSON object."));
            reply = JsonObject{{QStringLiteral("ok"), handle(std::as_const(decoded).toObject())}};
        } catch (const QuorvaneError& error) {
            reply = JsonObject{{QStringLiteral("error"), error.message()}};
        } catch (const std::bad_alloc&) {
            reply = JsonObject{{QStringLiteral("error"), QStringLiteral("The security library ran out of memory.")}};
        } catch (const std::exception&) {
            reply = JsonObject{
                {QStringLiteral("error"), QStringLiteral("The security library could not complete the request.")}};
        }
        // Straight to UTF-8 in the caller's buffer: no intermediate text of the whole reply to
        // copy and wipe.
        char* out = jsonEncodeUtf8Malloc(reply);
        wipeJson(reply);
        wipeJson(decoded);
        crypto::wipeText(requestText);
        if (out)
            return out;
    } catch (...) {
        wipeJson(reply);
        wipeJson(decoded);
        crypto::wipeText(requestText);
    }
    auto* out = static_cast<char*>(std::malloc(sizeof kOutOfMemory));
    if (out)
        std::memcpy(out, kOutOfMemory, sizeof kOutOfMemory);
    return out;
}

// The generation requests that the bridge makes around every other request, in the exact bytes
// it sends them, answered without the JSON round trip: {"op":"generation"} and
// {"op":"generation","expectedGeneration":N} with N a plain integer. Null for any other text and
// for a stale expectation, which the general path answers (and words) as before.
char* generationReply(const char* request)
{
    static constexpr char plain[] = "{\"op\":\"generation\"}";
    static constexpr char expecting[] = "{\"op\":\"generation\",\"expectedGeneration\":";
    if (!request)
        return nullptr;
    std::optional<qint64> expected;
    if (std::strcmp(request, plain) != 0) {
        if (std::strncmp(request, expecting, sizeof expecting - 1) != 0)
            return nullptr;
        const char* p = request + sizeof expecting - 1;
        expected = readPlainInteger(p, p + std::strlen(p));
        if (!expected || std::strcmp(p, "}") != 0)
            return nullptr;
    }
    qint64 generation;
    try {
        crypto::ensureSodium();
        generation = LibraryState::instance().generation();
    } catch (...) {
        return nullptr;
    }
    if (expected && *expected != generation)
        return nullptr;
    char reply[64] = "{\"ok\":{\"generation\":";
    const std::size_t prefix = std::strlen(reply);
    char* const end = std::to_chars(reply + prefix, reply + sizeof reply - 3, generation).ptr;
    std::memcpy(end, "}}", 3);
    const std::size_t size = static_cast<std::size_t>(end - reply) + 3;
    auto* out = static_cast<char*>(std::malloc(size));
    if (out)
        std::memcpy(out, reply, size);
    return out;
}

}  // namespace

}  // namespace quorvane::security

extern "C" char* zr_call(const char* request)
{
    if (char* reply = quorvane::security::generationReply(request))
        return reply;
    return quorvane::security::respond(request);
}

extern "C" void zr_free(char* reply)
{
    if (!reply)
        return;
    sodium_memzero(reply, std::strlen(reply));
    std::free(reply);
}
