// OrganizationVault, loading a workspace's vault: the listing, verification and decryption of
// every served item, the look-up of remembered items the server no longer lists, and the swap of
// the result into the vault store. Nothing reaches the store or the saved trust document before
// every item was judged, so an interrupted load leaves no half-swapped vault. Interface thread
// only; after every wait the load checks the session generations and that the authorization it
// judged against is still the workspace's.

#include "app/organization/connection/organization_vault.h"

#include "app/core/domain.h"
#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "app/organization/authority/organization_trust.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/server_resources.h"
#include "app/organization/connection/sharing_upgrade.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/connection/workspace_guards.h"
#include "app/organization/rules/author_rights.h"
#include "app/organization/sharing/grants.h"
#include "app/organization/sharing/historical_access.h"
#include "app/organization/sharing/member_directory.h"

#include <QSet>
#include <QUrl>

#include <exception>
#include <optional>
#include <vector>

namespace quorvane {

namespace {

using namespace ServerResource;

// A server may announce at most this many items in one listing.
constexpr qsizetype kMaxListedItems = 100'000;

const QString kPageCursorInvalid = QStringLiteral("SECURITY: Invalid resource page cursor");

QString pathSegment(const QString& text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

void removeStoreItems(VaultStore& store, const QString& key)
{
    store.records.removeIf([&](const VaultRecord& record) { return record.server == key; });
    store.groups.removeIf([&](const VaultGroup& group) { return group.server == key; });
}

JsonObject& trustResources(OrganizationAccess& access)
{
    if (!access.trust)
        throw StateError(QStringLiteral("The trust document is not loaded"));
    JsonValue* resources = access.trust->find(QStringLiteral("resources"));
    if (!resources || !resources->isObject()) {
        access.trust->insert(QStringLiteral("resources"), JsonObject());
        resources = access.trust->find(QStringLiteral("resources"));
    }
    return resources->toObject();
}

// One run of the load over a workspace that the registry may destroy while it waits.
class VaultLoad {
public:
    VaultLoad(OrganizationConnections& connections, OrganizationAccess* access)
        : m_connections(connections), m_access(access), m_lockGeneration(connections.lockGeneration()),
          m_generation(access->generation)
    {
    }

    // False when the workspace's share ended and the workspace was closed meanwhile.
    QCoro::Task<bool> run();
    void checkSession() const { guardWorkspace(m_connections, m_access, m_lockGeneration, m_generation); }

private:
    // The session guard plus the authorization captured before the listing.
    void guard() const
    {
        if (!holdsWorkspace(m_connections, m_access))
            throw StateError(QStringLiteral("Organization locked during operation"));
        if (m_access->authorization() != m_authorization)
            throw OrganizationAuthorityChanged();
        checkSession();
    }
    QCoro::Task<> readScope();
    QString pagePath(const QString& cursor) const;
    QCoro::Task<QSet<QString>> listAndVerify();
    QCoro::Task<> verifyListed(const JsonArray& listed);
    void shareHeldTexts(JsonObject& resource, const QString& id);
    QCoro::Task<> decryptAccepted();
    QCoro::Task<> lookUpRemembered(QSet<QString> listedIds);
    QCoro::Task<> commit();

    OrganizationConnections& m_connections;
    OrganizationAccess* m_access;
    const qint64 m_lockGeneration;
    const qint64 m_generation;
    std::shared_ptr<JsonObject> m_authorization;
    QString m_self;
    JsonObject m_accepted;          // item id -> accepted resource
    QStringList m_acceptedOrder;    // ids in acceptance order
    QHash<QString, JsonArray> m_rights;
    QSet<QString> m_hidden;
    // The signing certificate of the last accepted item: one device signs most of a vault.
    JsonValue m_certificate;
    QList<VaultGroup> m_groups;
    QList<VaultRecord> m_records;
};

QCoro::Task<bool> VaultLoad::run()
{
    co_await readScope();

    if (!m_access->personal()) {
        co_await OrganizationVerification::loadMembers(m_connections, m_access);
    } else {
        const bool authorized = co_await OrganizationSharing::loadSharedAuthorization(m_connections, m_access);
        if (!authorized)
            co_return false;
    }
    checkSession();
    // Either branch above has just loaded and verified the authorization the grants are judged by.
    co_await OrganizationSharing::loadGrants(m_connections, m_access, true);
    // The share list may find the share withdrawn, closing the workspace.
    if (!holdsWorkspace(m_connections, m_access))
        co_return false;
    checkSession();

    m_authorization = m_access->authorization();
    QSet<QString> listedIds = co_await listAndVerify();
    co_await decryptAccepted();
    for (const QString& id : m_hidden)
        m_accepted.remove(id);
    co_await lookUpRemembered(std::move(listedIds));
    co_await commit();
    co_return true;
}

QCoro::Task<> VaultLoad::readScope()
{
    const JsonObject answer = co_await m_connections.request(m_access, QStringLiteral("/v1/scopes"));
    checkSession();
    const JsonValue items = answer.value(QStringLiteral("items"));
    std::optional<JsonObject> scope;
    for (const JsonValue& item : items.isList() ? items.toList() : JsonArray()) {
        if (item.isObject() && item[kId] == JsonValue(m_access->organizationId)) {
            scope = item.toObject();
            break;
        }
    }
    if (!scope)
        throw RemoteFailure(403, QStringLiteral("scope_forbidden"));
    m_self = OrganizationSharing::identityId(m_connections, *m_access);
    m_access->ownsScope = scope->value(QStringLiteral("ownerId")) == JsonValue(m_self);
    if (m_access->personal() || !m_access->ownsScope)
        co_return;

    const QString context = QStringLiteral("organization/") + m_access->origin + QLatin1Char('/') + m_access->organizationId;
    const QByteArray bytes = QByteArray::fromBase64(scope->value(kCiphertext).textOr().toLatin1());
    const JsonValue envelope = strictJsonDecode(QString::fromUtf8(bytes));
    JsonObject request{{QStringLiteral("op"), QStringLiteral("open")},
                       {QStringLiteral("context"), context},
                       {QStringLiteral("envelope"), envelope}};
    const JsonObject opened = co_await m_connections.store().security().call(std::move(request));
    checkSession();
    const JsonValue record = strictJsonDecode(opened.value(QStringLiteral("plaintext")).textOr());
    if (record[kId] != JsonValue(m_access->organizationId))
        throw StateError(QStringLiteral("Organization identity mismatch"));
    const JsonValue name = record[QStringLiteral("name")];
    m_access->name = name.isText() ? std::optional<QString>(name.toText()) : std::nullopt;
}

QString VaultLoad::pagePath(const QString& cursor) const
{
    return QStringLiteral("/v1/scopes/") + pathSegment(m_access->organizationId) + QStringLiteral("/resources?after=")
        + pathSegment(cursor) + QStringLiteral("&limit=40");
}

QCoro::Task<QSet<QString>> VaultLoad::listAndVerify()
{
    // Each page names the cursor of the next, so the next page is asked for before the items of
    // this one are verified: the server answers while the library verifies, instead of one after
    // the other. Items are still verified in listing order, each page after the one before it.
    // A page left under way by a failed verification is seen to its end (and discarded) before
    // the failure passes on: nothing the load started outlives it. Only the ids of the listed
    // items outlive their page; what an item keeps is in the accepted map.
    QSet<QString> listedIds;
    qsizetype listedCount = 0;
    QString cursor;
    QCoro::Task<JsonObject> fetching = m_connections.request(m_access, pagePath(cursor));
    for (;;) {
        const JsonObject page = co_await std::move(fetching);
        guard();
        const JsonValue items = page.value(QStringLiteral("items"));
        const JsonArray listed = items.isList() ? items.toList() : JsonArray();
        listedCount += listed.size();
        for (const JsonValue& item : listed)
            listedIds.insert(item[QStringLiteral("resource")][kId].textOr());
        const bool more = page.value(QStringLiteral("hasMore")) == JsonValue(true);
        if (more) {
            const JsonValue next = page.value(QStringLiteral("cursor"));
            if (!next.isText() || next.toText() <= cursor || listedCount > kMaxListedItems)
                throw StateError(kPageCursorInvalid);
            cursor = next.toText();
            fetching = m_connections.request(m_access, pagePath(cursor));
        }
        std::exception_ptr failure;
        try {
            co_await verifyListed(listed);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (more) {
                try {
                    co_await std::move(fetching);
                } catch (...) {
                }
            }
            std::rethrow_exception(failure);
        }
        if (!more)
            co_return listedIds;
    }
}

QCoro::Task<> VaultLoad::verifyListed(const JsonArray& listed)
{
    for (const JsonValue& item : listed) {
        const JsonValue served = item[QStringLiteral("resource")];
        const QString id = served[kId].textOr();
        try {
            if (!served.isObject())
                throw StateError(QStringLiteral("Invalid resource entry"));
            JsonObject resource = served.toObject();
            co_await OrganizationVault::verifyResource(m_connections, m_access, resource);
            guard();
            if (resource.value(kDeleted) == JsonValue(true) || m_accepted.contains(id))
                throw StateError(QStringLiteral("Invalid resource entry"));
            shareHeldTexts(resource, id);
            m_accepted.insert(id, resource);
            m_acceptedOrder.append(id);
            // The server's rights count only as far as the verified authority grants them.
            const RightsSet held = OrganizationTrust::authorRights(m_connections, *m_access, m_self, id);
            JsonArray rights;
            const JsonValue offered = item[QStringLiteral("rights")];
            for (const JsonValue& right : offered.isList() ? offered.toList() : JsonArray())
                if (right.isText() && held.contains(right.toText()) && !rights.contains(right))
                    rights.append(right);
            m_rights.insert(id, rights);
        } catch (const OrganizationAuthorityChanged&) {
            throw;
        } catch (const OrganizationSharingUpgradeRequired& upgrade) {
            guard();
            upgrade.noteIn(m_access->notices);
        } catch (...) {
            guard();
            m_access->notices.append(QStringLiteral("Item ") + id
                                     + QStringLiteral(" failed signature or rollback validation and was hidden."));
        }
    }
}

// Texts of a verified revision that equal texts the workspace already holds are kept once: the
// proof the signature memo was filled with, the key envelope of the verified creation, and the
// signing certificate, which most items share. The values stay equal text for text; only the
// copies go, with the page they came in.
void VaultLoad::shareHeldTexts(JsonObject& resource, const QString& id)
{
    const auto share = [&resource](const QString& field, const JsonValue& held) {
        const JsonValue* served = std::as_const(resource).find(field);
        if (served && held.isText() && *served == held)
            resource.insert(field, held);
    };
    const QString proofField = QStringLiteral("_proof");
    const auto memo = std::as_const(m_access->tokenClaims).find(resource.value(kProof).textOr());
    if (memo != m_access->tokenClaims.cend()) {
        const JsonValue held(memo.key());
        share(kProof, held);
        // A creation judged in this load names the served copy.
        JsonValue* creation = m_access->creations.find(id);
        if (creation && creation->isObject() && (*creation)[proofField] == held)
            creation->toObject().insert(proofField, held);
    }
    const JsonValue* creation = std::as_const(m_access->creations).find(id);
    if (creation && creation->isObject())
        share(kCiphertext, (*creation)[QStringLiteral("data")][kCiphertext]);
    share(kCertificate, m_certificate);
    m_certificate = resource.value(kCertificate);
}

QCoro::Task<> VaultLoad::decryptAccepted()
{
    const QString key = m_access->key();
    // Every item opens against the same accepted map, which stays as it is until all are opened.
    const auto accepted = std::make_shared<const JsonObject>(m_accepted);
    // The current trees of the next items are opened while this one is judged, so the security
    // worker always has the next request waiting; the results are still taken in acceptance
    // order, and a historical fallback runs at its item's turn. The first item goes alone, and
    // the others follow once it came back. What a failed load leaves under way is seen to its end
    // before the failure passes on.
    constexpr qsizetype kAhead = 32;
    using Opening = QCoro::Task<OrganizationHistory::CurrentTreeOpening>;
    std::vector<std::optional<Opening>> ahead(size_t(m_acceptedOrder.size()));
    const auto start = [&](qsizetype index) {
        if (!ahead[size_t(index)])
            ahead[size_t(index)] = OrganizationHistory::openCurrentTree(
                m_connections, m_access, m_accepted.value(m_acceptedOrder.at(index)).toObject(), accepted, std::nullopt,
                true);
    };
    qsizetype started = 0;
    m_records.reserve(m_acceptedOrder.size());
    std::exception_ptr failure;
    try {
        for (qsizetype index = 0; index < m_acceptedOrder.size(); ++index) {
            const QString& id = m_acceptedOrder.at(index);
            // The accepted map holds every accepted id and stays as it is while items are opened.
            const JsonObject& resource = std::as_const(m_accepted).find(id)->toObject();
            start(index);
            if (index > 0) {
                for (started = std::max(started, index + 1);
                     started < m_acceptedOrder.size() && started <= index + kAhead; ++started)
                    start(started);
            }
            try {
                Opening current = std::move(*ahead[size_t(index)]);
                ahead[size_t(index)].reset();
                OrganizationHistory::CurrentTreeOpening first = co_await std::move(current);
                const JsonObject reply = co_await OrganizationHistory::finishResourceTree(
                    m_connections, m_access, resource, accepted, std::nullopt, std::move(first));
                guard();
                JsonValue decoded = storedJsonDecode(reply.value(QStringLiteral("plaintext")).textOr());
                if (!decoded.isObject())
                    throw StateError(QStringLiteral("Encrypted organization object context mismatch"));
                // The decoded value holds its object alone, so the object is taken, not copied.
                JsonObject plaintext = std::move(decoded.toObject());
                const bool group = resource.value(kKind) == JsonValue(kGroup);
                const QString parentField = group ? QStringLiteral("parent") : QStringLiteral("group");
                const JsonValue expectedServer = m_access->personal() ? JsonValue("local") : JsonValue(key);
                if (plaintext.value(kId) != JsonValue(id) || plaintext.value(QStringLiteral("server")) != expectedServer
                    || plaintext.value(parentField) != resource.value(kParentId)
                    || (group && plaintext.value(kRestricted) != resource.value(kRestricted)))
                    throw StateError(QStringLiteral("Encrypted organization object context mismatch"));
                plaintext.insert(QStringLiteral("server"), key);
                plaintext.insert(QStringLiteral("permissions"), m_rights.value(id));
                const JsonValue parentId = resource.value(kParentId);
                if (!parentId.isNull() && !m_accepted.contains(parentId.textOr()))
                    plaintext.insert(parentField, JsonValue());
                if (group)
                    m_groups.append(VaultGroup::fromJson(plaintext));
                else
                    m_records.append(VaultRecord::fromJson(plaintext));
            } catch (const OrganizationAuthorityChanged&) {
                throw;
            } catch (...) {
                guard();
                m_hidden.insert(id);
                m_access->notices.append(QStringLiteral("Item ") + id + QStringLiteral(" could not be decrypted and was hidden."));
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        for (std::optional<Opening>& pending : ahead) {
            if (!pending)
                continue;
            Opening task = std::move(*pending);
            pending.reset();
            try {
                co_await std::move(task);
            } catch (...) {
            }
        }
        std::rethrow_exception(failure);
    }
    // An item whose group could not be decrypted is shown at the top level instead of under a
    // group the store does not hold, where no view would ever reach it.
    for (VaultRecord& record : m_records)
        if (record.group && m_hidden.contains(*record.group))
            record.group.reset();
    for (VaultGroup& group : m_groups)
        if (group.parent && m_hidden.contains(*group.parent))
            group.parent.reset();
}

QCoro::Task<> VaultLoad::lookUpRemembered(QSet<QString> listedIds)
{
    const QStringList remembered = trustResources(*m_access).keys();
    for (const QString& key : remembered) {
        const JsonValue entry = trustResources(*m_access).value(key);
        if (!entry.isObject() || entry[kId].isNull() || entry[kDeleted] == JsonValue(true) || listedIds.contains(key))
            continue;
        try {
            const JsonObject answer =
                co_await m_connections.request(m_access, QStringLiteral("/v1/resources/") + pathSegment(key));
            guard();
            const JsonValue served = answer.value(QStringLiteral("resource"));
            if (!served.isObject())
                throw TypeError(QStringLiteral("The server answered no resource"));
            JsonObject resource = served.toObject();
            if (resource.value(kDeleted) == JsonValue(true)) {
                // Only a verified deletion replaces the remembered state.
                co_await OrganizationVault::verifyResource(m_connections, m_access, resource, true);
                guard();
                trustResources(*m_access).insert(key, resource);
            }
        } catch (const OrganizationAuthorityChanged&) {
            throw;
        } catch (const RemoteFailure& failure) {
            guard();
            if (failure.status() == 403 || failure.status() == 404) {
                JsonObject retained = entry.toObject();
                retained.insert(kUnreachable, true);
                trustResources(*m_access).insert(key, retained);
                m_access->notices.append(QStringLiteral("Item ") + key
                                         + QStringLiteral(" is retained by this device but the server no longer serves it (")
                                         + failure.code() + QStringLiteral("); it was left out of key rotation."));
            }
        } catch (...) {
            guard();
        }
    }
}

QCoro::Task<> VaultLoad::commit()
{
    JsonObject& remembered = trustResources(*m_access);
    for (const auto& [id, resource] : m_accepted)
        remembered.insert(id, resource);
    co_await OrganizationTrust::saveTrust(m_connections, m_access);
    checkSession();
    if (!m_access->ownPersonal()) {
        VaultStore& store = m_connections.store();
        removeStoreItems(store, m_access->key());
        store.groups.append(std::move(m_groups));
        store.records.append(std::move(m_records));
    }
    m_access->resources = m_accepted;
    m_access->itemCount = m_accepted.size();
    m_access->vaultLoaded = true;
}

}  // namespace

QCoro::Task<> OrganizationVault::loadVault(OrganizationConnections& connections, OrganizationAccess* access,
                                           bool retryAuthority)
{
    if (access->vaultBusy())
        co_return;
    VaultLoad load(connections, access);
    load.checkSession();
    access->setVaultBusy(true);
    access->notices.clear();

    std::exception_ptr failure;
    bool authorityChanged = false;
    try {
        co_await load.run();
    } catch (const OrganizationAuthorityChanged&) {
        failure = std::current_exception();
        authorityChanged = true;
    } catch (...) {
        failure = std::current_exception();
    }

    // The workspace may have been closed and destroyed meanwhile (a lock of everything, or the
    // end of a personal share): then only the listeners are told.
    const bool held = holdsWorkspace(connections, access);
    if (held)
        access->setVaultBusy(false);
    if (!failure) {
        connections.refresh();
        co_return;
    }
    if (authorityChanged && retryAuthority && held) {
        connections.refresh();
        co_await loadVault(connections, access, false);
        co_return;
    }
    if (held) {
        access->vaultLoaded = false;
        if (!access->ownPersonal())
            removeStoreItems(connections.store(), access->key());
        if (!authorityChanged && OrganizationSharing::personalShareAccessEnded(connections, *access, failure))
            co_return;
    }
    connections.refresh();
    std::rethrow_exception(failure);
}

}  // namespace quorvane
