#pragma once
// Private authority links of personal-sharing workspaces: for each statement of a personal scope
// a second statement ("authority.link", same device and the same six header claims) commits to
// the statement's proof hash, chain position and the selector hashes of what it touches, so a
// participant from whom the statement is withheld can still follow the chain. A key rotation
// also gets one projection per resource and per grant: a "keys.rotate" statement cut down to
// that one item, named in the link by its proof hash. Stateless; any thread.

#include "security/crypto/statements.h"

#include <QList>
#include <QString>

namespace quorvane::crypto {

// The operations whose personal-scope statements carry a link.
bool isAuthorityLinkOperation(const QString& operation);

// True when `statement` needs a link: data.scopeId is "personal-" + an Identity ID, the
// operation is a link operation, data.authorityRevision is an integer and
// data.authorityPrevious is text or null.
bool needsAuthorityLink(const StatementClaims& statement);

// The sorted, distinct selector hashes of the resources ("resource") or grants ("grant") that a
// statement touches. Throws StateError when an id the operation names is missing or not text.
QList<QString> authoritySelectors(const QString& operation, const JsonObject& data, const QString& kind);

// The data that a rotation's projection for one resource or grant carries. `projection` is
// "resource" or "grant"; `id` the projected resource or grant id. Throws StateError when the
// rotation has no entry for it.
JsonObject expectedProjectionData(const JsonObject& rotationData, const QString& projection,
                                  const QString& id, const QString& originalProofHash);

struct AuthorityEvidence {
    QString link;
    QList<QString> projections;  // resources in first-occurrence order, then grants
};

// Checks a verified link payload against the workspace `scopeId` and, when given, the verified
// statement payload and its token: the link's shape, then the same six header claims, the
// commitment (proof hash, operation, chain position) and the selectors. This is the check every
// reader of a personal journal makes; the server makes it before it accepts a statement.
// Throws StateError with "SECURITY: Invalid private authorization link", "SECURITY: Private
// authority signer or action changed", "SECURITY: Private authority action changed" or
// "SECURITY: Private authority selectors changed".
void validateAuthorityLink(const JsonObject& link, const QString& scopeId, const JsonObject* statement = nullptr,
                           const QString& statementToken = {});

// Signs the link (and for "keys.rotate" the projections) of a statement already signed as
// `statementToken` from `statement`. Requires needsAuthorityLink(statement).
AuthorityEvidence signAuthorityEvidence(const SigningKey& deviceKey, const StatementClaims& statement,
                                        const QString& statementToken);

}  // namespace quorvane::crypto
