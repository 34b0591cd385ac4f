#pragma once
// The members of a grant record and of the statements behind it that the sharing code reads, and
// the two comparisons of rights lists. Plain constants and pure functions; any thread.

#include "base/strict_json.h"

#include <QString>

namespace quorvane::GrantField {

inline const QString kId = QStringLiteral("id");
inline const QString kScopeId = QStringLiteral("scopeId");
inline const QString kResourceId = QStringLiteral("resourceId");
inline const QString kSenderId = QStringLiteral("senderId");
inline const QString kRecipientId = QStringLiteral("recipientId");
inline const QString kRights = QStringLiteral("rights");
inline const QString kEpoch = QStringLiteral("epoch");
inline const QString kOffer = QStringLiteral("offer");
inline const QString kProof = QStringLiteral("proof");
inline const QString kState = QStringLiteral("state");
inline const QString kActive = QStringLiteral("active");
inline const QString kAcceptedEnvelope = QStringLiteral("acceptedEnvelope");
inline const QString kAcceptanceProof = QStringLiteral("acceptanceProof");
inline const QString kRotationProof = QStringLiteral("rotationProof");
inline const QString kExpiresAt = QStringLiteral("expiresAt");
inline const QString kTeamId = QStringLiteral("teamId");
inline const QString kTeamRevision = QStringLiteral("teamRevision");
inline const QString kAuthorizationUpgradeRequired = QStringLiteral("authorizationUpgradeRequired");

inline const QString kOp = QStringLiteral("op");
inline const QString kIss = QStringLiteral("iss");
inline const QString kData = QStringLiteral("data");
inline const QString kAuthorityRevision = QStringLiteral("authorityRevision");
inline const QString kGrantOffer = QStringLiteral("grant.offer");

// Both are lists of texts holding the same rights in any order (duplicates count).
bool sameRights(const JsonValue& left, const JsonValue& right);
// The list is exactly ["owner"].
bool ownerRights(const JsonValue& rights);

}  // namespace quorvane::GrantField
