#pragma once
// OrganizationSharing, personal-sharing workspaces: a person's personal scope ("personal-" and an
// identity ID) on a personal or organization server, represented by a workspace registered beside
// the organizations and marked by the personal connection that serves it; and the discovery of
// the personal scopes that other people shared with this identity. Interface thread only.

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringView>

namespace quorvane {

class OrganizationAccess;
class OrganizationConnections;
class PersonalSync;

namespace OrganizationSharing {

// The form of a personal scope: "personal-" and an Identity ID, nothing around them.
bool isPersonalScope(QStringView scopeId);

// The workspace of personal scope `scopeId` served by `connection` (not owned; it outlives the
// workspace), registered on first use. Every call names the connection and sets the name
// ("Personal vault" for the connection's own scope, "Shared personal vault" otherwise). Fails
// with "Sign in to your personal hosting server first", "Invalid personal sharing scope" or "An
// organization cannot be reclassified as a personal vault". Makes no wait.
OrganizationAccess& personalWorkspace(OrganizationConnections& connections, PersonalSync& connection,
                                      const QString& scopeId);

// Lists the grants of the personal connection and of every organization server's control
// connection (each signed-in origin once), registers the workspace of every personal scope that
// offers or shares an item with this identity, loads another person's shared authority when it
// is not pinned yet (so that its pending offers can be verified) and refreshes its share list;
// then notifies the store. The first failure ends the discovery and passes on, without notice.
QCoro::Task<> discoverPersonalShares(OrganizationConnections& connections);

}  // namespace OrganizationSharing

}  // namespace quorvane
