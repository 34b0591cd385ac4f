// Organization management, verified views: teams, security policy and approvals as this
// device's verified authority journal has them. The server's copies are only compared: a team or
// policy disagreement travels beside the verified value as a sentence, an approval disagreement
// fails the whole view, because a decision signed over a server's approval row would bind a
// target the journal never proposed. Pure functions, and methods that read only memory.

#include "app/organization/management/organization_management_api.h"

#include "app/organization/authority/authority_journal.h"
#include "app/organization/authority/governance_approvals.h"
#include "app/organization/connection/organization_connections.h"
#include "base/errors.h"

#include <QSet>

namespace quorvane {

namespace {

const QString kId = QStringLiteral("id");
const QString kName = QStringLiteral("name");
const QString kMemberIds = QStringLiteral("memberIds");
const QString kRevision = QStringLiteral("revision");
const QString kDeleted = QStringLiteral("deleted");
const QString kServerRevision = QStringLiteral("serverRevision");
const QString kServerConflict = QStringLiteral("serverConflict");
const QString kRepairable = QStringLiteral("repairableConflict");
const QString kRetirementRevision = QStringLiteral("retirementRevision");
const QString kState = QStringLiteral("state");
const QString kTargetHash = QStringLiteral("targetHash");
const QString kOperation = QStringLiteral("operation");
const QString kTargetData = QStringLiteral("targetData");
const QString kProposerId = QStringLiteral("proposerId");

// A null value in the journal or in the server's copy is read as `fallback`, so both sides must
// use this one table to be comparable.
struct PolicyField {
    const char* key;
    JsonValue fallback;
};

// The order of this list matters: when several settings differ from the server's copy, the
// conflict sentence names the first one listed here.
const std::vector<PolicyField>& policyFields()
{
    static const std::vector<PolicyField> fields{
        {"twoPersonApproval", false},     {"requireTemporaryAccess", false}, {"maxTemporaryAccessHours", 168},
        {"accessReviewDays", 90},         {"minimumRecoveryCustodians", 0},
    };
    return fields;
}

// How a value is named in a conflict sentence.
QString shownValue(const JsonValue& value)
{
    return value.isText() ? value.toText() : jsonEncode(value);
}

// Gives row lookups a text key even when the id is not text: a numeric id 7 is looked up as "7".
QString idText(const JsonValue& id)
{
    return id.isText() ? id.toText() : jsonEncode(id);
}

// Accepts zero, because a team whose revision is still 0 can be retired too; text, null and
// negative numbers fail.
bool nonNegativeWhole(const JsonValue& value)
{
    return value.isInteger() && value.toInteger() >= 0;
}

bool listedIn(const JsonArray& list, const QString& text)
{
    return list.contains(JsonValue(text));
}

// Turns a member list into a set, so order and duplicates do not count as a disagreement. Anything
// that is not a list gives the empty set, which makes a null member list equal to an empty one.
QSet<QString> textSet(const JsonValue& list)
{
    QSet<QString> texts;
    if (list.isList())
        for (const JsonValue& element : list.toList())
            texts.insert(shownValue(element));
    return texts;
}

// A workspace without a journal object yields an empty map, so callers fall through to policy
// defaults or to their own "not in the journal" error.
JsonObject journalOf(const OrganizationAccess& access)
{
    const JsonValue journal = AuthorityJournal::journalOf(access);
    return journal.isObject() ? journal.toObject() : JsonObject();
}

JsonObject mapOf(const JsonValue& value)
{
    return value.isObject() ? value.toObject() : JsonObject();
}

JsonArray listOf(const JsonValue& value)
{
    return value.isList() ? value.toList() : JsonArray();
}

}  // namespace

// Every value in the result except "serverConflict" comes from the journal or the defaults. The
// server's copy is checked in two steps, revision first and settings only when the revisions
// agree, so at most one conflict sentence is set.
JsonObject verifiedManagementPolicy(const std::optional<JsonObject>& journalPolicy,
                                    const std::optional<JsonObject>& serverPolicy)
{
    const JsonObject journal = journalPolicy.value_or(JsonObject());
    JsonObject verified;
    for (const PolicyField& field : policyFields()) {
        const JsonValue value = journal.value(QString::fromLatin1(field.key));
        verified.insert(QString::fromLatin1(field.key), value.isNull() ? field.fallback : value);
    }
    const JsonValue revision = journal.value(kRevision);
    // A journal revision that is not an integer counts as 0, the same number a server copy without
    // a revision gets below.
    verified.insert(kRevision, revision.isInteger() ? revision.toInteger() : 0);
    const JsonValue protocol = journal.value(QStringLiteral("authorityProtocol"));
    if (protocol.isInteger())
        verified.insert(QStringLiteral("authorityProtocol"), protocol);
    // Callers that only need the journal's view pass no server copy and get no comparison at all.
    if (!serverPolicy)
        return verified;

    // A missing or null server revision becomes 0. With no journal policy and a server policy
    // lacking a revision, both are 0 and the settings are still compared against the defaults.
    const JsonValue* served = serverPolicy->find(kRevision);
    const JsonValue serverRevision = served && !served->isNull() ? *served : JsonValue(0);
    if (serverRevision != verified.value(kRevision)) {
        verified.insert(kServerConflict, QStringLiteral("The server reports security policy revision %1; the verified "
                                                        "organization journal has revision %2.")
                                             .arg(shownValue(serverRevision), shownValue(verified.value(kRevision))));
        // Settings are not compared across different revisions, since a difference there would
        // only repeat that one side is ahead.
        return verified;
    }
    for (const PolicyField& field : policyFields()) {
        const QString key = QString::fromLatin1(field.key);
        const JsonValue* value = serverPolicy->find(key);
        // The default fills the server's gaps as well. If the server omits accessReviewDays it
        // counts as 90: a journal value of 90 agrees, a journal value of 30 is a conflict.
        const JsonValue server = value && !value->isNull() ? *value : field.fallback;
        if (server != verified.value(key)) {
            verified.insert(kServerConflict, QStringLiteral("The server reports a security policy (%1) that the verified "
                                                            "organization journal never accepted.")
                                                 .arg(key));
            // Stops at the first difference, so a later one cannot overwrite the sentence.
            break;
        }
    }
    return verified;
}

// Works in two passes over one pool of server rows. The journal pass takes each matching row out
// of the pool after comparing it, and the second pass reports what is left as teams the journal
// does not hold.
QList<JsonObject> verifiedManagementTeams(const JsonObject& journalTeams, const QList<JsonObject>& serverTeams,
                                          const JsonArray& ignoredTeams)
{
    // The server's rows by id, in the order each id first appears; a later row replaces an earlier.
    QStringList serverOrder;
    QHash<QString, JsonObject> serverRows;
    for (const JsonObject& row : serverTeams) {
        const QString id = idText(row.value(kId));
        if (!serverRows.contains(id))
            serverOrder.append(id);
        serverRows.insert(id, row);
    }

    QList<JsonObject> rows;
    for (const auto& [id, entry] : journalTeams) {
        const JsonObject team = mapOf(entry);
        // Only a literal true marks a team as deleted; null or any other value leaves it live.
        const bool deleted = team.value(kDeleted) == JsonValue(true);
        JsonArray memberIds;
        // A deleted team shows no members, whatever its journal entry still lists.
        if (!deleted)
            for (const JsonValue& member : listOf(team.value(kMemberIds)))
                memberIds.append(shownValue(member));
        const JsonValue journalRevision = team.value(kRevision);
        const qint64 revision = journalRevision.isInteger() ? journalRevision.toInteger() : 0;
        JsonObject row{{kId, id},
                       {kName, team.value(kName)},
                       {kMemberIds, memberIds},
                       {QStringLiteral("memberSince"), mapOf(team.value(QStringLiteral("memberSince")))},
                       {kRevision, revision},
                       {kDeleted, deleted}};

        const auto server = serverRows.constFind(id);
        // Keeps two cases apart that matter for retirement below: no value means the server lists
        // no such team, while a held null means it lists the team without a revision.
        std::optional<JsonValue> serverRevision;
        if (server != serverRows.cend()) {
            const JsonObject serverRow = *server;
            serverRevision = serverRow.value(kRevision);
            if (!serverRevision->isNull())
                row.insert(kServerRevision, *serverRevision);
            // For the comparison a null revision counts as 0, but the row gets no "serverRevision"
            // in that case.
            const JsonValue comparedRevision = serverRevision->isNull() ? JsonValue(0) : *serverRevision;
            const bool serverDeleted = serverRow.value(kDeleted) == JsonValue(true);
            // Holds the sentence and whether the conflict is repairable. The first matching test
            // wins, and the order carries meaning: only a membership or name difference at equal
            // revision and equal deletion state is repairable. With journal revision 4 and server
            // revision 5, a differing name is not mentioned and the conflict is not repairable.
            // Membership is skipped for deleted teams, and names are compared without surrounding
            // spaces.
            std::optional<std::pair<QString, bool>> conflict;
            if (comparedRevision != JsonValue(revision))
                conflict = {QStringLiteral("The server reports team revision %1; the verified organization journal has "
                                           "revision %2.")
                                .arg(shownValue(comparedRevision))
                                .arg(revision),
                            false};
            else if (serverDeleted != deleted)
                conflict = {QStringLiteral("The server disagrees with the verified organization journal about whether "
                                           "this team is deleted."),
                            false};
            else if (!deleted && textSet(serverRow.value(kMemberIds)) != textSet(memberIds))
                conflict = {QStringLiteral("The server reports a team membership that the verified organization journal "
                                           "never accepted."),
                            true};
            else if (serverRow.value(kName).textOr().trimmed() != team.value(kName).textOr().trimmed())
                conflict = {QStringLiteral("The server reports a team name that the verified organization journal never "
                                           "accepted."),
                            true};
            if (conflict) {
                row.insert(kServerConflict, conflict->first);
                row.insert(kRepairable, conflict->second);
            }
            // Takes the matched row out of the pool so the second pass does not list the team
            // again. This invalidates `server`, which must not be used after this point.
            serverRows.remove(id);
        }
        if (listedIn(ignoredTeams, id)) {
            // The server's revision takes precedence because it becomes the base revision of the
            // retirement statement. With journal revision 2 and server revision 5 the result is 5;
            // with no server row it is 2. A server row with a null revision gives no retirement
            // revision, and teamRetirement then refuses the row.
            const JsonValue retirement = serverRevision ? *serverRevision : JsonValue(revision);
            if (nonNegativeWhole(retirement))
                row.insert(kRetirementRevision, retirement);
        }
        rows.append(row);
    }

    // Walks the ids in the server's order; ids already matched to a journal team are no longer in
    // the pool and are skipped.
    for (const QString& id : serverOrder) {
        const auto server = serverRows.constFind(id);
        if (server == serverRows.cend())
            continue;
        const JsonValue serverRevision = server->value(kRevision);
        // Only the name, deletion flag and revision are taken from the server. Its member list is
        // dropped and the verified revision is 0, so an unverified team cannot bring members into
        // the view.
        JsonObject row{{kId, id},
                       {kName, server->value(kName)},
                       {kMemberIds, JsonArray()},
                       {QStringLiteral("memberSince"), JsonObject()},
                       {kRevision, 0},
                       {kDeleted, server->value(kDeleted) == JsonValue(true)}};
        if (!serverRevision.isNull())
            row.insert(kServerRevision, serverRevision);
        // Without a usable server revision there is nothing to base a retirement on, so even an
        // ignored team falls to the general sentence.
        if (listedIn(ignoredTeams, id) && nonNegativeWhole(serverRevision)) {
            row.insert(kRetirementRevision, serverRevision);
            row.insert(kServerConflict, QStringLiteral("This team was created by a member whose own history the verified "
                                                       "organization journal ignores, so it has no membership here. "
                                                       "Deleting it is the only change every device will accept."));
        } else {
            row.insert(kServerConflict,
                       QStringLiteral("The server reports a team that is not in the verified organization journal."));
        }
        row.insert(kRepairable, false);
        rows.append(row);
    }
    return rows;
}

// The first pass builds every row from the journal alone; the second only checks the server's rows
// against them and copies nothing over. A proposal the server does not list is not a disagreement.
QList<JsonObject> verifiedManagementApprovals(const JsonObject& journalProposals,
                                              const QList<JsonObject>& serverApprovals,
                                              const ManagementTargetHash& targetHash)
{
    QList<JsonObject> rows;
    QHash<QString, qsizetype> byId;
    for (const auto& [id, entry] : journalProposals) {
        JsonObject row = mapOf(entry);
        const bool invalid = row.value(QStringLiteral("invalid")) == JsonValue(true);
        const bool consumed = row.value(QStringLiteral("consumed")) == JsonValue(true);
        // A consumed proposal is at revision 3 whatever its entry says. The state tests below run
        // in order of precedence: invalid, consumed, pending at revision 1, then approved or
        // rejected. An entry at revision 2 with approved true reads "approved", and once consumed
        // it reads "consumed" at revision 3.
        const JsonValue revision = consumed ? JsonValue(3) : row.value(kRevision);
        QString state;
        if (invalid)
            state = QStringLiteral("invalid");
        else if (consumed)
            state = QStringLiteral("consumed");
        else if (revision == JsonValue(1))
            state = QStringLiteral("pending");
        else if (row.value(QStringLiteral("approved")) == JsonValue(true))
            state = QStringLiteral("approved");
        else
            state = QStringLiteral("rejected");
        row.insert(kId, id);
        row.insert(kProposerId, row.value(QStringLiteral("proposer")));
        // The hash is computed from the journal's own operation and target data. An invalid
        // proposal gets null, so it offers no target for a decision to bind.
        row.insert(kTargetHash, invalid ? JsonValue()
                                        : JsonValue(targetHash(row.value(kOperation).textOr(),
                                                               mapOf(row.value(kTargetData)))));
        row.insert(kRevision, revision);
        row.insert(kState, state);
        // Stores the index the row is about to take, so this must come before the append.
        byId.insert(id, rows.size());
        rows.append(row);
    }

    // Throws every time, which is why the code after a call to it may rely on the failed condition
    // being met, such as dereferencing `found`.
    const auto disagree = [] {
        throw StateError(QStringLiteral("SECURITY: Server approval details disagree with the verified organization journal."));
    };
    for (const JsonObject& server : serverApprovals) {
        const auto found = byId.constFind(idText(server.value(kId)));
        if (found == byId.cend())
            disagree();
        const JsonObject& verified = rows.at(*found);
        // An invalid proposal has no target hash to compare with, so the server's row for it is
        // passed over.
        if (verified.value(kState) == JsonValue("invalid"))
            continue;
        const JsonValue operation = server.value(kOperation);
        const JsonValue target = server.value(kTargetData);
        // The server's target is hashed afresh from its data. The object test must come before the
        // conversion, and one mismatch in any of the three tests fails the view.
        if (operation != verified.value(kOperation) || !target.isObject()
            || JsonValue(targetHash(operation.textOr(), target.toObject())) != verified.value(kTargetHash))
            disagree();
        // Pairs each server key with the key in the verified row. "proposerId" and "createdBy" are
        // both held against the journal's proposer. A key the server leaves out is not checked,
        // but one present with null is.
        const std::pair<const char*, const char*> counterparts[] = {
            {"revision", "revision"}, {"state", "state"},         {"approverId", "approver"},
            {"proposerId", "proposerId"}, {"createdBy", "proposerId"},
        };
        for (const auto& [serverKey, verifiedKey] : counterparts) {
            if (server.contains(QString::fromLatin1(serverKey))
                && server.value(QString::fromLatin1(serverKey)) != verified.value(QString::fromLatin1(verifiedKey)))
                disagree();
        }
        const QString expiresAt = QStringLiteral("expiresAt");
        // Expiry is compared as a point in time because it may be written as seconds or as ISO
        // text: 0 and "1970-01-01T00:00:00Z" agree.
        if (server.contains(expiresAt)
            && managementInstant(server.value(expiresAt)) != managementInstant(verified.value(expiresAt)))
            disagree();
    }
    return rows;
}

// Passes no server copy, so the result never carries "serverConflict"; without a journal policy it
// is the defaults at revision 0.
JsonObject OrganizationManagementApi::verifiedPolicy() const
{
    const JsonValue policy = journalOf(m_access).value(QStringLiteral("securityPolicy"));
    return verifiedManagementPolicy(policy.isObject() ? std::optional<JsonObject>(policy.toObject()) : std::nullopt,
                                    std::nullopt);
}

JsonObject OrganizationManagementApi::verifiedTeam(const QString& teamId) const
{
    const JsonObject journal = journalOf(m_access);
    const JsonValue team = journal.value(QStringLiteral("teams"))[teamId];
    if (!team.isObject())
        throw StateError(QStringLiteral("SECURITY: This team is not in the verified organization journal. Refresh the "
                                        "organization; no statement was signed."));
    // One journal team and no server rows give exactly one row, so constFirst has an element. For
    // an ignored team the retirement revision is then the journal's own revision.
    return verifiedManagementTeams(JsonObject{{teamId, team}}, {}, listOf(journal.value(QStringLiteral("ignoredTeams"))))
        .constFirst();
}

// Checks the team against the ignored list in the current journal instead of relying on the row,
// which may come from an earlier view. A row with retirement revision 5 yields a deleted,
// memberless team with base revision 5.
JsonObject OrganizationManagementApi::teamRetirement(const JsonObject& row) const
{
    const QString id = idText(row.value(kId));
    const JsonValue retirement = row.value(kRetirementRevision);
    if (!listedIn(listOf(journalOf(m_access).value(QStringLiteral("ignoredTeams"))), id) || !nonNegativeWhole(retirement))
        throw StateError(QStringLiteral("SECURITY: This team is not one the verified organization journal ignores. "
                                        "Refresh the organization; no statement was signed."));
    // A retirement names the team by its id: the name a member the journal ignores chose is
    // not signed again.
    return JsonObject{{kId, id}, {kName, id}, {kMemberIds, JsonArray()}, {QStringLiteral("baseRevision"), retirement},
                      {kDeleted, true}};
}

// With no server rows passed, the disagreement error cannot arise here; the row and its target
// hash come from the journal alone.
JsonObject OrganizationManagementApi::verifiedApproval(const QString& proposalId) const
{
    const JsonValue proposal = journalOf(m_access).value(QStringLiteral("proposals"))[proposalId];
    if (!proposal.isNull()) {
        const QList<JsonObject> rows = verifiedManagementApprovals(JsonObject{{proposalId, proposal}}, {},
                                                                   &OrganizationSecurity::proposalTargetHash);
        return rows.constFirst();
    }
    throw StateError(QStringLiteral("This approval is not in the verified organization journal. Refresh the organization."));
}

}  // namespace quorvane
