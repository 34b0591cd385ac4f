// The item key tree operations: sealing and opening server resources under their key chains
// ("tree_seal", "tree_open"), offering an item key to another identity ("share_offer") and
// accepting such an offer ("share_accept"). Runs on the calling thread of zr_call; shares only
// the library state's snapshots.
//
// Item keys, the owner and access keys and the sharing secret key never leave the library:
// requests carry envelopes and offers, replies carry envelopes, offers and plaintexts. Every key
// is held in SecretBytes and wiped when the request lets go of it.

#include "security/library/request.h"

#include "base/errors.h"
#include "security/crypto/directory.h"
#include "security/crypto/encoding.h"
#include "security/crypto/key_schedule.h"
#include "security/crypto/keys.h"
#include "security/crypto/shares.h"
#include "security/crypto/trees.h"
#include "security/library/library_state.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace quorvane::security {
namespace {

using crypto::SecretBytes;
using crypto::TreeAccess;
using crypto::TreeEnvelope;
using crypto::TreeNode;

[[noreturn]] void refuse(const QString& sentence)
{
    throw StateError(sentence);
}

[[noreturn]] void refuse(const char* sentence)
{
    throw StateError(QString::fromUtf8(sentence));
}

constexpr char kNoKeyMessage[] = "This identity holds no key for this item.";
constexpr char kParentUnavailableMessage[] = "The parent group's key is not available to this identity.";
constexpr char kEpochNotAuthenticatedMessage[] = "The item's key epoch is not authenticated.";
constexpr char kHierarchyMessage[] = "The item's encrypted group hierarchy is not valid.";

// The identity's keys for one request, borrowed from the unlocked identity that holds them.
struct Custody {
    explicit Custody(const UnlockedIdentity& identity)
        : identity(identity), ownerKey(identity.treeOwnerKey), accessKey(identity.shareAccessKey)
    {
    }

    crypto::TreeCustodian custodian() const { return crypto::TreeCustodian{identity.identityId, &ownerKey, &accessKey}; }
    crypto::TreeKeyMemo* memo() const { return &identity.treeKeys; }

    const UnlockedIdentity& identity;
    const SecretBytes& ownerKey;
    const SecretBytes& accessKey;
};

// "scope": the workspace key, the server origin and the scope id joined by "/".
QString workspaceKey(const Request& request)
{
    const QString& scope = request.text("scope");
    const qsizetype slash = scope.indexOf(QLatin1Char('/'), 8);
    if (slash < 0 || !isOrigin(scope.left(slash)) || !isIdentifier(scope.mid(slash + 1)))
        refuse(QStringLiteral("The workspace key is not valid."));
    return scope;
}

QString originOfWorkspace(const QString& scope)
{
    return scope.left(scope.indexOf(QLatin1Char('/'), 8));
}

QString itemId(const Request& request)
{
    const QString& id = request.text("id");
    if (!isIdentifier(id))
        refuse(QStringLiteral("The request field \"id\" is not a valid id."));
    return id;
}

bool names(const std::vector<TreeNode>& nodes, const QString& id)
{
    return std::any_of(nodes.begin(), nodes.end(), [&](const TreeNode& node) { return node.id == id; });
}

// "ancestors": the encrypted groups above the item, root first, each {"id", "envelope"}. The
// item and its ancestors hold at most 64 distinct ids.
std::vector<TreeNode> ancestorsOf(const Request& request, const QString& id)
{
    const JsonValue& value = request.value("ancestors");
    if (!value.isList())
        refuse(QStringLiteral("The request field \"ancestors\" must be a list."));
    const JsonArray& list = value.toList();
    if (list.size() > crypto::kMaxTreeAncestors)
        refuse(kHierarchyMessage);
    std::vector<TreeNode> nodes;
    nodes.reserve(static_cast<std::size_t>(list.size()) + 1);
    for (const JsonValue& entry : list) {
        const JsonValue groupId = entry[QStringLiteral("id")];
        if (!entry.isObject() || !groupId.isText() || !isIdentifier(groupId.toText()) || groupId.toText() == id
            || names(nodes, groupId.toText()))
            refuse(kHierarchyMessage);
        nodes.push_back(TreeNode{groupId.toText(), crypto::parseTreeEnvelope(entry[QStringLiteral("envelope")], false)});
    }
    return nodes;
}

std::optional<TreeAccess> accessOf(const Request& request)
{
    const JsonValue access = request.fields().value(QStringLiteral("access"));
    if (access.isNull())
        return std::nullopt;
    return crypto::parseTreeAccess(access);
}

bool flag(const Request& request, const char* key)
{
    return !request.fields().value(QString::fromLatin1(key)).isNull() && request.boolean(key);
}

// The item's current envelope and its authenticated epoch envelope, which must name one key.
// The key itself is taken only from the epoch envelope: it comes from a signed statement, while
// the current envelope is only what the server serves.
TreeEnvelope epochEnvelopeOf(const Request& request, const TreeEnvelope& current)
{
    const JsonValue epoch = request.fields().value(QStringLiteral("epochEnvelope"));
    if (epoch.isNull())
        refuse(kEpochNotAuthenticatedMessage);
    TreeEnvelope parsed = crypto::parseTreeEnvelope(epoch, false);
    if (parsed.keyId != current.keyId)
        refuse(QStringLiteral("SECURITY: The item's key envelope does not match its authenticated key epoch."));
    return parsed;
}

SecretBytes itemKeyOf(const QString& scope, const std::vector<TreeNode>& nodes, const Custody& custody,
                      const std::optional<TreeAccess>& access)
{
    std::optional<SecretBytes> key =
        crypto::resolveTreeKey(scope, nodes, custody.custodian(), access ? &*access : nullptr, custody.memo());
    if (!key)
        refuse(kNoKeyMessage);
    return std::move(*key);
}

JsonObject sealNewItem(const QString& scope, const QString& id, const std::vector<TreeNode>& ancestors,
                       const Custody& custody, const std::optional<TreeAccess>& access, const SecretBytes& plaintext)
{
    const SecretBytes itemKey = SecretBytes::random(crypto::kTreeKeyBytes);
    crypto::TreeWrapKeys wraps;
    std::optional<SecretBytes> parentKey;
    if (ancestors.empty()) {
        // A chain root: its creator is its first custodian.
        wraps.ownerIdentityId = custody.identity.identityId;
        wraps.ownerKey = &custody.ownerKey;
    } else {
        parentKey = crypto::resolveTreeKey(scope, ancestors, custody.custodian(), access ? &*access : nullptr,
                                           custody.memo());
        if (!parentKey)
            refuse(kParentUnavailableMessage);
        wraps.parentId = ancestors.back().id;
        wraps.parentKey = &*parentKey;
    }
    return crypto::sealTreeEnvelope(scope, id, itemKey, wraps, plaintext);
}

// A new key epoch. The plaintext is the caller's (it opened the item first); the current envelope
// only has to be a tree envelope. The new key is wrapped under the parent's current key when this
// identity holds it, and for this identity itself at a chain root or in a custody transfer.
JsonObject sealRotation(const Request& request, const QString& scope, const QString& id,
                        const std::vector<TreeNode>& ancestors, const Custody& custody,
                        const std::optional<TreeAccess>& access, const SecretBytes& plaintext)
{
    const TreeEnvelope current = crypto::parseTreeEnvelope(request.value("envelope"), false);
    const bool custodyTransfer = flag(request, "custodyTransfer");
    if (custodyTransfer) {
        // Only a recipient of a share of this very item, at its current key, takes custody of it.
        if (!access || access->binding.resourceId != id)
            refuse(QStringLiteral("A custody transfer needs shared access to this item."));
        if (access->binding.scope != scope)
            refuse(QStringLiteral("The shared access does not cover this item."));
        crypto::openTreeAccess(*access, custody.custodian(), current.keyId, nullptr);
    }
    std::optional<SecretBytes> parentKey;
    if (!ancestors.empty()) {
        const TreeAccess* above = access && names(ancestors, access->binding.resourceId) ? &*access : nullptr;
        parentKey = crypto::resolveTreeKey(scope, ancestors, custody.custodian(), above, custody.memo());
    }
    const bool ownerWrap = ancestors.empty() || custodyTransfer;
    if (!parentKey && !ownerWrap)
        refuse(kParentUnavailableMessage);

    const SecretBytes itemKey = SecretBytes::random(crypto::kTreeKeyBytes);
    crypto::TreeWrapKeys wraps;
    if (parentKey) {
        wraps.parentId = ancestors.back().id;
        wraps.parentKey = &*parentKey;
    }
    if (ownerWrap) {
        wraps.ownerIdentityId = custody.identity.identityId;
        wraps.ownerKey = &custody.ownerKey;
    }
    return crypto::sealTreeEnvelope(scope, id, itemKey, wraps, plaintext);
}

JsonObject treeSeal(const Request& request)
{
    const IdentitySnapshot identity = LibraryState::instance().unlocked(request.generation());
    const QString scope = workspaceKey(request);
    const QString id = itemId(request);
    std::vector<TreeNode> nodes = ancestorsOf(request, id);
    const std::optional<TreeAccess> access = accessOf(request);
    const SecretBytes plaintext = crypto::utf8Bytes(request.text("plaintext"));
    const Custody custody(*identity);

    if (flag(request, "rotate"))
        return sealRotation(request, scope, id, nodes, custody, access, plaintext);

    const JsonValue envelope = request.fields().value(QStringLiteral("envelope"));
    if (envelope.isNull()) {
        if (!request.fields().value(QStringLiteral("epochEnvelope")).isNull())
            refuse(QStringLiteral("The item's current key envelope is missing."));
        return sealNewItem(scope, id, nodes, custody, access, plaintext);
    }
    // A new revision within the epoch carries the epoch's signed wraps unchanged, so a writer
    // who reaches the item only through a share can write it and every revision opens alike.
    const TreeEnvelope current = crypto::parseTreeEnvelope(envelope, false);
    TreeEnvelope epoch = epochEnvelopeOf(request, current);
    nodes.push_back(TreeNode{id, epoch});
    const SecretBytes itemKey = itemKeyOf(scope, nodes, custody, access);
    return crypto::resealTreeEnvelope(scope, id, epoch, itemKey, plaintext);
}

JsonObject treeOpen(const Request& request)
{
    const IdentitySnapshot identity = LibraryState::instance().unlocked(request.generation());
    const QString scope = workspaceKey(request);
    const QString id = itemId(request);
    std::vector<TreeNode> nodes = ancestorsOf(request, id);
    const std::optional<TreeAccess> access = accessOf(request);
    const TreeEnvelope current = crypto::parseTreeEnvelope(request.value("envelope"));
    nodes.push_back(TreeNode{id, epochEnvelopeOf(request, current)});
    const Custody custody(*identity);
    const SecretBytes itemKey = itemKeyOf(scope, nodes, custody, access);

    const std::optional<SecretBytes> plaintext = crypto::openTreeData(scope, id, current, itemKey);
    if (!plaintext)
        refuse(QStringLiteral("SECURITY: This item could not be decrypted with its authenticated key."));
    if (!crypto::isValidUtf8(plaintext->chars(), plaintext->size()))
        refuse(QStringLiteral("The item's data is not text."));
    return JsonObject{{QStringLiteral("plaintext"),
                       QString::fromUtf8(plaintext->chars(), static_cast<qsizetype>(plaintext->size()))}};
}

JsonObject shareOffer(const Request& request)
{
    const IdentitySnapshot identity = LibraryState::instance().unlocked(request.generation());
    const QString scope = workspaceKey(request);
    const QString id = itemId(request);
    const crypto::ShareBinding binding = crypto::parseShareBinding(request.value("binding"));
    // The binding keeps the sender who made the share: a custodian who re-keys the item renews
    // shares other people made (after a custody reassignment or a recovery takeover), and the
    // recipient rebuilds the same terms from the verified grant. Only a key custodian gets this
    // far, since the key is reached through the caller's own owner wraps below.
    if (binding.scope != scope || binding.resourceId != id)
        refuse(QStringLiteral("The share does not match this item."));
    const JsonValue& directory = request.value("directory");
    if (!directory.isObject())
        refuse(QStringLiteral("The request field \"directory\" must be an object."));
    // The sharing key is the one bound to the recipient's Identity ID through its root key, so a
    // server cannot slip in a key of its own.
    const crypto::PublicIdentity recipient =
        crypto::verifyDirectoryEntry(directory.toObject(), binding.recipientId, originOfWorkspace(scope));
    if (directory[QStringLiteral("profile")].isNull())
        refuse(QStringLiteral("The recipient has not published a sharing key."));

    // Offered as its custodian: the key is reached through the chain's own wraps, never through
    // a share of this identity.
    std::vector<TreeNode> nodes = ancestorsOf(request, id);
    nodes.push_back(TreeNode{id, crypto::parseTreeEnvelope(request.value("envelope"), false)});
    const Custody custody(*identity);
    const SecretBytes itemKey = itemKeyOf(scope, nodes, custody, std::nullopt);
    return crypto::makeKeyOffer(binding, recipient, itemKey);
}

JsonObject shareAccept(const Request& request)
{
    const IdentitySnapshot identity = LibraryState::instance().unlocked(request.generation());
    const crypto::ShareBinding binding = crypto::parseShareBinding(request.value("binding"));
    const SecretBytes itemKey = crypto::openKeyOffer(request.value("offer"), binding, identity->identityId,
                                                     identity->sharingPublicKey, identity->sharingSecretKey);
    const Custody custody(*identity);
    return crypto::sealAcceptedEnvelope(custody.accessKey, identity->identityId, binding, itemKey);
}

constexpr OperationEntry kTreeOperations[] = {
    {"tree_seal", treeSeal},
    {"tree_open", treeOpen},
    {"share_offer", shareOffer},
    {"share_accept", shareAccept},
};

}  // namespace

std::span<const OperationEntry> treeOperations()
{
    return kTreeOperations;
}

}  // namespace quorvane::security
