#pragma once
// Canonical text forms of public binary values and the hashes that name signed tokens. Stateless; any thread.
//
// Decoders accept exactly one text per byte string: a signed token whose text could be altered
// (padding added, unused trailing bits set) while its signature still verifies would give one
// statement two journal keys, so anything that is not the encoder's own output is refused.

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <optional>

namespace quorvane::crypto {

// Unpadded base64url (RFC 4648 section 5).
QString base64Url(const QByteArray& bytes);
// nullopt unless `text` is exactly what base64Url would write for some bytes: alphabet
// A-Z a-z 0-9 - _ only, no padding, no whitespace, zero unused bits, no length of 4n+1.
std::optional<QByteArray> decodeBase64Url(QStringView text);

// Padded standard base64 (RFC 4648 section 4).
QString base64(const QByteArray& bytes);
// nullopt unless `text` is exactly what base64 would write: correct padding, zero unused bits.
std::optional<QByteArray> decodeBase64(QStringView text);

// Upper-case base32 without padding (RFC 4648 section 6), the form of TOTP secrets.
QString base32(const QByteArray& bytes);
// Accepts upper or lower case, ignores spaces and trailing "=" padding (people type secrets);
// nullopt on any other character or on non-zero unused bits.
std::optional<QByteArray> decodeBase32(QStringView text);

QByteArray sha256(const QByteArray& bytes);

// Unpadded base64url SHA-256 of the UTF-8 bytes of `text` (43 characters): the hash by which
// journals, selectors and invitations name a signed token or an item.
QString authorityProofHash(const QString& text);

// authorityProofHash(scopeId + "/" + kind + "/" + id): names a resource ("resource") or a grant
// ("grant") of a workspace without disclosing its id.
QString selectorHash(const QString& scopeId, const QString& kind, const QString& id);

// True when `text` is 43 characters of the base64url alphabet, the form of a SHA-256 hash.
bool isHash43(const QString& text);

}  // namespace quorvane::crypto
