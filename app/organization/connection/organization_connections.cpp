#include "app/organization/connection/organization_connections.h"

#include "base/secure_wipe.h"

#include "app/core/domain.h"
#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "app/sync/personal_sync.h"
#include "base/clock.h"
#include "base/errors.h"


namespace quorvane {

namespace {

constexpr char kIdentityLocked[] = "Identity locked or operation cancelled";

QString text(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

bool listContains(const JsonValue& list, const QString& value)
{
    if (!list.isList())
        return false;
    for (const JsonValue& entry : list.toList())
        if (entry.isText() && entry.toText() == value)
            return true;
    return false;
}

}  // namespace

VerifiedRequestKey::VerifiedRequestKey(QStringList requestTexts)
    : texts(std::move(requestTexts)), hash(qHash(texts, QHashSeed::globalSeed()))
{
}

size_t qHash(const VerifiedRequestKey& key, size_t seed) noexcept
{
    // Every QHash takes the run's global seed; a table with another is given the texts' own hash.
    return seed == size_t(QHashSeed::globalSeed()) ? key.hash : qHash(key.texts, seed);
}

// --- Stopwatch --------------------------------------------------------------------------------------

Stopwatch::Stopwatch(const Clock* clock) : m_clock(clock)
{
    if (m_clock)
        m_startMs = m_clock->nowMs();
    else
        m_timer.start();
}

qint64 Stopwatch::elapsedMicroseconds() const
{
    if (!m_running)
        return 0;
    if (m_clock)
        return (m_clock->nowMs() - m_startMs) * 1000;
    return m_timer.nsecsElapsed() / 1000;
}

// --- OrganizationAccess ---------------------------------------------------------------------------

OrganizationAccess::OrganizationAccess(QString origin, QString organizationId, QString serverId)
    : origin(std::move(origin)), organizationId(std::move(organizationId)), serverId(std::move(serverId))
{
}

bool OrganizationAccess::ownPersonal() const
{
    if (!personalSync)
        return false;
    const QString scope = personalSync->scope();
    return scope != QLatin1String("personal-") && organizationId == scope;
}

bool OrganizationAccess::unlocked() const
{
    if (personalSync)
        return personalSync->connected() && personalSync->store().unlocked();
    if (!accessToken || !sessionWatch || !expiresAt)
        return false;
    if (sessionWatch->elapsedMicroseconds() / 1'000'000 >= expiresIn)
        return false;
    const qint64 nowMs = (clock ? *clock : Clock::system()).nowMs();
    return nowMs + clockOffset * 1000 < expiresAt->toMSecsSinceEpoch();
}

// --- Exceptions -------------------------------------------------------------------------------------

QString OrganizationAuthorityChanged::text() const
{
    return QStringLiteral(
        "Authorization changed while items were loading. Refresh to retry with the latest verified history.");
}

OrganizationAuthorityMigrationRequired::OrganizationAuthorityMigrationRequired()
    : QuorvaneError(QStringLiteral("This organization needs its founding owner to review and upgrade its "
                                   "authorization history. Open Members and roles to continue."))
{
}

QString OrganizationAuthorityMigrationRequired::text() const
{
    return message();
}

OrganizationApprovalHistoryReviewRequired::OrganizationApprovalHistoryReviewRequired(qint64 revision, QString head,
                                                                                     qint64 count)
    : QuorvaneError(QStringLiteral("Older two-person approvals need comparison with an already trusted device "
                                   "before this device can open the organization.")),
      revision(revision), count(count), head(std::move(head))
{
}

QString OrganizationApprovalHistoryReviewRequired::text() const
{
    return message();
}

// --- Registry ---------------------------------------------------------------------------------------

OrganizationConnections::OrganizationConnections(VaultStore& store)
    : m_store(store), m_hello(store.channel()), m_httpClientFactory(systemHttpClientFactory())
{
}

OrganizationConnections::~OrganizationConnections() = default;

OrganizationAccess* OrganizationConnections::organization(const QString& key) const
{
    for (const auto& access : m_organizations)
        if (access->key() == key)
            return access.get();
    return nullptr;
}

OrganizationAccess& OrganizationConnections::addOrganization(std::unique_ptr<OrganizationAccess> access)
{
    if (OrganizationAccess* existing = organization(access->key()))
        return *existing;
    if (!access->clock)
        access->clock = &m_store.clock();
    m_organizations.push_back(std::move(access));
    return *m_organizations.back();
}

OrganizationAccess& OrganizationConnections::registerOrganization(const QString& origin, const QString& organizationId,
                                                                  const QString& serverId)
{
    return addOrganization(std::make_unique<OrganizationAccess>(origin, organizationId, serverId));
}

void OrganizationConnections::removeOrganization(const QString& key)
{
    std::erase_if(m_organizations, [&](const auto& access) { return access->key() == key; });
}

void OrganizationConnections::setHttpClientFactory(HttpClientFactory factory)
{
    m_httpClientFactory = std::move(factory);
    for (auto& [origin, control] : m_controls)
        control->setHttpClientFactory(m_httpClientFactory);
}

Stopwatch OrganizationConnections::startStopwatch() const
{
    Clock& clock = m_store.clock();
    return Stopwatch(&clock == &Clock::system() ? nullptr : &clock);
}

PersonalSync& OrganizationConnections::control(const QString& origin)
{
    auto found = m_controls.find(origin);
    if (found == m_controls.end()) {
        auto connection = std::make_shared<PersonalSync>(m_store, origin);
        connection->setHttpClientFactory(m_httpClientFactory);
        found = m_controls.emplace(origin, std::move(connection)).first;
    }
    return *found->second;
}

QCoro::Task<> OrganizationConnections::restore()
{
    const qint64 generation = m_lockGeneration;
    bool available = false;
    try {
        available = co_await m_hello.available();
    } catch (const std::exception&) {
        available = false;
    }
    m_helloAvailable = available;
    check(generation);

    // A copy: the list must not change under the loop, and the loop waits.
    const QList<ServerConnection> servers = m_store.servers;
    for (const ServerConnection& server : servers) {
        const QString origin = parseServerOrigin(server.url);
        co_await control(origin).load();
        if (!m_store.unlocked() || m_store.sampleMode() || m_lockGeneration != generation)
            throw StateError(text(kIdentityLocked));
        // A forget of this server during the wait removed its connection: nothing to add.
        const auto loaded = m_controls.find(origin);
        if (loaded == m_controls.end())
            continue;
        const std::optional<JsonObject>& state = loaded->second->state();
        const JsonValue organizations = state ? state->value(QStringLiteral("organizations")) : JsonValue();
        if (!organizations.isList())
            continue;
        const JsonValue helloOrganizations = state->value(QStringLiteral("helloOrganizations"));
        for (const JsonValue& id : organizations.toList()) {
            if (!id.isText() || !acceptableOrganizationId(id.toText()))
                continue;
            const QString key = origin + QLatin1Char('/') + id.toText();
            if (organization(key))
                continue;
            auto access = std::make_unique<OrganizationAccess>(origin, id.toText(), server.id);
            access->helloEnabled = listContains(helloOrganizations, id.toText());
            addOrganization(std::move(access));
        }
    }
}

void OrganizationConnections::check(qint64 generation) const
{
    if (!m_store.unlocked() || m_store.sampleMode() || generation != m_lockGeneration)
        throw StateError(text(kIdentityLocked));
}

void OrganizationConnections::refresh()
{
    m_store.refresh();
}

void OrganizationConnections::dropItems(const QString& key)
{
    m_store.records.removeIf([&](const VaultRecord& record) { return record.server == key; });
    m_store.groups.removeIf([&](const VaultGroup& group) { return group.server == key; });
}

void OrganizationConnections::lock(OrganizationAccess& access, QString reason)
{
    const std::optional<QString> oldToken = access.accessToken;
    if (access.helloOperationId) {
        // Not awaited: the host answers by itself and a failure changes nothing here.
        [](WindowsHello* hello, QString operationId) -> QCoro::Task<> {
            try {
                co_await hello->cancel(std::move(operationId));
            } catch (...) {
            }
        }(&m_hello, *access.helloOperationId);
    }

    access.helloOperationId.reset();
    access.configuringHello = false;
    ++access.generation;
    access.securityProcessing = false;
    access.securityDue.reset();
    access.securityBackoff = 0;
    access.accessToken.reset();
    access.unlocking = false;
    if (access.sessionWatch)
        access.sessionWatch->stop();
    access.sessionWatch.reset();
    access.expiresAt.reset();
    access.itemCount.reset();
    access.vaultLoaded = false;
    access.name.reset();

    access.resources = {};
    access.grants.clear();
    access.members.clear();
    access.verifiedMembers.clear();
    access.sharingPolicy.reset();
    access.trust.reset();
    access.savedTrust.reset();
    access.trustEncoding.reset();
    access.setAuthorization(nullptr);
    access.rightsCache.clear();
    access.grantIndex.clear();
    access.setAuthorizationIncomplete(false);
    access.creations = {};
    access.grantOffers = {};
    access.activeOwners.clear();
    access.activeAdministrators.clear();
    access.notices.clear();
    access.directoryCache = {};
    access.verifiedStatements.clear();
    access.tokenClaims.clear();
    access.proofHashes.clear();
    access.envelopes.clear();
    access.acceptedIndex.reset();
    access.commitmentIndex.reset();
    for (OrganizationAccess::OpenedTree& opened : access.openedTrees)
        wipe(opened.reply);
    access.openedTrees.clear();
    access.lastAuthorization.reset();

    dropItems(access.key());
    access.reason = std::move(reason);
    if (oldToken) {
        access.revokePending = true;
        // Detached: it never fails and checks the generation before it touches the access.
        revoke(&access, *oldToken, access.generation);
    }
    refresh();
}

QCoro::Task<> OrganizationConnections::revoke(OrganizationAccess* access, QString token, qint64 generation)
{
    // The access may be destroyed (forget, lockAll) while the call runs, and the registry with
    // its store.
    const std::weak_ptr<const void> alive = access->lifetime();
    const std::weak_ptr<const void> registry = m_lifetime;
    const QString origin = access->origin;
    bool confirmed = false;
    try {
        OrganizationHttpOptions options;
        options.token = std::move(token);
        options.survivesLock = true;
        co_await http(origin, QStringLiteral("/auth/organization/lock"), std::move(options));
        confirmed = true;
    } catch (const RemoteFailure& failure) {
        // The token is no longer valid anyway.
        confirmed = failure.status() == 401;
    } catch (...) {
    }
    // A later lock or unlock moved the generation on: its own flag is not this answer's.
    if (registry.expired())
        co_return;
    if (!alive.expired() && confirmed && access->generation == generation)
        access->revokePending = false;
    refresh();
}

void OrganizationConnections::lockAll()
{
    ++m_lockGeneration;
    // Before the accesses lock: their revocations, started below, must still go out.
    m_running.cancelAll(QStringLiteral("Connection locked"));
    const std::vector<OrganizationAccess*> snapshot = [&] {
        std::vector<OrganizationAccess*> accesses;
        for (const auto& access : m_organizations)
            accesses.push_back(access.get());
        return accesses;
    }();
    for (OrganizationAccess* access : snapshot)
        lock(*access);
    for (auto& [origin, control] : m_controls)
        control->locked();
    m_sessionTicker.reset();
    m_securityTimer.reset();
    m_kickTimer.reset();
    m_securityPollRunning = false;
    m_organizations.clear();
    m_controls.clear();
}

void OrganizationConnections::forget(const QString& origin)
{
    std::vector<QString> keys;
    for (const auto& access : m_organizations)
        if (access->origin == origin)
            keys.push_back(access->key());
    for (const QString& key : keys) {
        if (OrganizationAccess* access = organization(key)) {
            lock(*access);
            removeOrganization(key);
        }
    }
    if (auto control = m_controls.find(origin); control != m_controls.end()) {
        control->second->locked();
        m_controls.erase(control);
    }
}

}  // namespace quorvane
