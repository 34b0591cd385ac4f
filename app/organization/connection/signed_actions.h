#pragma once
// OrganizationSharing, signed actions and the identity directory: the one place where the client
// reads a signed statement and establishes that it is authentic. A token is verified against its
// signer's directory entry, the root key this client pinned for the signer (a different key
// fails), the signing device's certificate and the native library; the directory entry itself is
// verified by the native library, which binds the Identity ID to the entry's root key. Entries
// are cached per workspace until it locks. Interface thread only.

#include "base/strict_json.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace quorvane {

class OrganizationAccess;
class OrganizationConnections;

namespace OrganizationSharing {

// The claims of a compact signed token, unchecked: its second part as base64url (padding
// optional), UTF-8 and a strict JSON object of at most 24 levels, negative zero read as 0.
// Throws FormatError or TypeError for anything else.
JsonObject payload(const QString& token);
// The same, remembered in the workspace's memo.
JsonObject payload(const OrganizationAccess& access, const QString& token);

// The verified claims of `token` (a fresh map). The issuer's directory entry comes from the
// workspace's cache or from `directory`; a root key pinned for the issuer must equal the entry's
// ("SECURITY: Pinned root key mismatch"); without `certificate` the entry's device named by the
// token's "sub" supplies it (a cached entry without that device is fetched again once, since the
// device may be newer than the cache; "Signing device is unavailable"); the native "remote_verify" decides
// the rest and its refusal passes through. Generations are not checked after the last wait:
// callers that store the result run their own guard. A caller that has already read the token's
// unverified "iss" may pass it as `issuer`, which spares decoding the token again; the library
// refuses a token whose "iss" differs. `access` is not owned.
QCoro::Task<JsonObject> verifyAction(OrganizationConnections& connections, OrganizationAccess* access, QString token,
                                     std::optional<QString> certificate = std::nullopt,
                                     std::optional<QString> issuer = std::nullopt);

// verifyAction for a statement that the workspace may be served again and again within one
// session (the creations every authorization load lists): a success is remembered for the
// workspace under the texts of the whole request to the library (token, certificate, signer and
// root key, origin, scope) until the workspace locks, and only the very same request is answered
// from that memory. The directory and pin checks run every time; a refusal is not remembered.
QCoro::Task<JsonObject> verifyRemembered(OrganizationConnections& connections, OrganizationAccess* access,
                                         QString token, std::optional<QString> certificate);

// Fetches the directory entry of `identityId` from the workspace's server (never from the cache),
// has the native library verify it, and caches it for the workspace. An identity ID of another
// form fails with "Enter the recipient’s complete identity ID" before any request; a refusal of
// the server or the library, or a lock meanwhile, fails and caches nothing.
QCoro::Task<JsonObject> directory(OrganizationConnections& connections, OrganizationAccess* access,
                                  QString identityId);

// This device's identity ID on the workspace's server: from the personal connection of a
// personal-sharing workspace, else from the control connection of the workspace's origin.
QString identityId(OrganizationConnections& connections, const OrganizationAccess& access);

// Key envelope text (standard base64 of the UTF-8 JSON of a map) to the map, and back.
JsonObject decoded(const QString& envelope);
// The same, remembered in the workspace's memo by the whole text; a text that fails to decode
// is not remembered and fails again.
JsonObject decoded(const OrganizationAccess& access, const QString& envelope);
QString encoded(const JsonObject& map);

}  // namespace OrganizationSharing

}  // namespace quorvane
