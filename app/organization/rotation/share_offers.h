#pragma once
// OrganizationSharing, the sharing road as the screens drive it: offering an item to a recipient
// (prepared inside a forced key rotation of the item's subtree and delivered by that rotation's
// run), answering an offer addressed to this identity, revoking a grant (and rotating the keys
// it reached), and the access dialog's "Cancel pending share" with the search for a preparation
// another device left behind. Every statement is signed through the sharing road; failures reach
// the screens as state errors whose message is the sentence to show. Interface thread only;
// `access` is never owned.

#include "base/strict_json.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>

#include <optional>

namespace quorvane {

class OrganizationAccess;
class OrganizationConnections;

namespace OrganizationSharing {

// The named arguments of offerShare.
struct ShareOptions {
    std::optional<QString> approvalId;
    std::optional<QString> code;
    bool confirmUpdatedTeam = false;
    std::optional<qint64> expiresAt;
    std::optional<QString> justification;
    bool requireOwnerVerification = false;
    std::optional<QString> teamId;
    std::optional<qint64> teamRevision;
};

// Starts, or resumes with the same settings, sharing `itemId` with `recipientId` under `rights`;
// returns once the share was delivered, otherwise fails with the sentence that says why.
QCoro::Task<> offerShare(OrganizationConnections& connections, OrganizationAccess* access, QString itemId,
                         QString recipientId, QSet<QString> rights, ShareOptions options = {});

// Accepts (re-wrapping the offered key) or rejects the pending offer `grant` addressed to this
// identity.
QCoro::Task<> respondShare(OrganizationConnections& connections, OrganizationAccess* access, JsonObject grant,
                           bool accept);

// Revokes the grant `grantId` and runs the key rotation that completes the revocation where this
// device holds the item's key custody; `code` travels only in the posted body.
QCoro::Task<> revokeShare(OrganizationConnections& connections, OrganizationAccess* access, QString grantId,
                          std::optional<QString> code = std::nullopt);

// "Cancel pending share" for the item `resourceId`: cancels this device's prepared share, or a
// preparation another device lost, on the server with `code`, then re-keys the affected items.
QCoro::Task<> cancelPreparedShare(OrganizationConnections& connections, OrganizationAccess* access, QString code,
                                  QString resourceId);

// A preparation of a share at or above `resourceId` that a committed key rotation names and that
// was neither delivered, nor is this device's own, nor cancelled: {"shareId", "rootId"}.
QCoro::Task<std::optional<JsonObject>> lostSharePreparation(OrganizationConnections& connections,
                                                            OrganizationAccess* access, QString resourceId);

}  // namespace OrganizationSharing

}  // namespace quorvane
