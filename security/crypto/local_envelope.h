#pragma once
// The sealed envelope of local data: {"version":1,"key":{"nonce","ciphertext"},"data":{"nonce",
// "ciphertext"}}. A fresh data key encrypts the plaintext ("data"); the identity's envelope
// wrapping key encrypts the data key ("key"). Both layers are XChaCha20-Poly1305 with the caller's
// context in the associated data, so an envelope opens only under the context it was sealed with.
// Nonces and ciphertexts are standard padded base64. Stateless; any thread.

#include "base/strict_json.h"
#include "security/crypto/secret_bytes.h"

#include <QByteArray>

namespace quorvane::crypto {

// `wrapKey` is the 32-byte envelope wrapping key; `context` the UTF-8 bytes of the caller's context.
JsonObject sealLocalEnvelope(const SecretBytes& wrapKey, const QByteArray& context, const SecretBytes& plaintext);

// The plaintext bytes. Throws StateError with kMalformedEnvelopeMessage when the value does not
// have the envelope's exact shape, kEnvelopeRefusedMessage when it does not open.
SecretBytes openLocalEnvelope(const SecretBytes& wrapKey, const QByteArray& context, const JsonValue& envelope);

extern const char* const kMalformedEnvelopeMessage;
extern const char* const kEnvelopeRefusedMessage;

}  // namespace quorvane::crypto
