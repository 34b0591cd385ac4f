#pragma once
// OrganizationAuthority, authority base and statement size reserve: the journal position every
// organization statement names, and the size limit that keeps containment statements within the
// reserve the server holds for them. Plain functions over an OrganizationAccess; interface thread
// only.

#include "base/strict_json.h"

#include <QString>

namespace quorvane {

class OrganizationAccess;

namespace OrganizationAuthority {

// {authorityRevision: the verified journal's revision (0 without a journal), authorityPrevious:
// its head (null when none)}, plus authorityProtocol 3 for an organization whose server enforces
// authority protocol 3. Callers merge it over the data they sign.
JsonObject authorityBase(const OrganizationAccess& access);

// For security and governance operations: `token` must fit the authorization's
// maxSecurityStatementBytes (when an integer of at least 1,024, capped at 65,536; else 65,536),
// else "SECURITY: A <operation> statement must stay within <limit> bytes so it cannot spend the
// containment reserve". Other operations always pass.
void requireSecurityStatementFits(const OrganizationAccess& access, const QString& operation, const QString& token);

}  // namespace OrganizationAuthority

}  // namespace quorvane
