#pragma once
// The trust store's packing, shared by its packing and its storage: a document is compressed as
// one gzip stream made of stretches deflated on their own, so that a large document can be stored
// as one sealed part per stretch. Pure functions; the stretches' buffers hold document plaintext.

#include "app/organization/authority/organization_trust.h"

#include <functional>
#include <optional>

namespace quorvane::trust_detail {

// A document packed for storage: a small one (or one whose keys the encoder repairs) whole, as the
// plaintext of its one row; a large one as its stretches, which also stay in the encoding.
struct TrustPack {
    std::optional<QString> whole;
    std::vector<TrustEncoding::Stretch> stretches;
    qsizetype jsonSize = 0;
    // The text each stretch deflated by this pack is sealed as (its deflated bytes in base64),
    // made beside its deflate; empty for a stretch whose deflated form was carried from the last
    // pack. Wiped with the pack, as is `whole`.
    std::vector<QString> partTexts;

    TrustPack() = default;
    TrustPack(TrustPack&&) = default;
    TrustPack& operator=(TrustPack&&) = default;
    ~TrustPack();
};
// Called on a packing thread as soon as a stretch has been deflated, with its digest and the text
// it is sealed as (which the pack then no longer holds): a caller may start sealing it while the
// rest of the document is still being packed. It must be safe to call from any thread, and the
// text is its own to wipe.
using DeflatedStretch = std::function<void(const QByteArray& digest, QString text)>;
TrustPack packForStorage(const JsonObject& document, TrustEncoding& reuse, DeflatedStretch onDeflated = {});

// The gzip stream of stretches that together deflate `jsonSize` bytes of JSON: header, the
// stretches in order, an empty final block, the combined check value and the size.
QByteArray assembleGzip(const std::vector<TrustEncoding::Stretch>& stretches, qsizetype jsonSize);

// The document the stretches hold, its stream checked whole (check value, size, one gzip member,
// UTF-8, strict JSON). With `keepJson`, each stretch also gets its JSON bytes.
JsonObject unpackStretches(std::vector<TrustEncoding::Stretch>& stretches, qsizetype jsonSize, bool keepJson);

}  // namespace quorvane::trust_detail
