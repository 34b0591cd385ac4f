#pragma once
// The share dialog: offers one record or group to other identities, one key offer per recipient,
// each prepared inside a key rotation of the item and then delivered. A preparation that did not
// finish stays in the workspace's trust document and is resumed by opening the dialog on the same
// item again. Interface thread only.

#include <QCoro/QCoroTask>
#include <QString>

namespace quorvane {

class VaultHomeState;

namespace SharingUi {

// Opens the share dialog of the item `itemId` (a group with `isGroup`) of the workspace
// `workspaceKey` ("local": the personal vault, shared from the personal-sharing scope) and
// completes once it has closed. Failures before it opens are thrown for the caller's busy guard;
// a workspace that is not open is a floating message. Offers still going out when the dialog is
// dismissed continue, and their failure is a floating message.
QCoro::Task<> shareResource(VaultHomeState& state, QString title, QString itemId, QString workspaceKey,
                            bool isGroup = false);

}  // namespace SharingUi

}  // namespace quorvane
