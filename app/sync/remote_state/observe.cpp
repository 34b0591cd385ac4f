// The rollback and fork guard over item revisions, and the canonical JSON text and fingerprint
// that revisions and items are compared by.
#include "app/sync/remote_state.h"

#include "base/errors.h"
#include "base/fingerprint.h"

namespace quorvane {

namespace {

// Refuses item history that goes backwards or that changes under an unchanged revision number.
// observe() gathers what the loaded document already holds on an item, compares it with the
// incoming resource, and records the new sighting only when nothing contradicts it. The
// fingerprints it compares are cached by item id in m_revisionPrints, which the acknowledgment
// code uses as well.
const QString kRevision = QStringLiteral("revision");
const QString kFingerprint = QStringLiteral("fingerprint");
const QString kResource = QStringLiteral("resource");

// {revision, fingerprint} of an earlier sighting of an item.
struct Sighting {
    // Kept as a raw JSON value because a stored record may lack a usable number; observe() skips
    // such a sighting.
    JsonValue revision;
    JsonValue fingerprint;
};

}  // namespace

JsonValue RemoteState::canonical(const JsonValue& value)
{
    return canonicalJson(value);
}

QString RemoteState::canonicalText(const JsonValue& value)
{
    return canonicalJsonText(value);
}

QString RemoteState::fingerprint(const JsonValue& value)
{
    return jsonFingerprint(value);
}

// Only these four members count: a difference elsewhere in the resource does not make two copies
// of a revision conflict.
QString RemoteState::revisionFingerprint(const JsonObject& resource)
{
    return fingerprint(JsonObject{{kRevision, resource.value(kRevision)},
                                  {QStringLiteral("proof"), resource.value(QStringLiteral("proof"))},
                                  {QStringLiteral("certificate"), resource.value(QStringLiteral("certificate"))},
                                  {QStringLiteral("ciphertext"), resource.value(QStringLiteral("ciphertext"))}});
}

QString RemoteState::knownRevisionFingerprint(const JsonObject& resource) const
{
    const QString id = resource.value(QStringLiteral("id")).textOr();
    const JsonValue revision = resource.value(kRevision);
    const JsonValue proof = resource.value(QStringLiteral("proof"));
    const JsonValue certificate = resource.value(QStringLiteral("certificate"));
    const JsonValue ciphertext = resource.value(QStringLiteral("ciphertext"));
    // One print is kept per id, and it is reused only if all four hashed members are equal, so an
    // outdated entry costs a new hash but never gives a wrong print.
    const auto known = m_revisionPrints.constFind(id);
    if (known != m_revisionPrints.cend() && known->revision == revision && known->proof == proof
        && known->certificate == certificate && known->ciphertext == ciphertext)
        return known->print;
    QString print = revisionFingerprint(resource);
    m_revisionPrints.insert(id, RevisionPrint{revision, proof, certificate, ciphertext, print});
    return print;
}

void RemoteState::observe(const JsonObject& resource)
{
    if (!m_state)
        throw StateError(QStringLiteral("Connection is not loaded"));
    JsonObject& document = *m_state;
    const QString observedKey = QStringLiteral("observed");
    if (document.value(observedKey).isNull())
        document.insert(observedKey, JsonObject());
    // find() gives a reference into the document, where value() would copy the whole map.
    const JsonObject& observed = std::as_const(document).find(observedKey)->toObject();

    const QString id = resource.value(QStringLiteral("id")).toText();
    const qint64 revision = resource.value(kRevision).toInteger();
    const QString revisionPrint = knownRevisionFingerprint(resource);

    // Up to three sightings, each of which must agree. With revision 7 and print A known, an
    // incoming 6 is a rollback, 7 with A passes, 7 with B is a conflict, and 8 passes with any
    // print.
    std::vector<Sighting> earlier;
    const JsonValue record = observed.value(id);
    if (record.isObject())
        earlier.push_back({record[kRevision], record[kFingerprint]});
    for (const QString& map : {QStringLiteral("items"), QStringLiteral("conflicts")}) {
        const JsonValue held = document.value(map)[id][kResource];
        if (held.isObject())
            earlier.push_back({held[kRevision], knownRevisionFingerprint(held.toObject())});
    }
    for (const Sighting& sighting : earlier) {
        if (!sighting.revision.isInteger())
            continue;
        if (revision < sighting.revision.toInteger())
            throw StateError(QStringLiteral("Server attempted a revision rollback"));
        if (revision == sighting.revision.toInteger() && sighting.fingerprint != JsonValue(revisionPrint))
            throw StateError(QStringLiteral("Conflicting signed history"));
    }
    // In place: the map holds every item ever seen, and copying it per revision would make a
    // pass quadratic in the size of the vault.
    document.find(observedKey)->toObject().insert(id, JsonObject{{kRevision, revision}, {kFingerprint, revisionPrint}});
}

}  // namespace quorvane
