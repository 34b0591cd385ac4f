#pragma once
// OrganizationTrust, trust store: each workspace's trust document (pinned authority and root
// keys, the replayed authority journal, grant history, revocations, creation pins, custody
// evidence and the rotation job). In memory it is the access's `trust`; on disk it is a sealed
// row of `remote_states` under "trust/" + the workspace key. A small document is held in that row
// whole, as JSON, gzip and base64 inside {"format": "trust-gzip-v1", "data": ...}. A large one is
// stored in parts: the row holds {"format": "trust-parts-v1", "parts": [...]}, which names, in
// order, the sealed rows of the compressed stretches of the same gzip stream and the digest of
// each, so a save seals and writes only the stretches that changed, and all rows of a save are
// written in one transaction. Loaded at the first need after each unlock, saved by every operation
// that changes it. Interface thread only; the waits are the native "open" and "seal", after which
// the workspace guard runs.

#include "app/core/completion.h"
#include "base/strict_json.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>

#include <atomic>
#include <optional>
#include <utility>
#include <vector>

namespace quorvane {

class OrganizationAccess;
class OrganizationConnections;

inline constexpr char kTrustFormat[] = "trust-gzip-v1";
inline constexpr char kTrustPartsFormat[] = "trust-parts-v1";

// A first load of one workspace's trust document under way (OrganizationAccess::trustLoad).
// Callers that need the document meanwhile, within the same lock and session generations, wait
// for it instead of reading the row again: a second copy installed later would drop every write
// made to the first.
struct TrustLoad {
    Completion<> done;
    qint64 lockGeneration = 0;
    qint64 generation = 0;
};

// The JSON of the large containers (lists and maps near the top) of the document packed last,
// by their storage, each held with its value. A document is saved whole after every change, most
// of it unchanged: a container met again at the same storage is the very same content, since a
// container shared with this holder is copied before any edit, so its JSON is taken as it stands.
// Wiped when dropped. Interface thread only, but for a pack of a large document, which runs on a
// thread of its own while the save that started it waits (`packing`); no other pack or read of
// the packed state overlaps it.
struct TrustEncoding {
    struct Piece {
        JsonValue value;
        // Where this container's JSON stands in the document it was packed in.
        qsizetype offset = 0;
        qsizetype size = 0;
        // Where the stretches inside it begin, from its start.
        std::vector<qsizetype> cuts;
        // The pieces directly inside it, by place and storage: a container taken whole keeps them.
        std::vector<std::pair<QString, const void*>> nested;
    };
    QHash<const void*, Piece> pieces;
    // Where each piece stands in the document: the keys (and list positions) leading to it,
    // joined by U+001F. A container rebuilt there with the very same content takes its JSON.
    QHash<QString, const void*> paths;
    // A large document is compressed in stretches, each on its own (the stream stays one gzip
    // member of the same settings): a stretch with the very bytes of one of the last document's
    // is not compressed again. Stretches end where the JSON's members and entries end.
    struct Stretch {
        qsizetype offset = 0;
        qsizetype size = 0;
        QByteArray deflated;
        quint32 crc = 0;
        // SHA-256 of `deflated`: the name under which a stored part of it is known.
        QByteArray digest;
        // Its JSON. A stretch carried unchanged into the next document shares these bytes, and
        // the next document's pieces are read from them instead of being written again.
        QByteArray json;
    };
    // The stretches of the document packed last, which together hold its JSON.
    std::vector<Stretch> stretches;
    // The parts of the document that the database holds as of the last save or load that
    // reached it: digest -> row id. A part is sealed and written only when its digest is not here.
    QHash<QByteArray, QString> storedParts;
    // What the packs of this holder cost, for the benchmarks: the JSON bytes written out afresh
    // (bytes carried from the last document's stretches are not) and the bytes of it compressed.
    qint64 packedBytes = 0;
    qint64 deflatedBytes = 0;
    // The pack under way on its own thread, if any: the next save waits for it before it packs.
    std::optional<Completion<>> packing;
    // Set while a pack reads and rewrites this encoding: two at once would corrupt it, so a second
    // one refuses to start instead.
    std::atomic<bool> inUse = false;

    TrustEncoding() = default;
    TrustEncoding(const TrustEncoding&) = delete;
    TrustEncoding& operator=(const TrustEncoding&) = delete;
    ~TrustEncoding();

    // The JSON of the document packed last, in one piece; the caller wipes it.
    QByteArray joinedJson() const;
};

namespace OrganizationTrust {

// The value under `key` in the workspace's trust document; null while no document is loaded.
JsonValue trustValue(const OrganizationAccess& access, const QString& key);

// The values of a map, or the elements of a list: evidence collections are read either way.
// Anything else has none.
JsonArray entriesOf(const JsonValue& collection);

// The row key and seal context of a workspace's trust document.
QString trustRowKey(const OrganizationAccess& access);
// The row key and seal context of one stored part of a large document: "trust-part/" + the
// workspace key + "/" + the part's id (32 lower-case hexadecimal characters, never reused).
QString trustPartKey(const OrganizationAccess& access, const QString& partId);

// Makes sure `access->trust` holds the workspace's document; nothing when it already does. An
// absent row gives an empty document; "roots", "resources" and "revoked" are added as empty maps
// where absent. A row that does not open or decode fails with its error and leaves `trust` unset;
// so does a document in parts whose parts are missing or do not match the digests its head row
// names, with "The stored trust document is incomplete".
// A lock meanwhile fails with the guard's sentence. `access` is not owned; it may be removed from
// the registry during the wait (the load then fails without touching it).
QCoro::Task<> loadTrust(OrganizationConnections& connections, OrganizationAccess* access);

// Seals the document as it stands now and writes its rows in one transaction: a large document's
// changed parts, its head row, and the removal of the parts it no longer names. A large document
// is packed on a thread of its own, one pack at a time: a save begun meanwhile waits for it; its
// parts are sealed as their stretches are deflated, while the pack goes on. A lock while packing
// or sealing fails with the guard's sentence, seals nothing more and writes nothing; changes made
// while packing or sealing go with the next save.
QCoro::Task<> saveTrust(OrganizationConnections& connections, OrganizationAccess* access);

// Pins the proof hash of the workspace's verified creation record of `resourceId` under
// "creationPins" (replacing an earlier pin); nothing when there is no record with a text
// "_proof". The document must be loaded; nothing is saved here.
void rememberResourceCreation(OrganizationAccess& access, const QString& resourceId);

// The sealed plaintext of a document, and back. Exposed for tests of the stored form.
QString packTrust(const JsonObject& document);
// The same plaintext, reusing the JSON that `reuse` kept of the containers of an earlier packed
// document where the very same storage is found again, and keeping this document's for the next.
QString packTrust(const JsonObject& document, TrustEncoding& reuse);
JsonObject unpackTrust(const QString& plaintext);

}  // namespace OrganizationTrust

}  // namespace quorvane
