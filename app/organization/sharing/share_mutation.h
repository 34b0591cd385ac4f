#pragma once
// OrganizationSharing, signed sharing mutations: the one road on which this identity signs a
// statement about a workspace with its own device and posts it (share answers and revocations,
// share cancellation, member verification, the sharing policy, profile changes). Journaled
// operations are signed on the freshly loaded authority base; self-signed exclusions and
// revocations are recorded in the trust document before anything is sent, so a retry never signs
// them again. Interface thread only; a lock or new session during any wait posts nothing.

#include "base/strict_json.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace quorvane {

class OrganizationAccess;
class OrganizationConnections;

namespace OrganizationSharing {

// The server's reply to a posted statement, with the compact token that was posted.
struct PostedStatement {
    JsonObject reply;
    QString token;
};

// Whether `operation` is ordered by the authority journal: signed on the authority base after a
// fresh authorization load.
bool journaledSharingOperation(const QString& operation);

// Signs `operation` over `data` (plus "scopeId", and the authority base for journaled operations)
// with this device and posts the signing reply, with "code" when given, to `path`. Answers the
// server's reply. Refusals pass through as RemoteFailure; a signed "grant.revoke" stays recorded
// in the trust document even then. `access` is not owned.
QCoro::Task<JsonObject> shareMutation(OrganizationConnections& connections, OrganizationAccess* access, QString path,
                                      QString operation, JsonObject data, std::optional<QString> code = std::nullopt);

// shareMutation, answering also the token it posted, for callers that confirm afterwards that
// their very statement took effect.
QCoro::Task<PostedStatement> postStatement(OrganizationConnections& connections, OrganizationAccess* access,
                                           QString path, QString operation, JsonObject data,
                                           std::optional<QString> code = std::nullopt);

}  // namespace OrganizationSharing

}  // namespace quorvane
