#include "app/organization/authority_base.h"

#include "app/organization/authority_journal.h"
#include "app/organization/organization_connections.h"
#include "app/organization/security_policy.h"
#include "base/errors.h"

namespace quorvane {

namespace {

constexpr qint64 kMaxSecurityStatementBytes = 65'536;
constexpr qint64 kMinSecurityStatementLimit = 1'024;

}  // namespace

JsonObject OrganizationAuthority::authorityBase(const OrganizationAccess& access)
{
    const JsonValue journal = AuthorityJournal::journalOf(access);
    const JsonValue revision = journal[QStringLiteral("revision")];
    JsonObject base{{QStringLiteral("authorityRevision"), revision.isInteger() ? revision : JsonValue(0)},
                    {QStringLiteral("authorityPrevious"), journal[QStringLiteral("head")]}};
    if (!access.personal() && OrganizationSecurity::authorityProtocol3Server(access))
        base.insert(QStringLiteral("authorityProtocol"), 3);
    return base;
}

void OrganizationAuthority::requireSecurityStatementFits(const OrganizationAccess& access, const QString& operation,
                                                         const QString& token)
{
    static const QStringList kReserved{
        QStringLiteral("organization.member-security"),   QStringLiteral("organization.device-security"),
        QStringLiteral("organization.access-revoke"),     QStringLiteral("organization.incident-update"),
        QStringLiteral("organization.custody-reassign"),  QStringLiteral("organization.recovery-ownership"),
        QStringLiteral("organization.security-policy"),   QStringLiteral("organization.approval.propose"),
        QStringLiteral("organization.approval.decide"),   QStringLiteral("organization.sharing-cancel"),
        QStringLiteral("keys.rotation-fence"),            QStringLiteral("grant.revoke"),
        QStringLiteral("membership.change"),              QStringLiteral("device.revoke"),
        QStringLiteral("session.logout"),
    };
    if (!kReserved.contains(operation))
        return;
    qint64 limit = kMaxSecurityStatementBytes;
    const JsonValue advertised = access.authorization()
        ? access.authorization()->value(QStringLiteral("maxSecurityStatementBytes"))
        : JsonValue();
    if (advertised.isInteger() && advertised.toInteger() >= kMinSecurityStatementLimit)
        limit = std::min(advertised.toInteger(), kMaxSecurityStatementBytes);
    if (token.toUtf8().size() > limit)
        throw StateError(QStringLiteral("SECURITY: A %1 statement must stay within %2 bytes so it cannot spend the "
                                        "containment reserve")
                             .arg(operation)
                             .arg(limit));
}

}  // namespace quorvane
