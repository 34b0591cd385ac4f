#include "app/organization/rules/recovery_custody.h"

#include "app/organization/authority/authority_journal.h"
#include "app/organization/authority/organization_authority.h"
#include "app/organization/authority/organization_trust.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/rules/journal_index.h"
#include "app/organization/rules/resource_creations.h"

namespace quorvane {

namespace {

const QString kData = QStringLiteral("data");
const QString kEpoch = QStringLiteral("epoch");
const QString kAuthorityRevision = QStringLiteral("authorityRevision");

using OrganizationTrust::trustValue;

// One custody entry of a resource, in stored order.
struct CustodyEntry {
    QString key;
    JsonValue custodian;
    qint64 position = 0;
    std::optional<qint64> epoch;  // the key's text before the first colon, when it is decimal
    bool reassignment = false;    // the key has a colon
};

std::optional<qint64> decimal(QStringView text)
{
    if (text.isEmpty())
        return std::nullopt;
    qsizetype start = text.front() == u'-' ? 1 : 0;
    if (start == text.size())
        return std::nullopt;
    for (qsizetype i = start; i < text.size(); ++i) {
        if (text[i] < u'0' || text[i] > u'9')
            return std::nullopt;
    }
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

std::vector<CustodyEntry> custodyEntries(const OrganizationAccess& access, const QString& resourceId)
{
    std::vector<CustodyEntry> entries;
    const JsonValue epochs = trustValue(access, QStringLiteral("custodyEpochs"))[resourceId];
    if (!epochs.isObject())
        return entries;
    const JsonValue positions = trustValue(access, QStringLiteral("custodyPositions"))[resourceId];
    for (const auto& [key, custodian] : epochs.toObject()) {
        CustodyEntry entry;
        entry.key = key;
        entry.custodian = custodian;
        entry.position = positions[key].integerOr(0);
        const qsizetype colon = key.indexOf(QLatin1Char(':'));
        entry.reassignment = colon >= 0;
        entry.epoch = decimal(colon >= 0 ? QStringView(key).left(colon) : QStringView(key));
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::optional<QString> identityOf(const JsonValue& custodian)
{
    return custodian.isText() ? std::optional<QString>(custodian.toText()) : std::nullopt;
}

// The revision on which the resource's key epoch `epoch` was introduced: by its creation, or the
// earliest accepted key rotation that lists the resource at that epoch.
std::optional<qint64> introductionRevision(const OrganizationAccess& access, const QString& resourceId, qint64 epoch)
{
    std::optional<qint64> revision;
    const JsonValue creation = access.creations.value(resourceId)[kData];
    if (creation[kEpoch] == JsonValue(epoch) && creation[kAuthorityRevision].isInteger())
        revision = creation[kAuthorityRevision].toInteger();
    const std::shared_ptr<const AcceptedStatementIndex> accepted = JournalIndex::accepted(access);
    for (const AcceptedStatementIndex::Rotation& rotation : accepted->rotationsOf(resourceId)) {
        for (const JsonObject& rotated : rotation.entries) {
            if (rotated.value(kEpoch) == JsonValue(epoch)) {
                if (!revision || rotation.position < *revision)
                    revision = rotation.position;
                break;
            }
        }
    }
    return revision;
}

JsonValue snapshotAt(const OrganizationAccess& access, const JsonValue& revision)
{
    if (!revision.isInteger())
        return {};
    const JsonValue snapshot =
        AuthorityJournal::journalOf(access)[QStringLiteral("snapshots")][QString::number(revision.toInteger())];
    return snapshot.isObject() ? snapshot : JsonValue();
}

bool suspendedIn(const JsonValue& snapshot, const QString& identityId)
{
    const JsonValue suspended = snapshot[QStringLiteral("suspended")];
    return suspended.isList() && suspended.toList().contains(JsonValue(identityId));
}

}  // namespace

std::optional<QString> OrganizationSecurity::custodianAtEpoch(const OrganizationAccess& access,
                                                              const QString& resourceId, qint64 epoch)
{
    const std::optional<qint64> introduced = introductionRevision(access, resourceId, epoch);
    const CustodyEntry* choice = nullptr;
    qint64 bestPosition = -1;
    qint64 bestEpoch = -1;
    const std::vector<CustodyEntry> entries = custodyEntries(access, resourceId);
    for (const CustodyEntry& entry : entries) {
        const bool applies = entry.reassignment ? introduced && entry.position <= *introduced
                                                : entry.epoch && *entry.epoch <= epoch;
        if (!applies)
            continue;
        const qint64 entryEpoch = entry.epoch.value_or(0);
        if (entry.position > bestPosition || (entry.position == bestPosition && entryEpoch > bestEpoch)) {
            choice = &entry;
            bestPosition = entry.position;
            bestEpoch = entryEpoch;
        }
    }
    if (choice)
        return identityOf(choice->custodian);
    return OrganizationTrust::originalCustodian(access, resourceId);
}

std::optional<QString> OrganizationSecurity::currentCustodianAt(const OrganizationAccess& access,
                                                                const QString& resourceId, qint64 position)
{
    const CustodyEntry* choice = nullptr;
    qint64 bestPosition = -1;
    const std::vector<CustodyEntry> entries = custodyEntries(access, resourceId);
    for (const CustodyEntry& entry : entries) {
        if (entry.position > position || entry.position <= bestPosition)
            continue;
        choice = &entry;
        bestPosition = entry.position;
    }
    if (choice)
        return identityOf(choice->custodian);
    return OrganizationTrust::originalCustodian(access, resourceId);
}

std::optional<QString> OrganizationSecurity::currentCustodian(const OrganizationAccess& access,
                                                              const QString& resourceId)
{
    return currentCustodianAt(access, resourceId, std::numeric_limits<qint64>::max());
}

bool OrganizationSecurity::authorityActorActiveAt(const OrganizationAccess& access, const JsonObject& claims)
{
    const JsonValue data = claims.value(kData);
    const JsonValue snapshot = snapshotAt(access, data[kAuthorityRevision]);
    if (!snapshot.isObject() || snapshot[QStringLiteral("head")] != data[QStringLiteral("authorityPrevious")])
        return false;
    const JsonValue signer = claims.value(QStringLiteral("iss"));
    if (!signer.isText() || suspendedIn(snapshot, signer.toText()))
        return false;
    const QString role = snapshot[QStringLiteral("roles")][signer.toText()].textOr();
    return role == QLatin1String("owner") || role == QLatin1String("admin") || role == QLatin1String("member");
}

bool OrganizationSecurity::recoveryTransferNeededAt(const OrganizationAccess& access, const JsonObject& claims,
                                                    const JsonObject& resource)
{
    const JsonValue revision = claims.value(kData)[kAuthorityRevision];
    const JsonValue resourceId = resource.value(QStringLiteral("id"));
    if (!revision.isInteger() || !resourceId.isText())
        return false;
    const std::optional<QString> custodian = currentCustodianAt(access, resourceId.toText(), revision.toInteger());
    const JsonValue snapshot = snapshotAt(access, revision);
    if (!custodian || !snapshot.isObject())
        return false;
    return snapshot[QStringLiteral("roles")][*custodian] == JsonValue("removed") || suspendedIn(snapshot, *custodian);
}

bool OrganizationSecurity::recoveryTransferNeeded(const OrganizationAccess& access, const JsonObject& resource)
{
    const JsonObject present{{kData, OrganizationAuthority::authorityBase(access)}};
    return recoveryTransferNeededAt(access, present, resource);
}

}  // namespace quorvane
