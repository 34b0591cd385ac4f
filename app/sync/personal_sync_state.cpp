// Loading and saving the connection's sealed state document: the row of the connection itself.
// The checkpoint rows of uploads (pending uploads and write acknowledgments) are read and
// retired by the state document's own module.

#include "app/sync/personal_sync.h"

#include "app/core/local_database.h"
#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "base/errors.h"

namespace quorvane {

namespace {

// The document used when no row is stored yet, and by a save made before anything was loaded. It
// has no session entry.
JsonObject newStateDocument()
{
    return JsonObject{{QStringLiteral("items"), JsonObject()},
                      {QStringLiteral("cursor"), 0},
                      {QStringLiteral("conflicts"), JsonObject()}};
}

}  // namespace

// Reads the row of the configured origin, opens its envelope and publishes the result in m_state.
// The early returns before the origin is taken leave m_state and m_origin as they were.
QCoro::Task<> PersonalSync::load()
{
    // Taken before the first suspension, so a lock while the envelope is being opened shows as a
    // changed number: 4 here and 5 afterwards makes the load fail.
    const qint64 generation = m_generation;
    if (!m_store.unlocked() || m_store.sampleMode())
        co_return;
    const QString target = configuredOrigin();
    if (target.isEmpty()) {
        m_status = m_store.personalHosting.mode == QLatin1String("local") ? QStringLiteral("Local only")
                                                                          : QStringLiteral("Hosted endpoint not configured");
        co_return;
    }
    // Both parts matter: while another load is still waiting, m_origin can already equal the
    // target with m_state empty, and that must not count as loaded.
    if (m_origin == target && m_state)
        co_return;
    m_origin = target;
    const QString key = storageKey();
    try {
        const std::optional<QString> payload =
            m_store.database()->queryText("SELECT payload FROM remote_states WHERE origin=?", {key});
        if (!payload) {
            m_state = newStateDocument();
            m_status = QStringLiteral("Not connected");
            co_return;
        }
        // The context has to be the same text saveState seals under, prefix and row key included.
        JsonObject nativeRequest{
            {QStringLiteral("op"), QStringLiteral("open")},
            {QStringLiteral("context"), QStringLiteral("remote-state/") + key},
            {QStringLiteral("envelope"), strictJsonDecode(*payload)},
        };
        const JsonObject opened = co_await m_store.security().call(std::move(nativeRequest));
        // The wait may have let a lock in, so both checks come before the plaintext is decoded or
        // kept.
        ensureUnlocked();
        checkGeneration(generation, "Connection locked during load");
        const JsonValue document = storedJsonDecode(opened.value(QStringLiteral("plaintext")).toText());
        if (!document.isObject())
            throw TypeError(QStringLiteral("The stored connection state is not an object"));
        JsonObject state = document.toObject();
        if (m_serverOrigin)
            state.remove(QStringLiteral("session"));
        // Assigned only after every check and the decoding have passed, so a failed load never
        // publishes a partly read document.
        m_state = std::move(state);
        m_status = connected() ? QStringLiteral("Ready to sync") : QStringLiteral("Sign in required");
    } catch (...) {
        // The next load starts again from the database, unless a lock or another origin took over.
        if (generation == m_generation && m_origin == target) {
            m_state.reset();
            m_origin.reset();
        }
        throw;
    }
}

QCoro::Task<> PersonalSync::saveState(bool cache)
{
    ensureUnlocked();
    const qint64 generation = m_generation;
    const QString key = storageKey();
    // A copy, so removing the session below affects only what is stored and the one in m_state
    // stays usable.
    JsonObject document = m_state.value_or(newStateDocument());
    // A control connection's session lives only in memory.
    if (m_serverOrigin)
        document.remove(QStringLiteral("session"));
    JsonObject nativeRequest{
        {QStringLiteral("op"), QStringLiteral("seal")},
        {QStringLiteral("context"), QStringLiteral("remote-state/") + key},
        {QStringLiteral("plaintext"), strictJsonEncode(document)},
    };
    const JsonObject sealed = co_await m_store.security().call(std::move(nativeRequest));
    ensureUnlocked();
    // The key is compared as well because the origin can change without a new generation, and the
    // envelope is bound to the old key.
    if (generation != m_generation || key != storageKey())
        throw StateError(QStringLiteral("Connection locked during save"));
    const QString envelope = jsonEncode(sealed);
    if (cache) {
        PersistOptions options;
        options.syncOrigin = *m_origin;
        options.syncEnvelope = envelope;
        co_await m_store.persist(options);
        co_return;
    }
    // Nothing suspends between the check above and the commit, so no other coroutine on this
    // thread can change the session in between.
    LocalDatabase& database = *m_store.database();
    ImmediateTransaction transaction(database);
    database.execute("INSERT OR REPLACE INTO remote_states VALUES (?,?)", {key, envelope});
    transaction.commit();
}

}  // namespace quorvane
