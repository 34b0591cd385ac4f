#pragma once
// OrganizationVerification: an organization's member directory and sharing policy, trusted only
// as far as they agree with the signed authority journal. Loading checks every row against the
// journal and against the rows accepted before (nothing moves back), decides which members an
// active owner verified, and checks the signed verified-only policy; the caches change only when
// a load succeeds. The recipient rule keeps shares away from suspended, removed or inactive
// members and, under the verified-only policy, from members no owner verified. The two owner
// actions and the name change sign through the sharing road and confirm afterwards that their statement is in force.
// A personal-sharing workspace has no directory. Interface thread only.

#include "base/strict_json.h"

#include <QCoro/QCoroTask>
#include <QString>

namespace quorvane {

class OrganizationAccess;
class OrganizationConnections;

// Whether the claims of a "membership.verify" statement verify the member row in its present
// form: same owner, scope, identity and names, "verified" true, the row's verification time, and
// a base revision one below the row's profile revision. An inactive row is never verified.
bool memberVerificationMatches(const QString& scopeId, const JsonObject& row, const JsonObject& claims);

namespace OrganizationVerification {

// Reloads the authorization, then the directory and the policy, and replaces `members`,
// `sharingPolicy`, `verifiedMembers` and the trust document's "members" and "policy" once all
// checks passed. `verifiedMembers` is empty from the start until then. Nothing for a
// personal-sharing workspace. `access` is not owned.
QCoro::Task<> loadMembers(OrganizationConnections& connections, OrganizationAccess* access);

// Throws unless `recipientId` may receive a share now (the loaded caches decide); with
// `requireOwnerVerification` the recipient must also be owner-verified.
void requireVerifiedRecipient(const OrganizationAccess& access, const QString& recipientId,
                              bool requireOwnerVerification = false);

// Signs and posts an owner's verification of `row` under the names given (or, with `verified`
// false, its removal) with the authenticator `code`, reloads the directory and fails unless the
// statement is now the member's verification in the journal and the member's verified state is
// the one asked for.
QCoro::Task<> verifyMember(OrganizationConnections& connections, OrganizationAccess* access, JsonObject row,
                           QString displayName, QString username, bool verified, QString code);

// Signs and posts "membership.profile": the member of `row` under the names given (surrounding
// spaces removed) on the row's profile revision, without a code and without an authority base
// (names are not ordered by the journal; the server keeps them unique). Answers the server's
// updated member row; refusals pass through as RemoteFailure.
QCoro::Task<JsonObject> changeMemberProfile(OrganizationConnections& connections, OrganizationAccess* access,
                                            JsonObject row, QString displayName, QString username);

// Signs and posts the verified-only sharing policy with the authenticator `code`, reloads the
// directory and fails unless the statement is now the journal's policy with that value.
QCoro::Task<> setVerifiedSharingPolicy(OrganizationConnections& connections, OrganizationAccess* access,
                                       bool verifiedOnly, QString code);

}  // namespace OrganizationVerification

}  // namespace quorvane
