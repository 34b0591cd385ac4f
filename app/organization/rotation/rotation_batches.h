#pragma once
// OrganizationRotation, the size rules of a rotation pass: every prepared write is measured once
// on a size probe (a signed one-item request at the widest authority position, never sent) whose
// result the job caches; a key family with an item that can never fit is paused with its
// sentence; a batch holds at most 10 writes whose probe sizes stay within the smaller of the
// request limit and 2 MiB; a signed batch that fits becomes the job's pending batch. The job is
// the trust document's "rotation"; nothing here saves except `signRotationBatch`. Interface
// thread only.

#include "base/strict_json.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QSet>
#include <QStringList>

namespace quorvane {

class OrganizationAccess;
class OrganizationConnections;

namespace OrganizationRotation {

inline constexpr int kRotationBatchWrites = 10;
inline constexpr qint64 kRotationBatchBytes = 2'097'152;

// The writes a pass prepared, in preparation order, and what belongs to each of them.
struct RotationPass {
    JsonArray writes;             // write maps, each with "id"
    JsonObject custodyTransfers;  // resource id -> recovery grant id
    JsonObject envelopes;         // grant id -> key offer text
    JsonObject grantRecipients;   // grant id -> recipient entry naming its "resourceId"
};

// The part of `pass` that belongs to the writes whose ids are in `ids` (envelopes are matched
// through their grant's recipient entry).
RotationPass restrictedPass(const RotationPass& pass, const QSet<QString>& ids);

// The "keys.rotate" data of `pass` on `authorityBase`: "scopeId", the base's members,
// "accessProtocol" 2, "resources", "custodyTransfers" when not empty, "envelopes",
// "grantRecipients", and "shareId" and "shareRootId" when `job` carries a share.
JsonObject rotationData(const OrganizationAccess& access, const JsonObject& authorityBase, const RotationPass& pass,
                        const JsonObject& job);

// The one-item probe of `write` at the widest authority position, and its cache key.
JsonObject rotationProbeData(const OrganizationAccess& access, const JsonObject& authorityBase, const RotationPass& pass,
                             const JsonObject& job, const JsonObject& write);
QString rotationProbeKey(const JsonObject& probe);

// The probe keys of one run, each remembered with the whole probe it was computed from: every
// batch probes every remaining write again, and most of them are unchanged since the last one. A
// probe that differs in any value gets a freshly computed key.
class RotationProbeKeys {
public:
    QString key(const QString& id, const JsonObject& probe);

private:
    struct Known {
        JsonObject probe;
        QString key;
    };
    QHash<QString, Known> m_known;
};

// Measures every write of `pass` on its probe, reusing "requestSizeCache" entries whose key still
// matches, and records items that can never fit in "oversizedRequests". Returns their ids, in
// pass order. The job must exist. A lock meanwhile fails with the guard's sentence; what was
// measured before it stays cached. `access` is not owned; `keys`, when given, is the run's memo of
// probe keys (not owned).
QCoro::Task<QStringList> probeRotationSizes(OrganizationConnections& connections, OrganizationAccess* access,
                                            JsonObject device, JsonObject authorityBase, RotationPass pass,
                                            RotationProbeKeys* keys = nullptr);

// Pauses every candidate in the key family (over `view`, item id -> resource) of any of
// `oversized`: records the limit sentence in "itemErrors", drops it from `candidates` and its
// write from `pass`. Returns the paused ids in candidate order.
QStringList pauseOversizedFamilies(OrganizationAccess& access, const JsonObject& view, QStringList& candidates,
                                   RotationPass& pass, const QStringList& oversized);

// The next batch: the first write always, then each following write while fewer than 10 are in
// and the cached probe sizes stay within the smaller of the request limit and 2 MiB; the first
// write that does not join ends it. `pass` restricted to those writes.
RotationPass composeRotationBatch(const OrganizationAccess& access, const RotationPass& pass);

// Signs `batch` with `fitRotationRequest`. When the signed form fits, its writes lose their
// "oversizedRequests" and "itemErrors" entries and the job's "pending" becomes {"signed",
// "writes", "certificate"}; returns no paused ids. When it does not (one write left), records the
// item's "oversizedRequests", pauses the candidates of its key family with the request sentence
// and returns them. Saves the trust document either way. `access` is not owned.
QCoro::Task<QStringList> signRotationBatch(OrganizationConnections& connections, OrganizationAccess* access,
                                           JsonObject device, JsonObject authorityBase, RotationPass batch,
                                           JsonObject view, QStringList candidates);

}  // namespace OrganizationRotation

}  // namespace quorvane
