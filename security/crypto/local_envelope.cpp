#include "security/crypto/local_envelope.h"

#include "base/errors.h"
#include "security/crypto/aead.h"
#include "security/crypto/encoding.h"

#include <optional>

namespace quorvane::crypto {

const char* const kMalformedEnvelopeMessage = "The encrypted value is not in a known format.";
const char* const kEnvelopeRefusedMessage =
    "The encrypted value could not be opened. It is damaged or belongs to another context.";

namespace {

constexpr char kKeyLabel[] = "zr/local/v1/key";
constexpr char kDataLabel[] = "zr/local/v1/data";

[[noreturn]] void fail(const char* message)
{
    throw StateError(QString::fromUtf8(message));
}

JsonObject part(const QByteArray& nonce, const QByteArray& ciphertext)
{
    return JsonObject{{QStringLiteral("nonce"), encodeBase64(nonce, Base64::Standard)},
                      {QStringLiteral("ciphertext"), encodeBase64(ciphertext, Base64::Standard)}};
}

struct Part {
    QByteArray nonce;
    QByteArray ciphertext;  // ciphertexts are not secret
};

std::optional<Part> readPart(const JsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const JsonObject& object = value.toObject();
    const JsonValue* nonce = object.find(QStringLiteral("nonce"));
    const JsonValue* ciphertext = object.find(QStringLiteral("ciphertext"));
    if (object.size() != 2 || !nonce || !ciphertext || !nonce->isText() || !ciphertext->isText()
        || nonce->toText().size() != 32)
        return std::nullopt;
    auto nonceBytes = decodePublicBase64(nonce->toText());
    auto ciphertextBytes = decodePublicBase64(ciphertext->toText());
    if (!nonceBytes || static_cast<std::size_t>(nonceBytes->size()) != kAeadNonceBytes || !ciphertextBytes
        || static_cast<std::size_t>(ciphertextBytes->size()) < kAeadTagBytes)
        return std::nullopt;
    return Part{std::move(*nonceBytes), std::move(*ciphertextBytes)};
}

}  // namespace

JsonObject sealLocalEnvelope(const SecretBytes& wrapKey, const QByteArray& context, const SecretBytes& plaintext)
{
    const SecretBytes dataKey = SecretBytes::random(kAeadKeyBytes);
    const QByteArray keyNonce = randomNonce();
    const QByteArray dataNonce = randomNonce();
    const QByteArray wrappedKey =
        aeadSeal(wrapKey, keyNonce, dataKey.data(), dataKey.size(), associatedData({kKeyLabel, context}));
    const QByteArray ciphertext =
        aeadSeal(dataKey, dataNonce, plaintext.data(), plaintext.size(), associatedData({kDataLabel, context}));
    return JsonObject{{QStringLiteral("version"), 1},
                      {QStringLiteral("key"), part(keyNonce, wrappedKey)},
                      {QStringLiteral("data"), part(dataNonce, ciphertext)}};
}

SecretBytes openLocalEnvelope(const SecretBytes& wrapKey, const QByteArray& context, const JsonValue& envelope)
{
    if (!envelope.isObject())
        fail(kMalformedEnvelopeMessage);
    const JsonObject& object = envelope.toObject();
    if (object.size() != 3 || object.value(QStringLiteral("version")) != JsonValue(1))
        fail(kMalformedEnvelopeMessage);
    auto key = readPart(object.value(QStringLiteral("key")));
    auto data = readPart(object.value(QStringLiteral("data")));
    if (!key || !data || static_cast<std::size_t>(key->ciphertext.size()) != kAeadKeyBytes + kAeadTagBytes)
        fail(kMalformedEnvelopeMessage);
    auto dataKey = aeadOpen(wrapKey, key->nonce, key->ciphertext, associatedData({kKeyLabel, context}));
    if (!dataKey)
        fail(kEnvelopeRefusedMessage);
    auto plaintext = aeadOpen(*dataKey, data->nonce, data->ciphertext, associatedData({kDataLabel, context}));
    if (!plaintext)
        fail(kEnvelopeRefusedMessage);
    return std::move(*plaintext);
}

}  // namespace quorvane::crypto
