// The authority base, the security statement limit, authority standing and the grant-offer
// queries over journal commitments.
#include "app/organization/authority/organization_authority.h"

#include "app/organization/authority/authority_journal.h"
#include "app/organization/authority/journal_queries.h"
#include "app/organization/authority/security_policy.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/signed_actions.h"
#include "base/errors.h"

#include <algorithm>
#include <array>

namespace quorvane {

namespace {

const QString kGrant = QStringLiteral("grant");

// Statements that containment may need to post after everything else is exhausted: the server
// keeps a reserve for them that one oversized statement must not spend.
const std::array<QString, 15>& securityOperations()
{
    static const std::array<QString, 15> operations{
        QStringLiteral("organization.member-security"),   QStringLiteral("organization.device-security"),
        QStringLiteral("organization.access-revoke"),     QStringLiteral("organization.incident-update"),
        QStringLiteral("organization.custody-reassign"),  QStringLiteral("organization.recovery-ownership"),
        QStringLiteral("organization.security-policy"),   QStringLiteral("organization.approval.propose"),
        QStringLiteral("organization.approval.decide"),   QStringLiteral("organization.sharing-cancel"),
        QStringLiteral("keys.rotation-fence"),            QStringLiteral("grant.revoke"),
        QStringLiteral("membership.change"),              QStringLiteral("device.revoke"),
        QStringLiteral("session.logout"),
    };
    return operations;
}

}  // namespace

JsonObject OrganizationAuthority::authorityBase(const OrganizationAccess& access)
{
    const JsonValue journal = AuthorityJournal::journalOf(access);
    const JsonValue revision = journal[QStringLiteral("revision")];
    const JsonValue head = journal[QStringLiteral("head")];
    JsonObject base{
        {QStringLiteral("authorityRevision"), revision.isInteger() ? revision : JsonValue(0)},
        {QStringLiteral("authorityPrevious"), head},
    };
    if (!access.personal() && OrganizationSecurity::authorityProtocol3Server(access))
        base.insert(QStringLiteral("authorityProtocol"), 3);
    return base;
}

bool OrganizationAuthority::securityStatement(const QString& operation)
{
    const auto& operations = securityOperations();
    return std::find(operations.begin(), operations.end(), operation) != operations.end();
}

qint64 OrganizationAuthority::securityStatementLimit(const OrganizationAccess& access)
{
    const auto& document = access.authorization();
    if (!document)
        return kSecurityStatementCeiling;
    const JsonValue announced = document->value(QStringLiteral("maxSecurityStatementBytes"));
    if (!announced.isInteger() || announced.toInteger() < kSecurityStatementFloor)
        return kSecurityStatementCeiling;
    return std::min(announced.toInteger(), kSecurityStatementCeiling);
}

void OrganizationAuthority::requireSecurityStatementFits(const OrganizationAccess& access, const QString& operation,
                                                         const QString& token)
{
    if (!securityStatement(operation))
        return;
    const qint64 limit = securityStatementLimit(access);
    if (token.toUtf8().size() <= limit)
        return;
    throw StateError(QStringLiteral("SECURITY: A %1 statement must stay within %2 bytes so it cannot spend the "
                                    "containment reserve")
                         .arg(operation)
                         .arg(limit));
}

void OrganizationAuthority::requireAuthorityStanding(OrganizationConnections& connections,
                                                     const OrganizationAccess& access)
{
    if (access.personal())
        return;
    const JsonValue refused = AuthorityJournal::journalOf(access)[QStringLiteral("refusedMembers")];
    if (!refused.isList())
        return;
    const QString self = OrganizationSharing::identityId(connections, access);
    if (refused.toList().contains(JsonValue(self)))
        throw StateError(QStringLiteral(
            "This identity is not a member of the verified organization journal: its invitation was refused there, "
            "so nothing it signs for this organization would be accepted. Ask an owner to invite it again."));
}

QStringList OrganizationAuthority::grantOfferSelectors(const OrganizationAccess& access, const JsonValue& commitment)
{
    static const JsonValue offer = QStringLiteral("grant.offer");
    QStringList selectors;
    if (commitment[QStringLiteral("operation")] != offer)
        return selectors;
    const JsonValue id = commitment[QStringLiteral("claims")][QStringLiteral("data")][QStringLiteral("id")];
    if (id.isText())
        selectors.append(selectorHash(access.organizationId, kGrant, id.toText()));
    // An offer committed behind a private link whose action was withheld still names its grants
    // through the link's hashes.
    const JsonValue hashes = commitment[QStringLiteral("linkData")][QStringLiteral("grantHashes")];
    if (hashes.isList()) {
        for (const JsonValue& hash : hashes.toList()) {
            if (hash.isText())
                selectors.append(hash.toText());
        }
    }
    return selectors;
}

bool OrganizationAuthority::journaledLegacyGrantId(const OrganizationAccess& access, const QString& grantId,
                                                   const QSet<QString>& selectors)
{
    return selectors.contains(selectorHash(access.organizationId, kGrant, grantId))
        || grantId.startsWith(QLatin1String("initial-"));
}

bool OrganizationAuthority::journaledGrantOfferAfter(const OrganizationAccess& access, const QString& grantId,
                                                     qint64 revision)
{
    const QString selector = selectorHash(access.organizationId, kGrant, grantId);
    const JsonValue commitments = AuthorityJournal::journalOf(access)[QStringLiteral("commitments")];
    if (!commitments.isObject())
        return false;
    for (const auto& [hash, commitment] : commitments.toObject()) {
        if (!commitment.isObject())
            continue;
        const JsonValue linkData = commitment[QStringLiteral("linkData")];
        const JsonValue linked = linkData[QStringLiteral("authorityRevision")];
        const JsonValue position = !linked.isNull()
            ? linked
            : commitment[QStringLiteral("claims")][QStringLiteral("data")][QStringLiteral("authorityRevision")];
        if (!position.isInteger() || position.toInteger() <= revision)
            continue;
        if (grantOfferSelectors(access, commitment).contains(selector))
            return true;
    }
    return false;
}

}  // namespace quorvane
