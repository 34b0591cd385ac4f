#pragma once
// Governance rules the journal replay calls, in their least form until their own module lands:
// the two-person approval check, approval target hashes, security policy validation and the
// succession evidence of a legacy authority.
// Synchronous; interface thread only.

#include "base/strict_json.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

namespace quorvane {

namespace OrganizationSecurity {

JsonObject governanceTarget(const QString& operation, const JsonObject& data);
QString proposalTargetHash(const QString& operation, const JsonObject& data);
QString legacyProposalTargetHash(const QString& operation, const JsonObject& data);
void validateGovernanceApproval(JsonObject& policy, JsonObject& proposals, const JsonObject& roles,
                                const JsonObject& suspended, const JsonObject& claims, bool historical = false);
JsonObject validatedSecurityPolicy(const JsonObject& policy);

}  // namespace OrganizationSecurity

struct SuccessionEvidence {
    const bool founderContained = false;
    const bool founderRemoved = false;
    const QSet<QString> successors;
};

SuccessionEvidence legacySuccessionEvidence(const QString& authority, const QList<JsonObject>& statements);

}  // namespace quorvane
