// OrganizationVault, writing one item of a workspace: the refusals, the placement rules, the
// refresh of the item's encrypted ancestors, the seal into the resource tree, the signed write,
// the check that the server acknowledged exactly that write, and the reload. The store never
// shows an unacknowledged item: its lists change only through the reload. Interface thread only;
// the workspace's `vaultBusy` excludes loads, rotations and other writes while this runs.

#include "app/organization/connection/organization_vault.h"

#include "app/core/domain.h"
#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "app/organization/authority/organization_authority.h"
#include "app/organization/authority/organization_trust.h"
#include "app/organization/authority/security_policy.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/server_resources.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/connection/workspace_guards.h"
#include "app/organization/rules/authorization_load.h"
#include "app/organization/rules/epoch_rotation_rules.h"
#include "app/organization/rules/signing_device.h"
#include "app/organization/sharing/share_bindings.h"

#include <QUrl>

namespace quorvane {

namespace {

using namespace ServerResource;

const QString kBaseRevision = QStringLiteral("baseRevision");
const QString kParentEpochs = QStringLiteral("parentEpochs");
const QString kSigned = QStringLiteral("signed");
const QString kOwnerRequired = QStringLiteral("Organization owner required");

// Percent-encoding keeps a slash or question mark in an id inside its one path segment, so "a/b"
// becomes "a%2Fb". The encoded form is plain ASCII, so the Latin-1 conversion loses nothing.
QString pathSegment(const QString& text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

// The item map's name for its containing group.
QString parentField(const QString& kind)
{
    return kind == kGroup ? QStringLiteral("parent") : QStringLiteral("group");
}

// Throws instead of handing back an empty object, so the callers can go straight on to verify or
// compare what they receive.
JsonObject resourceOf(const JsonObject& answer)
{
    const JsonValue resource = answer.value(QStringLiteral("resource"));
    if (!resource.isObject())
        throw TypeError(QStringLiteral("The server answered no resource"));
    return resource.toObject();
}

void mergeInto(JsonObject& data, const JsonObject& extra)
{
    for (const auto& [key, value] : extra)
        data.insert(key, value);
}

// One write over a workspace that the registry may destroy while it waits.
class VaultWrite {
public:
    VaultWrite(OrganizationConnections& connections, OrganizationAccess* access, QString kind, JsonObject item,
               std::optional<qint64> expectedRevision, bool deleted)
        : m_connections(connections), m_access(access), m_lockGeneration(connections.lockGeneration()),
          m_generation(access->generation), m_kind(std::move(kind)), m_item(std::move(item)),
          m_expectedRevision(expectedRevision), m_deleted(deleted)
    {
    }

    QCoro::Task<> run();

private:
    // Must run after a wait and before m_access is used again, because the workspace may be gone
    // by then. The member coroutines that wait guard after their last wait, which is why run()
    // does not guard again after calling them.
    void guard() const { guardWorkspace(m_connections, m_access, m_lockGeneration, m_generation); }
    void place();
    JsonObject baseData();
    QCoro::Task<> refreshAncestors();
    void requireUnexposed();
    QCoro::Task<> seal();
    QCoro::Task<JsonObject> post(JsonObject statement);
    QCoro::Task<JsonObject> acknowledged(JsonObject answer, QString token);
    QCoro::Task<> accept(JsonObject resource);

    OrganizationConnections& m_connections;
    OrganizationAccess* m_access;
    const qint64 m_lockGeneration;
    const qint64 m_generation;
    const QString m_kind;
    // The plaintext to be sealed. place() and run() may still add fields to it, so both must
    // finish with it before seal() encodes it.
    JsonObject m_item;
    const std::optional<qint64> m_expectedRevision;
    const bool m_deleted;
    QString m_id;
    // A copy of the listed item as the write began, empty for a creation. Being a copy, it does
    // not change when refreshAncestors() replaces entries in the workspace's resources.
    std::optional<JsonObject> m_current;
    // Either the text id of the containing group or null for the top level; place() turns every
    // other kind of value into null.
    JsonValue m_parent;
    // The payload to be signed. It starts in baseData(), gains the authority base, the parent
    // epochs and the ciphertext, and must not change once it is signed.
    JsonObject m_data;
    bool m_rootCreation = false;
};

// The order of steps carries the checks: the exposure test and the seal read the ancestors that
// refreshAncestors() has just verified, and the signature comes after every change to m_data
// because it covers all of it.
QCoro::Task<> VaultWrite::run()
{
    m_id = m_item.value(kId).textOr();
    const JsonValue current = m_access->resources.value(m_id);
    if (current.isObject())
        m_current = current.toObject();
    // An item that is not listed counts as revision 0. An editor that expects 3 is refused when
    // the item is at 4, and one that expects 3 is also refused when the item is no longer listed.
    // Without an expected revision the comparison is skipped.
    const qint64 currentRevision = m_current ? m_current->value(kRevision).integerOr(0) : 0;
    // The editor saw the item at this revision; anything newer must be reopened, never overwritten.
    if (m_expectedRevision && *m_expectedRevision != currentRevision)
        throw StateError(QStringLiteral("This item changed. Reopen it before saving."));

    place();
    m_data = baseData();
    if (m_access->personal())
        m_item.insert(QStringLiteral("server"), QStringLiteral("local"));

    // Loaded before authorityBase() reads the workspace, so the base that goes into the signed
    // data reflects the authorization as just loaded.
    co_await OrganizationTrust::loadAuthorization(m_connections, m_access);
    guard();
    if (!m_access->personal()) {
        mergeInto(m_data, OrganizationAuthority::authorityBase(*m_access));
        // verifiedEpochEnvelope() looks for this value in an epoch's statement and then also
        // demands that its signer was active at that point.
        m_data.insert(QStringLiteral("accessProtocol"), 2);
    }

    co_await refreshAncestors();
    requireUnexposed();
    co_await OrganizationVault::requireCompletedSharePreparation(m_connections, m_access, m_data,
                                                                 m_access->resources);
    guard();
    co_await seal();

    // place() tested the right to create a root before the authorization was reloaded. The owners
    // may differ now, so the test is repeated here and the authority base is taken again after the
    // waits in between.
    m_rootCreation = !m_access->personal() && !m_current && m_kind == kGroup && m_parent.isNull();
    if (m_rootCreation) {
        if (!OrganizationVault::journalRootCreationAllowed(m_connections, *m_access))
            throw StateError(kOwnerRequired);
        mergeInto(m_data, OrganizationAuthority::authorityBase(*m_access));
    }

    const JsonObject device = co_await OrganizationSecurity::signingDevice(m_connections, m_access);
    guard();
    const JsonObject statement =
        co_await OrganizationSecurity::signWithDevice(m_connections, m_access, device, QStringLiteral("resource.write"), m_data);
    guard();
    const JsonObject answer = co_await post(statement);
    // The signed text itself is handed on, because the server's answer is matched against it and
    // not merely against the item's id.
    const JsonObject resource = co_await acknowledged(answer, statement.value(kSigned).textOr());
    co_await accept(resource);
}

// Settles m_parent and refuses forbidden placements before anything is sent. For an existing item
// it may write the served parent back into m_item, so the sealed content and the signed data name
// the same group.
void VaultWrite::place()
{
    const QString field = parentField(m_kind);
    // A parent this identity cannot see was shown as the top level; the item stays where it is.
    if (m_current) {
        // If the served parent is "g7" and this identity cannot see it, the editor returns the
        // item without a group. Putting "g7" back makes the comparison below find no move.
        const JsonValue served = m_current->value(kParentId);
        if (served.isText() && !m_access->resources.contains(served.toText()))
            m_item.insert(field, served);
    }
    m_parent = m_item.value(field);
    if (!m_parent.isText())
        m_parent = JsonValue();

    // Only organizations demand a group for a record; in a personal workspace a record may stand
    // at the top level.
    if (!m_access->personal() && m_kind == kRecord && m_parent.isNull())
        throw StateError(QStringLiteral("Choose a group for this organization record"));
    if (!m_current && m_parent.isNull() && !OrganizationVault::journalRootCreationAllowed(m_connections, *m_access))
        throw StateError(kOwnerRequired);
    // The restriction counts for groups alone. baseData() uses the same test, so what is compared
    // here is also what gets signed.
    const bool restricted = m_kind == kGroup && m_item.value(kRestricted) == JsonValue(true);
    // An item's place and its restriction decide which keys wrap it: changing either is a key
    // migration, never an edit.
    if (m_current
        && (m_current->value(kParentId) != m_parent || m_current->value(kRestricted) != JsonValue(restricted)))
        throw StateError(QStringLiteral("Moving organization items requires key migration"));
}

// A new item gets base revision 0 and epoch 1, the pair verifiedEpochEnvelope() requires of a
// creation. An item at revision 4 in epoch 2 gets base revision 4 and stays in epoch 2, since an
// edit does not start a new epoch.
JsonObject VaultWrite::baseData()
{
    return JsonObject{
        {kId, m_id},
        {kScopeId, m_access->organizationId},
        {kKind, m_kind},
        {kParentId, m_parent},
        {kRestricted, m_kind == kGroup && m_item.value(kRestricted) == JsonValue(true)},
        {kBaseRevision, m_current ? m_current->value(kRevision).integerOr(0) : 0},
        {kEpoch, m_current ? m_current->value(kEpoch).integerOr(1) : 1},
        {kDeleted, m_deleted},
    };
}

// Fetches each ancestor from the server, verifies it and compares it with the remembered copy. The
// first mismatch ends the write before anything is sealed or posted.
QCoro::Task<> VaultWrite::refreshAncestors()
{
    const JsonArray chain = OrganizationVault::ancestors(m_access->resources, m_data);
    JsonObject epochs;
    for (const JsonValue& link : chain) {
        const QString groupId = link[kId].textOr();
        const JsonObject answer = co_await m_connections.request(m_access, QStringLiteral("/v1/resources/") + pathSegment(groupId));
        guard();
        const JsonObject fresh = resourceOf(answer);
        co_await OrganizationVault::verifyResource(m_connections, m_access, fresh);
        guard();
        // With epoch 3 and revision 8 remembered, a served epoch 3 at revision 9 is taken. Epoch 4
        // is refused at any revision, and so is revision 7.
        const JsonValue remembered = m_access->resources.value(groupId);
        // The item is sealed under its groups' present keys: a group re-keyed elsewhere, or
        // served older than this device saw it, would leave it unreadable or expose it.
        if (fresh.value(kEpoch) != remembered[kEpoch]
            || fresh.value(kRevision).integerOr(0) < remembered[kRevision].integerOr(0))
            throw StateError(QStringLiteral("The keys of group ") + groupId
                             + QStringLiteral(" changed on another device. Reload this organization before saving."));
        // Replaces the remembered copy only after the checks, so that the exposure test and the
        // seal work from the verified group.
        m_access->resources.insert(groupId, fresh);
        epochs.insert(groupId, fresh.value(kEpoch));
    }
    // An item at the top level has no ancestors, and its statement then leaves the field out
    // instead of carrying an empty map.
    if (!epochs.isEmpty())
        m_data.insert(kParentEpochs, epochs);
}

// Tests the item itself as well as its ancestors, because either may have keys that need rotation.
// A new item is not in the resources yet and is passed over by the object test.
void VaultWrite::requireUnexposed()
{
    const JsonObject& resources = m_access->resources;
    QStringList ids{m_id};
    for (const JsonValue& link : OrganizationVault::ancestors(resources, m_data))
        ids.append(link[kId].textOr());
    for (const QString& id : ids) {
        const JsonValue resource = resources.value(id);
        if (resource.isObject()
            && OrganizationSecurity::requiresSecurityRotation(m_connections, *m_access, resource.toObject()))
            throw StateError(QStringLiteral("Rotate exposed keys before adding or editing records in this group"));
    }
}

// Encrypts m_item through the security service and stores the result in m_data. An existing item
// supplies its verified epoch envelope and present envelope; for a new one both stay null.
QCoro::Task<> VaultWrite::seal()
{
    const JsonObject& resources = m_access->resources;
    JsonValue epochEnvelope;
    JsonValue envelope;
    if (m_current) {
        epochEnvelope = co_await OrganizationVault::verifiedEpochEnvelope(m_connections, m_access, *m_current);
        guard();
        envelope = OrganizationVault::envelope(*m_current);
    }
    // A new item has no served resource to look up shared access by, so its prepared data takes
    // that place.
    const std::optional<JsonObject> shared =
        OrganizationSharing::sharedAccess(m_connections, *m_access, m_current ? *m_current : m_data, resources);
    JsonObject request{
        {QStringLiteral("op"), QStringLiteral("tree_seal")},
        {QStringLiteral("scope"), m_access->key()},
        {kId, m_id},
        {QStringLiteral("ancestors"), OrganizationVault::ancestors(resources, m_data)},
        {QStringLiteral("envelope"), envelope},
        {QStringLiteral("epochEnvelope"), epochEnvelope},
        {QStringLiteral("access"), shared ? JsonValue(*shared) : JsonValue()},
        {QStringLiteral("plaintext"), strictJsonEncode(m_item)},
    };
    const JsonObject sealed = co_await m_connections.store().security().call(std::move(request));
    guard();
    // The item's content enters the signed data only in this sealed form, while its id, parent and
    // restriction stay readable beside it.
    m_data.insert(kCiphertext, OrganizationSharing::encoded(sealed));
}

QCoro::Task<JsonObject> VaultWrite::post(JsonObject statement)
{
    OrganizationRequestOptions options;
    options.method = QStringLiteral("POST");
    options.body = std::move(statement);
    const JsonObject answer = co_await m_connections.request(m_access, QStringLiteral("/v1/resources"), std::move(options));
    guard();
    co_return answer;
}

// Accepts either the full resource or a reference to it. A reference is resolved by a second
// request, and both forms then pass the same comparison with the signed token.
QCoro::Task<JsonObject> VaultWrite::acknowledged(JsonObject answer, QString token)
{
    JsonObject resource = answer;
    const JsonValue reference = answer.value(QStringLiteral("resourceReference"));
    if (answer.contains(QStringLiteral("resourceReference"))) {
        // The reference must name this item at exactly the next revision: base 4 allows only 5,
        // and a creation with base 0 allows only 1.
        const JsonValue revision = reference[kRevision];
        if (reference[kId] != m_data.value(kId) || !revision.isInteger()
            || revision.toInteger() != m_data.value(kBaseRevision).toInteger() + 1)
            throw StateError(QStringLiteral("SECURITY: Invalid resource acknowledgement"));
        // Asks for that exact revision and not the latest one, so a later write from another
        // device cannot take the place of the resource being compared.
        const QString path = QStringLiteral("/v1/resources/") + pathSegment(m_id) + QStringLiteral("/revisions/")
            + QString::number(revision.toInteger());
        const JsonObject fetched = co_await m_connections.request(m_access, path);
        guard();
        resource = resourceOf(fetched);
    }
    // The server may only confirm what this device signed; anything else is not this write.
    if (resource.value(kProof) != JsonValue(token) || resource.value(kId) != m_data.value(kId))
        throw StateError(QStringLiteral("SECURITY: Resource acknowledgement does not match the signed write"));
    co_return resource;
}

// Verification comes before both inserts, so a resource that fails it reaches neither the
// workspace nor the remembered trust.
QCoro::Task<> VaultWrite::accept(JsonObject resource)
{
    // A new root is judged against the journal that now holds its creation.
    if (m_rootCreation) {
        co_await OrganizationTrust::loadAuthorization(m_connections, m_access);
        guard();
    }
    co_await OrganizationVault::verifyResource(m_connections, m_access, resource);
    guard();
    m_access->resources.insert(m_id, resource);
    JsonValue* remembered = m_access->trust->find(QStringLiteral("resources"));
    // When the map is absent or not an object, an empty one is put in place and the pointer is
    // looked up again, since the earlier one does not point to it.
    if (!remembered || !remembered->isObject()) {
        m_access->trust->insert(QStringLiteral("resources"), JsonObject());
        remembered = m_access->trust->find(QStringLiteral("resources"));
    }
    // This remembered copy also serves legacyEpochAlreadyPositioned(), which reads the last
    // accepted epoch of a resource from here.
    remembered->toObject().insert(m_id, resource);
    co_await OrganizationTrust::saveTrust(m_connections, m_access);
    guard();
}

}  // namespace

// A personal workspace asks whether this identity owns the scope; an organization looks the
// identity up among the active owners, so the answer can change when the authorization is
// reloaded.
bool OrganizationVault::journalRootCreationAllowed(OrganizationConnections& connections, const OrganizationAccess& access)
{
    if (access.personal())
        return access.ownsScope;
    return access.activeOwners.contains(OrganizationSharing::identityId(connections, access));
}

QCoro::Task<> OrganizationVault::writeVault(OrganizationConnections& connections, QString key, QString kind,
                                            JsonObject item, std::optional<qint64> expectedRevision, bool deleted)
{
    OrganizationAccess* access = &requireVault(connections, key);
    OrganizationSecurity::requireCurrentAuthorityProtocol(*access);
    if (access->securityProcessing)
        throw StateError(QStringLiteral("Wait for organization security processing to finish"));
    if (access->trust && !access->trust->value(QStringLiteral("rotation")).isNull())
        throw StateError(QStringLiteral("Finish the pending key rotation before editing this vault."));
    // The list must be loaded because the revision and placement checks read it. Nothing waits
    // between this test and setting the flag, so two writes on this thread cannot both pass.
    if (!access->vaultLoaded || access->vaultBusy())
        throw StateError(QStringLiteral("Wait for organization loading to finish"));

    access->setVaultBusy(true);
    // The exception is held back so that success and failure share the same release of the busy
    // flag.
    std::exception_ptr failure;
    try {
        VaultWrite write(connections, access, std::move(kind), std::move(item), expectedRevision, deleted);
        co_await write.run();
    } catch (...) {
        failure = std::current_exception();
    }
    // The workspace may have been removed meanwhile; a destroyed one is not touched.
    if (holdsWorkspace(connections, access))
        access->setVaultBusy(false);
    if (failure)
        std::rethrow_exception(failure);
    // Runs only after a successful write and with the busy flag already cleared, because that flag
    // excludes loads.
    co_await loadVault(connections, access);
}

}  // namespace quorvane
