#pragma once
// OrganizationVault: loading and writing the vault of an organization or personal-sharing
// workspace: the generation check after a wait, the workspace guard, ancestor lists, the
// verification of served revisions (defined in vault/, applying the rules of rules/), and the
// load, the write and the share preparation edit guard (defined in sharing/).
// Interface thread only.

#include "base/strict_json.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace quorvane {

class OrganizationAccess;
class OrganizationConnections;

class OrganizationVault {
public:
    // After a wait: throws "Identity locked or operation cancelled" when the identity locked or
    // the registry's lock generation moved from `lockGeneration`, and "Organization locked during
    // operation" unless `access` is still unlocked at session `generation`.
    static void checkVault(OrganizationConnections& connections, const OrganizationAccess& access,
                           qint64 lockGeneration, qint64 generation);
    // The unlocked workspace registered under `key`; "Unlock this organization first" when there
    // is none or it is locked.
    static OrganizationAccess& requireVault(OrganizationConnections& connections, const QString& key);
    // Opens, or refreshes, the vault of the workspace: its scope and name, its authority and share
    // list, every resource the server lists (40 a page), each verified and decrypted, and the
    // result swapped into the vault store's records and groups in one step. An item that fails is
    // hidden with a sentence in `notices`; remembered items the server no longer lists are looked
    // up one by one. Returns at once while a load, write or rotation runs. A change of the
    // authorization meanwhile is retried once (`retryAuthority`); any other failure removes the
    // workspace's items from the store and passes on, except the end of another identity's
    // personal share, which closes and destroys that workspace quietly. Defined in sharing/.
    // `access` is not owned and may be destroyed while this runs.
    static QCoro::Task<> loadVault(OrganizationConnections& connections, OrganizationAccess* access,
                                   bool retryAuthority = true);
    // Writes, or with `deleted` deletes, one item ("record" or "group", its JSON map as the
    // store's writer made it) of the workspace `key`: sealed into the resource tree, signed,
    // posted, checked to be exactly what the server acknowledged, verified, remembered, and then
    // the workspace is reloaded, which is the only way the store's lists change. `expectedRevision`
    // is the revision the editor opened (0 for a new item). Refusals come before anything is sent,
    // in a fixed order; a failure after the POST leaves the new revision to the next load. Holds
    // `vaultBusy` until the reload starts. Defined in sharing/.
    static QCoro::Task<> writeVault(OrganizationConnections& connections, QString key, QString kind, JsonObject item,
                                    std::optional<qint64> expectedRevision = std::nullopt, bool deleted = false);
    // Who may create an item without a parent: the scope's owner in personal sharing (as the last
    // load found), an active owner of the organization otherwise.
    static bool journalRootCreationAllowed(OrganizationConnections& connections, const OrganizationAccess& access);
    // Refuses an edit of `resource` (a server resource or write data; a new item is judged from its
    // parent) while a key rotation that prepared a share of it or of a group above it is
    // committed and the share neither delivered nor cancelled: "Sharing is being prepared. ...".
    // A key epoch above 1 without its statement fails with "SECURITY: Missing authenticated key
    // epoch". The rotation that carries the share `preparingShareId` passes. `resources` maps item
    // ids to server resources. Reads only; `access` is not owned. Defined in sharing/.
    // Only the item's chain is taken from `resource` and `resources`, before anything waits: a
    // caller that guards every item of a large vault copies no map.
    static QCoro::Task<> requireCompletedSharePreparation(OrganizationConnections& connections,
                                                          OrganizationAccess* access, const JsonObject& resource,
                                                          const JsonObject& resources,
                                                          std::optional<QString> preparingShareId = std::nullopt);

    // The groups above `item` (a server resource or data map) whose keys its key derives from:
    // {"id", "envelope"} for each, root first, ending with the direct parent. The walk stops after
    // a restricted node, at a node without parent or whose parent is not in `resources` (item id
    // to server resource). Fails with "Invalid encrypted group hierarchy" when a parent is no
    // group of the item's scope, the chain repeats, or it is longer than 63 groups.
    // With `access`, the envelopes are read through the workspace's memo of decoded envelopes.
    static JsonArray ancestors(const JsonObject& resources, const JsonObject& item,
                               const OrganizationAccess* access = nullptr);
    // The resource's key envelope: its "ciphertext" as standard base64 of a UTF-8 strict JSON
    // object nested at most 24 levels; other texts fail with the decoding failure. With `access`,
    // read through the workspace's memo of decoded envelopes.
    static JsonObject envelope(const JsonObject& resource, const OrganizationAccess* access = nullptr);
    // Whether a key rotation (verified claims) must be committed to the authority journal before
    // its epoch is trusted: a rotation of the newer access protocol, a projection or a re-signed
    // rotation anywhere; in personal sharing, any rotation of another person's vault and, in the
    // user's own vault, one signed by someone else or carrying an access protocol. False for
    // every other operation. Reads this device's identity ID only for the user's own vault.
    static bool rotationRequiresJournal(OrganizationConnections& connections, const OrganizationAccess& access,
                                        const JsonObject& claims);

    // Epoch envelopes (epoch_envelopes.cpp). The key envelope of the resource's current epoch,
    // authenticated from the signed statement that introduced it (the creation for epoch 1, the
    // custodian's key rotation for any later one), never from the server's copy alone. `access`
    // is not owned; the caller runs its generation guard after the wait.
    static QCoro::Task<JsonObject> verifiedEpochEnvelope(OrganizationConnections& connections,
                                                         OrganizationAccess* access, JsonObject resource);
    // The entry a verified statement makes of the resource: for "keys.rotate" the first map its
    // data's "resources" list holds with the resource's id, for any other operation its data map;
    // none when there is no such entry. A rotation whose "resources" is no list fails with a
    // TypeError.
    static std::optional<JsonObject> statementEntry(const JsonObject& statement, const QString& resourceId);
    // A rotation without a journal position does not go beyond an epoch the journal or this
    // client already positioned for the resource.
    static bool legacyEpochAlreadyPositioned(const OrganizationAccess& access, const JsonObject& rotation,
                                             const QString& resourceId);
    // A rotation's signing time comes before every suspension or removal of its signer.
    static bool legacyEpochPrecedesContainment(const OrganizationAccess& access, const JsonObject& rotation);

    // Rotation signer authority (rotation_signer_authority.cpp). Whether the signer of verified
    // "keys.rotate" claims (with "_proof") held "owner" or "recovery" on the resource at the
    // rotation's position, through reasons that were neither revoked, excluded, expired nor
    // stale in their team binding when it signed. Reads only; fails with a TypeError when a
    // signing time or an offer's epoch it needs is not an integer.
    static bool rotationSignerAuthorizedAt(OrganizationConnections& connections, OrganizationAccess& access,
                                           const JsonObject& rotation, const QString& resourceId);

    // Resource verification (resource_verification.cpp). Accepts one served revision or throws:
    // its signed statement, creation, rotation signer, journal binding, signer rights, floors and
    // rollback memory are all checked. With `historical` rights are judged at the statement's
    // position; with `retainedHistory` too, floors and ordering are not applied. A revision that
    // creates the resource stands as its creation record only once accepted: on any failure the
    // earlier record is kept. A lock, new session or reloaded authorization meanwhile fails with
    // OrganizationAuthorityChanged. `access` is not owned.
    static QCoro::Task<> verifyResource(OrganizationConnections& connections, OrganizationAccess* access,
                                        JsonObject resource, bool historical = false, bool retainedHistory = false);
    // The journal position at which the resource's current key epoch was introduced: -1 for
    // epoch 1, none when it is not authenticated.
    static QCoro::Task<std::optional<qint64>> epochIntroductionPosition(OrganizationConnections& connections,
                                                                        OrganizationAccess* access,
                                                                        JsonObject resource, JsonObject statement);
};

}  // namespace quorvane
