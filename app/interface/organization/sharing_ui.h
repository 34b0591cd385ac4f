#pragma once
// The sharing screens over the home screen: the "Invitations" page of pending share offers with
// the review of the sender before accepting, the recovery readiness dialog "My recovery access",
// and the access management of one item with its cancel and renewal dialogs. Functions over the
// home screen state; they keep nothing between rebuilds. Interface thread only; the state must
// outlive every call.

#include <QCoro/QCoroTask>
#include <QString>

#include "base/strict_json.h"

class QWidget;

namespace quorvane {

class OrganizationAccess;
class VaultHomeState;

namespace SharingUi {

// The "Invitations" page: every pending offer addressed to this identity in an unlocked workspace,
// with "Review and accept" and "Reject", and "Refresh" in its heading.
QWidget* invitationsPage(VaultHomeState& state);

// "Confirm sender identity", then, once confirmed and under the busy guard, the trust of the
// founding authority, the pin of the sender and the acceptance. `access` is not owned.
QCoro::Task<> reviewShare(VaultHomeState& state, OrganizationAccess* access, JsonObject grant);

// Runs the recovery readiness test under the busy guard and shows "My recovery access". A test
// that failed is shown as such, never as an empty result. `access` is not owned.
QCoro::Task<> showMyRecoveryReadiness(VaultHomeState& state, OrganizationAccess* access);

// The access dialog of the item `itemId` of the workspace `workspaceKey` ("local": the personal
// sharing workspace). Loading failures pass to the caller before any dialog opens; a failure of
// an action is shown in the dialog. Completes when the access dialog has closed.
QCoro::Task<> manageShares(VaultHomeState& state, QString workspaceKey, QString itemId, QString title);

// "Cancel pending share" of the item: a signed release of its share preparation with a fresh
// authenticator code. `access` is not owned.
QCoro::Task<> cancelPendingShare(VaultHomeState& state, OrganizationAccess* access, QString itemId, QString title);

// "Approve temporary access renewal" of the temporary share `share`. `access` is not owned.
QCoro::Task<> renewTemporaryShare(VaultHomeState& state, OrganizationAccess* access, JsonObject share, QString title);

// A time of seconds since the epoch as local "YYYY-MM-DD HH:MM:SS.mmm".
QString shareTime(qint64 seconds);
// The rights of a grant joined with ", ".
QString rightsText(const JsonValue& rights);

}  // namespace SharingUi

}  // namespace quorvane
