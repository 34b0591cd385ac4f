#pragma once
// The Identity ID: the short public name of an identity used for invitations, sharing and local
// Windows Hello, derived from the identity's "publicIdentity". Plain function, any thread.

#include <QString>
#include <QStringView>

#include <optional>

namespace quorvane {

// The unpadded base64url SHA-256 of the bytes that the standard base64 text `publicIdentity`
// holds (43 characters); none when the text is empty or not valid base64.
std::optional<QString> identityIdOf(const QString& publicIdentity);

// Exactly 43 characters of the unpadded base64url alphabet: the form of an Identity ID, a
// resource id or a SHA-256. Nothing before or after, not even a line break.
bool isBase64Url43(QStringView text);

}  // namespace quorvane
