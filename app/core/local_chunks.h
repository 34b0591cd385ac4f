#pragma once
// The chunked local envelope: how SecurityCore seals a local plaintext larger than one chunk as
// separately sealed 1 MiB chunks plus an authenticated manifest, and the checks that an open of
// such an envelope must pass. Stateless helpers; any thread.

#include "base/strict_json.h"

#include <QByteArrayView>
#include <QString>

namespace quorvane::local_chunks {

inline constexpr char16_t kFormat[] = u"zr-local-chunks-v1";
inline constexpr qint64 kChunkBytes = 1'048'576;
inline constexpr qint64 kMaxPlaintextBytes = 268'435'456;
inline constexpr qint64 kMaxChunks = 256;
inline constexpr qint64 kMaxContextBytes = 16'384;
inline constexpr qsizetype kMaxManifestCiphertext = 262'144;
inline constexpr qsizetype kMaxChunkCiphertext = 2'097'152;
inline constexpr qsizetype kMaxChunkPlaintext = 1'398'104;

// True when `envelope` is a chunked local envelope (by its "format"), which "open" must reassemble.
bool isChunkedEnvelope(const JsonValue& envelope);

// The UTF-8 length of `text` as the encoder will write it (a lone surrogate counts as the 3
// bytes of U+FFFD). Throws StateError("Local encrypted value exceeds size limit") as soon as the
// count passes `limit`.
qint64 utf8Length(const QString& text, qint64 limit);

// The caller's context of a "seal" or "open": a text of at most 16,384 UTF-8 bytes.
QString localContext(const JsonValue& value);

// "zr/local-chunks/v1/" + unpadded base64url of the context's UTF-8 + "/" + id + "/" + suffix.
QString chunkContext(const QString& context, const QString& id, const QString& suffix);

// Throws StateError("Invalid local chunk envelope") unless `value` is a sealed envelope of the
// library ({"version": 1, "key", "data"}, each of the last two {"nonce": 32 characters,
// "ciphertext": text of at most `maxCiphertext` characters}).
void checkNativeEnvelopeShape(const JsonValue& value, qsizetype maxCiphertext);

// Number of chunks needed for `bytes` bytes.
qint64 chunkCount(qint64 bytes);

// Strict UTF-8 (no overlong forms, surrogates or truncated sequences; a leading byte-order mark
// is kept as U+FEFF); throws FormatError otherwise.
QString decodeUtf8Strict(QByteArrayView bytes);

}  // namespace quorvane::local_chunks
