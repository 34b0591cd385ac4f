#include "app/organization/rotation/rotation_batches.h"

#include "app/organization/authority/canonical_metadata.h"
#include "app/organization/authority/organization_trust.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/workspace_guards.h"
#include "app/organization/rotation/rotation_job.h"
#include "app/organization/rotation/rotation_limits.h"
#include "app/organization/rotation/rotation_planning.h"

#include <limits>

namespace quorvane {

namespace {

const QString kId = QStringLiteral("id");
const QString kResourceId = QStringLiteral("resourceId");
const QString kRequestSizeCache = QStringLiteral("requestSizeCache");
const QString kOversizedRequests = QStringLiteral("oversizedRequests");
const QString kItemErrors = QStringLiteral("itemErrors");
const QString kBytes = QStringLiteral("bytes");
const QString kStatementBytes = QStringLiteral("statementBytes");

QString idOf(const JsonValue& write) { return write[kId].textOr(); }

JsonObject& jobOf(OrganizationAccess& access)
{
    JsonObject* job = OrganizationRotation::rotationJob(access);
    if (!job)
        throw StateError(QStringLiteral("No rotation job"));
    return *job;
}

// Pauses every candidate related to `item` over `view` with `sentence`; drops them from the
// candidates and the pass. Returns them in candidate order.
QStringList pauseFamily(JsonObject& job, const JsonObject& view, QStringList& candidates,
                        OrganizationRotation::RotationPass& pass, const QSet<QString>& items, const QString& sentence)
{
    QStringList paused;
    for (const QString& candidate : std::as_const(candidates)) {
        for (const QString& item : items) {
            if (candidate == item || OrganizationRotation::rotationRelated(view, candidate, item)) {
                paused.append(candidate);
                break;
            }
        }
    }
    JsonObject& errors = OrganizationRotation::jobMap(job, kItemErrors);
    for (const QString& id : std::as_const(paused)) {
        errors.insert(id, sentence);
        candidates.removeAll(id);
    }
    QSet<QString> kept;
    for (const JsonValue& write : pass.writes) {
        if (!paused.contains(idOf(write)))
            kept.insert(idOf(write));
    }
    pass = OrganizationRotation::restrictedPass(pass, kept);
    return paused;
}

}  // namespace

OrganizationRotation::RotationPass OrganizationRotation::restrictedPass(const RotationPass& pass,
                                                                        const QSet<QString>& ids)
{
    RotationPass restricted;
    for (const JsonValue& write : pass.writes) {
        if (ids.contains(idOf(write)))
            restricted.writes.append(write);
    }
    for (const auto& [id, grantId] : pass.custodyTransfers) {
        if (ids.contains(id))
            restricted.custodyTransfers.insert(id, grantId);
    }
    for (const auto& [grantId, recipient] : pass.grantRecipients) {
        if (!ids.contains(recipient[kResourceId].textOr()))
            continue;
        restricted.grantRecipients.insert(grantId, recipient);
        if (pass.envelopes.contains(grantId))
            restricted.envelopes.insert(grantId, pass.envelopes.value(grantId));
    }
    return restricted;
}

JsonObject OrganizationRotation::rotationData(const OrganizationAccess& access, const JsonObject& authorityBase,
                                              const RotationPass& pass, const JsonObject& job)
{
    JsonObject data{{QStringLiteral("scopeId"), access.organizationId}};
    for (const auto& [key, value] : authorityBase)
        data.insert(key, value);
    data.insert(QStringLiteral("accessProtocol"), 2);
    data.insert(QStringLiteral("resources"), pass.writes);
    if (!pass.custodyTransfers.isEmpty())
        data.insert(QStringLiteral("custodyTransfers"), pass.custodyTransfers);
    data.insert(QStringLiteral("envelopes"), pass.envelopes);
    data.insert(QStringLiteral("grantRecipients"), pass.grantRecipients);
    const JsonValue share = job.value(QStringLiteral("share"));
    if (share.isObject()) {
        data.insert(QStringLiteral("shareId"), share[kId]);
        data.insert(QStringLiteral("shareRootId"), share[kResourceId]);
    }
    return data;
}

JsonObject OrganizationRotation::rotationProbeData(const OrganizationAccess& access, const JsonObject& authorityBase,
                                                   const RotationPass& pass, const JsonObject& job,
                                                   const JsonObject& write)
{
    const QString id = write.value(kId).textOr();
    // The pass of this one write, built without going through the others (a probe is made for
    // every write of a pass that holds all of a run's items at first).
    RotationPass single;
    single.writes = JsonArray{write};
    if (pass.custodyTransfers.contains(id))
        single.custodyTransfers.insert(id, pass.custodyTransfers.value(id));
    for (const auto& [grantId, recipient] : pass.grantRecipients) {
        if (recipient[kResourceId].textOr() != id)
            continue;
        single.grantRecipients.insert(grantId, recipient);
        if (pass.envelopes.contains(grantId))
            single.envelopes.insert(grantId, pass.envelopes.value(grantId));
    }
    JsonObject probe = rotationData(access, authorityBase, single, job);
    // The widest values the two authority fields can take: the probe never undershoots the real
    // request at any journal position, and it stays the same while the journal moves on.
    probe.insert(QStringLiteral("authorityRevision"), std::numeric_limits<qint64>::max());
    probe.insert(QStringLiteral("authorityPrevious"), QString(43, QLatin1Char('a')));
    return probe;
}

QString OrganizationRotation::rotationProbeKey(const JsonObject& probe)
{
    return authorityProofHash(OrganizationSecurity::canonicalMetadataText(probe));
}

QString OrganizationRotation::RotationProbeKeys::key(const QString& id, const JsonObject& probe)
{
    const auto known = m_known.constFind(id);
    if (known != m_known.cend() && known->probe == probe)
        return known->key;
    const QString key = rotationProbeKey(probe);
    m_known.insert(id, Known{probe, key});
    return key;
}

QCoro::Task<QStringList> OrganizationRotation::probeRotationSizes(OrganizationConnections& connections,
                                                                  OrganizationAccess* access, JsonObject device,
                                                                  JsonObject authorityBase, RotationPass pass,
                                                                  RotationProbeKeys* keys)
{
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    QStringList oversized;
    for (const JsonValue& write : pass.writes) {
        const QString id = idOf(write);
        const JsonObject probe = rotationProbeData(*access, authorityBase, pass, jobOf(*access), write.toObject());
        const QString key = keys ? keys->key(id, probe) : rotationProbeKey(probe);
        const JsonValue cached = jobMap(jobOf(*access), kRequestSizeCache).value(id);
        qint64 bytes = 0;
        qint64 statementBytes = 0;
        if (cached[QStringLiteral("key")] == JsonValue(key) && cached[kBytes].isInteger()
            && cached[kStatementBytes].isInteger()) {
            bytes = cached[kBytes].toInteger();
            statementBytes = cached[kStatementBytes].toInteger();
        } else {
            const RotationRequest measured = co_await fitRotationRequest(connections, access, device, probe);
            guardWorkspace(connections, access, lockGeneration, generation);
            bytes = rotationRequestBytes(measured.signedRequest);
            statementBytes = rotationStatementBytes(measured.signedRequest);
            jobMap(jobOf(*access), kRequestSizeCache)
                .insert(id, JsonObject{{QStringLiteral("key"), key}, {kBytes, bytes}, {kStatementBytes, statementBytes}});
        }
        const qint64 limit = rotationRequestLimit(*access);
        const qint64 statementLimit = rotationStatementLimit(*access);
        if (bytes > limit || statementBytes > statementLimit) {
            jobMap(jobOf(*access), kOversizedRequests)
                .insert(id, JsonObject{{QStringLiteral("encodedBytes"), bytes},
                                       {QStringLiteral("limitBytes"), limit},
                                       {kStatementBytes, statementBytes},
                                       {QStringLiteral("statementLimitBytes"), statementLimit}});
            oversized.append(id);
        }
    }
    co_return oversized;
}

QStringList OrganizationRotation::pauseOversizedFamilies(OrganizationAccess& access, const JsonObject& view,
                                                         QStringList& candidates, RotationPass& pass,
                                                         const QStringList& oversized)
{
    if (oversized.isEmpty())
        return {};
    const QString sentence = QStringLiteral("A request in this key family exceeds the %1-byte server limit. No new "
                                            "member of this family was committed; increase the request limit, then "
                                            "resume.")
                                 .arg(rotationRequestLimit(access));
    return pauseFamily(jobOf(access), view, candidates, pass, QSet<QString>(oversized.cbegin(), oversized.cend()),
                       sentence);
}

OrganizationRotation::RotationPass OrganizationRotation::composeRotationBatch(const OrganizationAccess& access,
                                                                              const RotationPass& pass)
{
    const JsonObject* job = rotationJob(access);
    const JsonValue cache = job ? job->value(kRequestSizeCache) : JsonValue();
    const qint64 budget = std::min(rotationRequestLimit(access), kRotationBatchBytes);
    QSet<QString> batch;
    qint64 sum = 0;
    for (const JsonValue& write : pass.writes) {
        const qint64 bytes = cache[idOf(write)][kBytes].integerOr(0);
        if (!batch.isEmpty() && (batch.size() >= kRotationBatchWrites || sum + bytes > budget))
            break;
        batch.insert(idOf(write));
        sum += bytes;
    }
    return restrictedPass(pass, batch);
}

QCoro::Task<QStringList> OrganizationRotation::signRotationBatch(OrganizationConnections& connections,
                                                                 OrganizationAccess* access, JsonObject device,
                                                                 JsonObject authorityBase, RotationPass batch,
                                                                 JsonObject view, QStringList candidates)
{
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    const JsonObject data = rotationData(*access, authorityBase, batch, jobOf(*access));
    const RotationRequest request = co_await fitRotationRequest(connections, access, device, data);
    guardWorkspace(connections, access, lockGeneration, generation);
    JsonObject& job = jobOf(*access);
    const JsonArray writes = request.data.value(QStringLiteral("resources")).toList();
    QStringList paused;
    if (rotationRequestFits(*access, request.signedRequest)) {
        for (const JsonValue& write : writes) {
            removeJobEntry(job, kOversizedRequests, idOf(write));
            removeJobEntry(job, kItemErrors, idOf(write));
        }
        job.insert(QStringLiteral("pending"),
                   JsonObject{{QStringLiteral("signed"), request.signedRequest},
                              {QStringLiteral("writes"), writes},
                              {QStringLiteral("certificate"), device.value(QStringLiteral("certificate"))}});
    } else {
        const QString id = idOf(writes.value(0));
        const qint64 bytes = rotationRequestBytes(request.signedRequest);
        const qint64 limit = rotationRequestLimit(*access);
        jobMap(job, kOversizedRequests)
            .insert(id, JsonObject{{QStringLiteral("encodedBytes"), bytes}, {QStringLiteral("limitBytes"), limit}});
        const QString sentence =
            QStringLiteral("Rotation request for item %1 requires %2 bytes, above the %3-byte request limit. Ask the "
                           "server administrator to review server/client request-size configuration and then resume. "
                           "Generated keys and the original content are retained.")
                .arg(id)
                .arg(bytes)
                .arg(limit);
        paused = pauseFamily(job, view, candidates, batch, {id}, sentence);
    }
    co_await OrganizationTrust::saveTrust(connections, access);
    co_return paused;
}

}  // namespace quorvane
