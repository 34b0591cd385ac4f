// The personal vault as a personal-sharing workspace, for the personal sync engine: every served
// revision is verified like a revision of any workspace (its signed statement, a foreign writer's
// rights, its epoch and its key chain) before it is decrypted, and every upload is checked against
// pending rotations and exposed keys before it is sealed into its resource tree. The verified
// authorization is loaded once per pulled page or run of uploads and reused only while that
// page's marker is current. Interface thread only.

#include "app/organization/vault/personal_vault.h"

#include "app/core/identity_id.h"
#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "app/organization/authority/organization_authority.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/organization_vault.h"
#include "app/organization/connection/server_resources.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/connection/store_engines.h"
#include "app/organization/rules/authorization_load.h"
#include "app/organization/rules/epoch_rotation_rules.h"
#include "app/organization/sharing/historical_access.h"
#include "app/organization/sharing/personal_workspaces.h"
#include "app/sync/personal_sync.h"
#include "app/sync/personal_vault.h"

#include <QHash>

namespace quorvane {

namespace {

const QString kId = QStringLiteral("id");
const QString kKind = QStringLiteral("kind");
const QString kValue = QStringLiteral("value");
const QString kData = QStringLiteral("data");
const QString kEpoch = QStringLiteral("epoch");
const QString kParentId = QStringLiteral("parentId");
const QString kRestricted = QStringLiteral("restricted");
const QString kScopeId = QStringLiteral("scopeId");
const QString kResource = QStringLiteral("resource");
const QString kRevision = QStringLiteral("revision");
const QString kGroup = QStringLiteral("group");
const QString kRecord = QStringLiteral("record");

const QString kAuthorityChanged = QStringLiteral("Organization authorization changed during validation");
const QString kConnectionLocked = QStringLiteral("Connection locked during validation");

// The parent of a local item's value: a group's "parent", a record's "group".
JsonValue parentOf(const QString& kind, const JsonObject& value)
{
    return value.value(kind == kGroup ? QStringLiteral("parent") : kGroup);
}

class PersonalWorkspaceVault final : public PersonalVault {
public:
    PersonalWorkspaceVault(OrganizationConnections& connections, PersonalSync& sync)
        : m_connections(connections), m_sync(sync)
    {
    }

    QCoro::Task<> ensureResourceAuthority(std::optional<qint64> page) override
    {
        OrganizationAccess* access = &workspace();
        const std::weak_ptr<const void> alive = access->lifetime();
        const bool counts = page && page == m_sync.authorizationPage();
        const auto cached = counts ? m_cache.constFind(access->key()) : m_cache.constEnd();
        if (cached != m_cache.constEnd()) {
            OrganizationVault::checkVault(m_connections, *access, cached->lifecycle, cached->generation);
            if (!access->authorization() || access->authorization() != cached->authority)
                throw StateError(kAuthorityChanged);
            co_return;
        }
        const qint64 connection = m_sync.generation();
        const qint64 generation = access->generation;
        const qint64 lifecycle = m_connections.lockGeneration();
        co_await OrganizationTrust::loadAuthorization(m_connections, access);
        m_sync.ensureUnlocked();
        if (alive.expired())
            throw StateError(kConnectionLocked);
        OrganizationVault::checkVault(m_connections, *access, lifecycle, generation);
        if (m_sync.generation() != connection || !access->authorization())
            throw StateError(kConnectionLocked);
        if (counts && page == m_sync.authorizationPage())
            m_cache.insert(access->key(), Cached{access->authorization(), generation, lifecycle});
    }

    QCoro::Task<> loadResourceAuthority() override
    {
        OrganizationAccess* access = &workspace();
        co_await OrganizationTrust::loadAuthorization(m_connections, access);
    }

    QCoro::Task<JsonObject> validate(JsonObject resource, std::optional<qint64> page) override
    {
        OrganizationAccess* access = &workspace();
        const std::weak_ptr<const void> alive = access->lifetime();
        const qint64 generation = access->generation;
        const qint64 lifecycle = m_connections.lockGeneration();
        const JsonValue proof = resource.value(QStringLiteral("proof"));
        if (!proof.isText())
            throw TypeError(QStringLiteral("The revision carries no signed proof"));
        const JsonValue certificateValue = resource.value(QStringLiteral("certificate"));
        std::optional<QString> certificate;
        if (certificateValue.isText())
            certificate = certificateValue.toText();
        // Remembered for the session under the whole verification request: the next authorization
        // load lists this very revision as a creation, and the read-back pass serves it again, so
        // each signed statement goes to the library once; any other byte is a new request.
        JsonObject claims =
            co_await OrganizationSharing::verifyRemembered(m_connections, access, proof.toText(), std::move(certificate));
        guard(alive);
        co_await ensureResourceAuthority(page);
        guard(alive);
        const std::shared_ptr<JsonObject> authorization = access->authorization();

        if (claims.value(QStringLiteral("iss")) != JsonValue(ownIdentity())) {
            co_await OrganizationVault::verifyResource(m_connections, access, resource);
            guard(alive);
        }
        const JsonValue op = claims.value(QStringLiteral("op"));
        if (op != JsonValue("resource.write") && op != JsonValue("keys.rotate"))
            throw StateError(QStringLiteral("Unsupported personal revision operation"));
        const std::optional<JsonObject> found = OrganizationVault::statementEntry(claims, resource.value(kId).textOr());
        if (!found)
            throw StateError(QStringLiteral("Server revision does not match its signature"));
        const JsonObject& data = *found;
        for (const QString& field : {kId, kScopeId, kKind, kParentId, kRestricted, QStringLiteral("ciphertext"), kEpoch,
                                     QStringLiteral("deleted")}) {
            const JsonValue* signedValue = data.find(field);
            const JsonValue* servedValue = resource.find(field);
            if (bool(signedValue) != bool(servedValue) || (signedValue && *signedValue != *servedValue))
                throw StateError(QStringLiteral("Server revision does not match its signature"));
        }
        const JsonValue baseRevision = data.value(QStringLiteral("baseRevision"));
        if (data.value(kScopeId) != JsonValue(m_sync.scope()) || !baseRevision.isInteger()
            || JsonValue(baseRevision.toInteger() + 1) != resource.value(kRevision))
            throw StateError(QStringLiteral("Invalid revision context"));

        // The owner's own creation is the source of its first key epoch.
        const QString id = resource.value(kId).toText();
        if (op == JsonValue("resource.write") && baseRevision.toInteger() == 0 && !access->creations.contains(id)) {
            // As the authorization document lists it, so the next load finds it there.
            access->servedCreations.insert(id, JsonObject{{kId, id},
                                                          {QStringLiteral("proof"), proof},
                                                          {QStringLiteral("certificate"), certificateValue}});
            JsonObject creation = claims;
            creation.insert(QStringLiteral("_proof"), proof);
            access->creations.insert(id, std::move(creation));
            // Rights are computed from the creations: the memo is stale now.
            access->rightsCache.clear();
        }
        const JsonObject opened = co_await openTree(access, resource);
        guard(alive);
        OrganizationVault::checkVault(m_connections, *access, lifecycle, generation);
        if (!authorization || access->authorization() != authorization)
            throw StateError(kAuthorityChanged);

        const JsonValue parsed = storedJsonDecode(opened.value(QStringLiteral("plaintext")).toText());
        if (!parsed.isObject())
            throw TypeError(QStringLiteral("The decrypted item is not a map"));
        JsonObject value = parsed.toObject();
        const QString kind = data.value(kKind).textOr();
        if (value.value(kId) != data.value(kId) || value.value(QStringLiteral("server")) != JsonValue("local")
            || parentOf(kind, value) != data.value(kParentId))
            throw StateError(QStringLiteral("Encrypted object context mismatch"));
        if (kind == kGroup && value.value(kRestricted) != data.value(kRestricted))
            throw StateError(QStringLiteral("Invalid group boundary"));
        value.insert(QStringLiteral("permissions"), JsonArray{JsonValue("owner")});
        if (kind == kRecord)
            VaultRecord::fromJson(value);
        else if (kind == kGroup)
            VaultGroup::fromJson(value);
        else
            throw StateError(QStringLiteral("Invalid resource kind"));
        co_return JsonObject{{kKind, kind}, {kValue, value}};
    }

    QCoro::Task<PreparedWrite> prepareWrite(JsonObject item, std::optional<JsonObject> stored, bool deleted,
                                            std::optional<qint64> page, std::optional<SealedAhead> ahead) override
    {
        co_return co_await prepare(std::move(item), std::move(stored), deleted, page, std::move(ahead), false);
    }

    QCoro::Task<std::optional<PreparedWrite>> prepareAhead(JsonObject item, std::optional<qint64> page) override
    {
        // Only what needs no load and no verification: with the page's authorization at hand, no
        // stored copy and no known ancestor, the guards have nothing to look at but the trust
        // document, and the seal is the one request made.
        if (!holdsAuthority(page))
            co_return std::nullopt;
        const JsonObject value = item.value(kValue).toObject();
        if (!m_sync.knownAncestors(parentOf(item.value(kKind).textOr(), value)).isEmpty())
            co_return std::nullopt;
        co_return co_await prepare(std::move(item), std::nullopt, false, page, std::nullopt, true);
    }

    QCoro::Task<PreparedWrite> prepare(JsonObject item, std::optional<JsonObject> stored, bool deleted,
                                       std::optional<qint64> page, std::optional<SealedAhead> ahead, bool early)
    {
        const JsonObject value = item.value(kValue).toObject();
        const QString kind = item.value(kKind).textOr();
        const QString id = value.value(kId).textOr();
        const JsonObject descriptor{{kId, id},
                                    {kScopeId, m_sync.scope()},
                                    {kParentId, parentOf(kind, value)},
                                    {kRestricted, kind == kGroup && value.value(kRestricted) == JsonValue(true)}};
        OrganizationAccess* access = &workspace();
        const std::weak_ptr<const void> alive = access->lifetime();
        // Ahead of its turn the authorization is the one at hand (checked just before): a load
        // now would run beside the write on its way.
        if (!early)
            co_await ensureResourceAuthority(page);
        guard(alive);

        const JsonObject known = m_sync.knownAncestors(descriptor.value(kParentId));
        const JsonArray ancestors = OrganizationVault::ancestors(known, descriptor);
        QSet<QString> covered{id};
        for (const JsonValue& ancestor : ancestors)
            covered.insert(ancestor[kId].textOr());
        const JsonValue rotation = access->trust ? access->trust->value(QStringLiteral("rotation")) : JsonValue();
        if (!rotation.isNull()) {
            const JsonValue targets = rotation[QStringLiteral("targets")];
            bool blocks = !targets.isList();
            for (const JsonValue& target : blocks ? JsonArray() : targets.toList())
                blocks = blocks || (target.isText() && covered.contains(target.toText()));
            if (blocks)
                throw PersonalUploadBlocked(id, QStringLiteral("Finish the pending key rotation or share before uploading "
                                                               "personal changes."));
        }
        JsonArray chain;
        const JsonValue storedResource = stored ? stored->value(kResource) : JsonValue();
        if (storedResource.isObject())
            chain.append(storedResource);
        for (const JsonValue& ancestor : ancestors)
            chain.append(known.value(ancestor[kId].textOr()));
        for (const JsonValue& link : chain) {
            if (link.isObject() && OrganizationSecurity::requiresSecurityRotation(m_connections, *access, link.toObject()))
                throw PersonalUploadBlocked(id, QStringLiteral("Rotate exposed keys before uploading personal changes "
                                                               "in this group."));
        }
        // Another device's unfinished share preparation covers the item: its keys are already
        // rotated and the share is not delivered, so nobody may change it yet.
        JsonObject guarded = known;
        if (storedResource.isObject())
            guarded.insert(id, storedResource);
        try {
            co_await OrganizationVault::requireCompletedSharePreparation(m_connections, access, descriptor,
                                                                         std::move(guarded));
        } catch (const OrganizationAuthorityChanged&) {
            throw;
        } catch (const PersonalUploadBlocked&) {
            throw;
        } catch (const StateError& refused) {
            throw PersonalUploadBlocked(id, refused.message());
        }
        guard(alive);

        JsonValue envelope;
        JsonValue epochEnvelope;
        if (storedResource.isObject()) {
            envelope = OrganizationVault::envelope(storedResource.toObject());
            epochEnvelope = co_await OrganizationVault::verifiedEpochEnvelope(m_connections, access, storedResource.toObject());
            guard(alive);
        }
        JsonObject sealRequest{
            {QStringLiteral("op"), QStringLiteral("tree_seal")},
            {QStringLiteral("scope"), access->key()},
            {kId, id},
            {QStringLiteral("ancestors"),
             OrganizationVault::ancestors(m_sync.knownAncestors(descriptor.value(kParentId)), descriptor)},
            {QStringLiteral("envelope"), envelope},
            {QStringLiteral("epochEnvelope"), epochEnvelope},
            {QStringLiteral("plaintext"), strictJsonEncode(value)},
        };
        JsonObject sealed;
        if (ahead && ahead->request == sealRequest) {
            sealed = ahead->reply;
        } else {
            JsonObject request = sealRequest;
            sealed = co_await m_connections.store().security().call(std::move(request));
        }
        guard(alive);
        m_sync.ensureUnlocked();

        const JsonObject bindings = parentEpochBindings(known, descriptor);
        JsonObject data = OrganizationAuthority::authorityBase(*access);
        data.insert(kId, id);
        data.insert(kScopeId, m_sync.scope());
        data.insert(kKind, kind);
        data.insert(kParentId, descriptor.value(kParentId));
        data.insert(kRestricted, descriptor.value(kRestricted));
        data.insert(QStringLiteral("ciphertext"), OrganizationSharing::encoded(sealed));
        data.insert(QStringLiteral("baseRevision"), storedResource.isObject() ? storedResource[kRevision] : JsonValue(0));
        data.insert(kEpoch, storedResource.isObject() ? storedResource[kEpoch] : JsonValue(1));
        data.insert(QStringLiteral("deleted"), deleted);
        JsonObject epochs;
        for (const auto& [ancestor, binding] : bindings) {
            if (binding[kEpoch].isInteger())
                epochs.insert(ancestor, binding[kEpoch]);
        }
        if (!epochs.isEmpty())
            data.insert(QStringLiteral("parentEpochs"), epochs);
        std::optional<SealedAhead> kept;
        if (early)
            kept = SealedAhead{std::move(sealRequest), sealed};
        co_return PreparedWrite{data, bindings, std::move(kept)};
    }

    QCoro::Task<> verifyAhead(QString token, JsonValue certificate) override
    {
        try {
            // Looked up, never made, and no directory read: a verification ahead sends nothing.
            if (!certificate.isText() || !m_sync.connected())
                co_return;
            OrganizationAccess* access =
                m_connections.organization(m_sync.origin().value_or(QString()) + QLatin1Char('/') + m_sync.scope());
            if (!access || !access->personal())
                co_return;
            const JsonValue issuer = OrganizationSharing::payload(*access, token).value(QStringLiteral("iss"));
            if (!issuer.isText() || !access->directoryCache.value(issuer.toText()).isObject())
                co_return;
            co_await OrganizationSharing::verifyRemembered(m_connections, access, std::move(token), certificate.toText());
        } catch (const std::exception&) {
            // The validation in its turn verifies the statement again and meets the failure there.
        }
    }

    JsonObject parentEpochBindings(const JsonObject& known, const JsonObject& descriptor) override
    {
        JsonObject bindings;
        for (const JsonValue& ancestor : OrganizationVault::ancestors(known, descriptor)) {
            const QString id = ancestor[kId].textOr();
            const JsonValue resource = known.value(id);
            const JsonValue epochProof = resource[QStringLiteral("epochProof")];
            bindings.insert(id, JsonObject{{kEpoch, resource[kEpoch]},
                                           {QStringLiteral("epochProofHash"),
                                            epochProof.isText() ? JsonValue(authorityProofHash(epochProof.toText())) : JsonValue()}});
        }
        return bindings;
    }

    JsonObject authorityBase() override { return OrganizationAuthority::authorityBase(workspace()); }

    void clearAuthorityCache() override { m_cache.clear(); }

private:
    struct Cached {
        std::shared_ptr<JsonObject> authority;
        qint64 generation = 0;
        qint64 lifecycle = 0;
    };

    // Whether the verified authorization of the marker `page` is cached and still the
    // workspace's, so that ensureResourceAuthority would take it without a load.
    bool holdsAuthority(std::optional<qint64> page)
    {
        if (!page || page != m_sync.authorizationPage())
            return false;
        try {
            // Looked up, never made: a preparation ahead leaves the registry as it is.
            if (!m_sync.connected())
                return false;
            OrganizationAccess* access =
                m_connections.organization(m_sync.origin().value_or(QString()) + QLatin1Char('/') + m_sync.scope());
            if (!access || !access->personal())
                return false;
            const auto cached = m_cache.constFind(access->key());
            if (cached == m_cache.constEnd())
                return false;
            OrganizationVault::checkVault(m_connections, *access, cached->lifecycle, cached->generation);
            return access->authorization() && access->authorization() == cached->authority;
        } catch (const std::exception&) {
            return false;
        }
    }

    QString ownIdentity() const
    {
        return m_sync.state() ? m_sync.state()->value(QStringLiteral("device"))[QStringLiteral("identityId")].textOr()
                              : QString();
    }

    // The personal-sharing workspace of this identity's own scope, made on first use.
    OrganizationAccess& workspace()
    {
        if (!m_sync.connected())
            throw StateError(QStringLiteral("Sign in to your personal hosting server first"));
        const QString scope = m_sync.scope();
        if (!OrganizationSharing::isPersonalScope(scope))
            throw StateError(QStringLiteral("Invalid personal sharing scope"));
        const QString origin = m_sync.origin().value_or(QString());
        if (OrganizationAccess* existing = m_connections.organization(origin + QLatin1Char('/') + scope)) {
            if (!existing->personal())
                throw StateError(QStringLiteral("An organization cannot be reclassified as a personal vault"));
            return *existing;
        }
        auto access = std::make_unique<OrganizationAccess>(origin, scope, QStringLiteral("personal-sharing"));
        access->personalSync = &m_sync;
        access->name = QStringLiteral("Personal vault");
        return m_connections.addOrganization(std::move(access));
    }

    static void guard(const std::weak_ptr<const void>& alive)
    {
        if (alive.expired())
            throw StateError(QStringLiteral("Organization locked during operation"));
    }

    // Opens the revision's key tree through its encrypted ancestors among the known resources
    // and the key envelope of its authenticated epoch; a revision sealed under keys the parents
    // have since rotated away from opens through their history when this identity may recover it.
    QCoro::Task<JsonObject> openTree(OrganizationAccess* access, JsonObject resource)
    {
        // The known resources of the item's own chain: all the opening reads of them.
        JsonObject known = m_sync.knownAncestors(resource.value(kParentId));
        const QString id = resource.value(kId).textOr();
        if (const JsonObject stored = m_sync.knownResource(id); !stored.isEmpty())
            known.insert(id, stored);
        co_return co_await OrganizationHistory::openResourceTree(m_connections, access, std::move(resource),
                                                                 std::make_shared<const JsonObject>(std::move(known)));
    }

    OrganizationConnections& m_connections;
    PersonalSync& m_sync;
    QHash<QString, Cached> m_cache;
};

}  // namespace

std::unique_ptr<PersonalVault> createPersonalVault(OrganizationConnections& connections, PersonalSync& sync)
{
    return std::make_unique<PersonalWorkspaceVault>(connections, sync);
}

std::unique_ptr<VaultEngines> createSyncingStoreEngines(VaultStore& store)
{
    return createStoreEnginesWith(store, createPersonalVault);
}

}  // namespace quorvane
