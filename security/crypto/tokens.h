#pragma once
// Compact signed tokens of the scheme "zr-jws-1": base64url(header) "." base64url(payload) "."
// base64url(Ed25519 signature over the first two parts as they stand). Stateless; any thread.
//
// Each kind has one constant header that a verifier compares byte for byte and never parses, so
// a certificate cannot pass as a statement and no algorithm can be chosen by the sender.

#include "base/strict_json.h"

#include <QByteArray>
#include <QString>

namespace quorvane::crypto {

class SigningKey;

enum class TokenKind {
    Statement,    // signed actions, authority links and projections; device key
    Certificate,  // device certificates; identity root key
    Assertion,    // challenge answers; device key
    Profile,      // sharing key publication; identity root key
};

// The JSON header of a kind, e.g. {"alg":"EdDSA","typ":"zr-stmt-1"}, and its encoded first part.
QString tokenHeaderJson(TokenKind kind);
QString tokenHeaderPart(TokenKind kind);

// Deepest nesting a payload may have: the payload object counts as one level, as in the strict
// decoder's limit of 24 that every reader applies.
constexpr int kTokenPayloadMaxDepth = 24;

// How many containers nest in `value`: 0 for a scalar, 1 for an empty list or object.
int jsonNesting(const JsonValue& value);

// Signs `payload` (written with strictJsonEncode) as a token of `kind`. Throws ArgumentError
// when the payload nests deeper than readers accept.
QString signToken(TokenKind kind, const JsonObject& payload, const SigningKey& key);

// A token whose form has been checked but whose signature has not.
struct ParsedToken {
    QString text;
    QByteArray signingInput;  // ASCII of the first two parts and the dot between them
    QByteArray signature;     // 64 bytes
    JsonObject payload;
};

// Splits and decodes a token of `kind`: three parts, the kind's header, canonical base64url,
// a 64-byte signature, a UTF-8 strict JSON object payload of depth at most 24 (negative zero
// read as 0). Throws StateError("SECURITY: Signed token is malformed.").
ParsedToken parseToken(const QString& text, TokenKind kind);

// parseToken, then the signature under `publicKey`. Throws StateError with
// "SECURITY: Signed token is malformed." or "SECURITY: Signed token signature is invalid.".
JsonObject verifyToken(const QString& text, TokenKind kind, const QByteArray& publicKey);

// The payload without any check of header or signature, as readers that only look decode it.
// Throws FormatError or TypeError.
JsonObject tokenPayload(const QString& text);

}  // namespace quorvane::crypto
