#pragma once
// The "Security & settings" page: the identity panel (display name, identity ID, password change,
// backup, pending recovery kit, lock), the device settings (appearance, public server suggestion,
// auto-lock, clipboard clearing, local Windows Hello), the hosting card and the version footer.
// Every switch and menu sets a store field and persists under the home screen's busy guard.
// Interface thread only.

#include <QString>

#include <optional>

class QWidget;

namespace quorvane {

class VaultHomeState;

namespace Pages {

QWidget* settingsPage(VaultHomeState& state);
// One setting row: label and subtitle beside the control (wide layout) or above it (compact).
// Takes ownership of `control`.
QWidget* settingControl(VaultHomeState& state, const QString& label, QWidget* control, const QString& subtitle = {});

// The identity ID for invitations and sharing: the unpadded base64url SHA-256 of the bytes that
// the standard base64 text `publicIdentity` holds (43 characters); none when the text is not
// valid base64.
std::optional<QString> identityIdFor(const QString& publicIdentity);

}  // namespace Pages

}  // namespace quorvane
