#include "app/organization/rules/journal_index.h"

#include "app/organization/authority/authority_journal.h"
#include "app/organization/connection/organization_connections.h"

namespace quorvane {

namespace {

const QString kData = QStringLiteral("data");
const QString kId = QStringLiteral("id");
const QString kOp = QStringLiteral("op");
const QString kJti = QStringLiteral("jti");
const QString kResourceId = QStringLiteral("resourceId");
const QString kRecipientId = QStringLiteral("recipientId");
const QString kIdentityId = QStringLiteral("identityId");
const QString kRights = QStringLiteral("rights");
const QString kAuthorityRevision = QStringLiteral("authorityRevision");
const QString kKeysRotate = QStringLiteral("keys.rotate");

JsonObject mapOr(const JsonValue& value)
{
    return value.isObject() ? value.toObject() : JsonObject();
}

// The operations that can end a standing. Which of their statements do is decided where they
// are read, so this list only spares that reader every other statement.
bool exposes(const QString& operation)
{
    return operation == QLatin1String("organization.member-security") || operation == QLatin1String("membership.change")
        || operation == QLatin1String("organization.access-revoke") || operation == QLatin1String("organization.team.update")
        || operation == QLatin1String("organization.sharing-cancel");
}

std::shared_ptr<AcceptedStatementIndex> buildAccepted(const JsonValue& accepted)
{
    auto index = std::make_shared<AcceptedStatementIndex>();
    index->accepted = accepted;
    if (!accepted.isObject())
        return index;
    for (const auto& [token, claims] : accepted.toObject()) {
        const JsonValue data = claims[kData];
        const QString operation = claims[kOp].textOr();
        if (operation == kKeysRotate) {
            const JsonValue position = data[kAuthorityRevision];
            const JsonValue resources = data[QStringLiteral("resources")];
            if (position.isInteger() && resources.isList()) {
                const JsonValue jti = claims[kJti];
                for (const JsonValue& entry : resources.toList()) {
                    const JsonValue id = entry[kId];
                    if (!entry.isObject() || !id.isText())
                        continue;
                    std::vector<AcceptedStatementIndex::Rotation>& listed = index->rotations[id.toText()];
                    if (listed.empty() || listed.back().token != token)
                        listed.push_back({position.toInteger(), jti, token, {}});
                    listed.back().entries.push_back(entry.toObject());
                }
            }
        }
        if (operation == kKeysRotate && data[QStringLiteral("accessProtocol")] == JsonValue(2)) {
            for (const auto& [grantId, recipient] : mapOr(data[QStringLiteral("grantRecipients")]))
                index->holders.push_back(JsonObject{{kData, recipient}});
        } else if (operation == QLatin1String("organization.recovery-ownership") && data[kResourceId].isText()
                   && data[kIdentityId].isText()) {
            index->holders.push_back(JsonObject{
                {kData, JsonObject{{kId, QStringLiteral("recovery-owner-") + claims[kJti].textOr()},
                                   {kResourceId, data[kResourceId]},
                                   {kRecipientId, data[kIdentityId]},
                                   {kRights, JsonArray{JsonValue("owner")}}}}});
        }
        if (!data.isObject())
            index->exposures.push_back(JsonValue());
        else if (exposes(operation))
            index->exposures.push_back(claims);
    }
    return index;
}

std::shared_ptr<RotationCommitmentIndex> buildCommitments(const JsonValue& commitments)
{
    auto index = std::make_shared<RotationCommitmentIndex>();
    index->commitments = commitments;
    if (!commitments.isObject())
        return index;
    for (const auto& [hash, commitment] : commitments.toObject()) {
        if (!commitment.isObject() || commitment[QStringLiteral("operation")] != JsonValue(kKeysRotate))
            continue;
        const JsonValue claims = commitment[QStringLiteral("claims")];
        const JsonValue position = claims[kData][kAuthorityRevision];
        const JsonValue viewHashes = commitment[QStringLiteral("linkData")][QStringLiteral("resourceViewHashes")];
        if (!position.isInteger() || !viewHashes.isObject())
            continue;
        const JsonValue jti = claims[kJti];
        for (const auto& [selector, viewHash] : viewHashes.toObject())
            if (viewHash.isText())
                index->bySelector[selector].push_back({position.toInteger(), jti, viewHash.toText()});
    }
    return index;
}

}  // namespace

const std::vector<AcceptedStatementIndex::Rotation>& AcceptedStatementIndex::rotationsOf(const QString& resourceId) const
{
    static const std::vector<Rotation> none;
    const auto found = rotations.constFind(resourceId);
    return found == rotations.constEnd() ? none : *found;
}

const std::vector<RotationCommitmentIndex::Commitment>& RotationCommitmentIndex::of(const QString& selector) const
{
    static const std::vector<Commitment> none;
    const auto found = bySelector.constFind(selector);
    return found == bySelector.constEnd() ? none : *found;
}

std::shared_ptr<const AcceptedStatementIndex> JournalIndex::accepted(const OrganizationAccess& access)
{
    const JsonValue accepted = AuthorityJournal::journalOf(access)[QStringLiteral("accepted")];
    if (access.acceptedIndex && access.acceptedIndex->accepted == accepted)
        access.acceptedIndex->accepted = accepted;  // an equal copy: its storage answers at once next time
    else
        access.acceptedIndex = buildAccepted(accepted);
    return access.acceptedIndex;
}

std::shared_ptr<const RotationCommitmentIndex> JournalIndex::commitments(const OrganizationAccess& access)
{
    const JsonValue commitments = AuthorityJournal::journalOf(access)[QStringLiteral("commitments")];
    if (access.commitmentIndex && access.commitmentIndex->commitments == commitments)
        access.commitmentIndex->commitments = commitments;
    else
        access.commitmentIndex = buildCommitments(commitments);
    return access.commitmentIndex;
}

}  // namespace quorvane
