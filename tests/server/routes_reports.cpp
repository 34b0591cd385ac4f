// Organization management reports: the administration report's member, device, session, recovery
// and capability fields, and the paged audit, incident, access and governance reports. A first
// page freezes the report under a new snapshot (kept with the authorization documents'
// snapshots); a continuation must name a snapshot that is still kept and was taken since the
// report last changed, else 409 "<report>_snapshot_changed", so a reader starts again.

#include "tests/server/server_core.h"
#include "tests/server/server_crypto.h"
#include "tests/server/test_server.h"

#include <set>

namespace zrtest {

namespace {

// The cap pagedReport puts on the limit parameter. A larger request is shortened and not refused,
// so limit=500 still answers, with at most 200 rows.
constexpr qint64 kMaxReportPage = 200;
// The order here is the order in which frozenReport lays the collections out in one flat list, so
// it decides which collection an offset falls in. pagedReport also uses it to put every collection
// on every governance page.
const QStringList kGovernanceCollections{QStringLiteral("teams"), QStringLiteral("templates"),
                                         QStringLiteral("reviews"), QStringLiteral("approvals")};
// frozenReport stores the report version under this key in the repeated head, and pagedReport
// compares it with the current one. The page itself does not carry it.
const QString kVersion = QStringLiteral("reportVersion");

// The refusal code of a snapshot the reader must drop, by the report's path name.
const char* snapshotChanged(const QString& report)
{
    if (report == QLatin1String("audit"))
        return "audit_snapshot_changed";
    if (report == QLatin1String("incidents"))
        return "incident_snapshot_changed";
    if (report == QLatin1String("access"))
        return "access_snapshot_changed";
    // Every name not matched above ends here, so a new report needs its own branch or its readers
    // get the governance code.
    return "governance_snapshot_changed";
}

// Reads a query parameter that must be zero or more. A missing or empty one gives the fallback,
// which is returned as it is, without the range check.
qint64 whole(const Exchange& exchange, const char* name, qint64 fallback)
{
    if (!exchange.hasParam(name) || exchange.param(name).isEmpty())
        return fallback;
    bool numeric = false;
    const qint64 value = exchange.param(name).toLongLong(&numeric);
    // The conversion fails for text and for numbers beyond 64 bits, so both are refused here. A
    // value such as -1 converts well and is caught by the second test.
    if (!numeric || value < 0)
        refuse(400, "invalid_request", QStringLiteral("%1 must be a whole number").arg(QString::fromLatin1(name)));
    return value;
}

// Turns one proposal into the row that the governance report lists under "approvals". The approver
// is an explicit null while nobody is recorded, so the field is present in every row.
JsonObject proposalRow(const QString& id, const ProposalRow& proposal)
{
    // The revision is derived from the state and not read from the proposal: pending gives 1,
    // consumed gives 3, and any other state gives 2.
    const qint64 revision = proposal.state == QLatin1String("pending") ? 1
        : proposal.state == QLatin1String("consumed")                  ? 3
                                                                       : 2;
    return JsonObject{{QStringLiteral("id"), id},
                      {QStringLiteral("operation"), proposal.operation},
                      {QStringLiteral("targetData"), proposal.targetData},
                      {QStringLiteral("revision"), revision},
                      {QStringLiteral("state"), proposal.state},
                      {QStringLiteral("proposerId"), proposal.proposer},
                      {QStringLiteral("approverId"), proposal.approver.isEmpty() ? JsonValue() : JsonValue(proposal.approver)},
                      {QStringLiteral("expiresAt"), proposal.expiresAt}};
}

}  // namespace

// Builds the fields from the live state on each call and freezes nothing. The method is const and
// looks the scope up with find, so an organization without rows gives empty lists and gains no
// entry by being read.
JsonObject ServerCore::administrationDetails(const QString& scope) const
{
    JsonArray members;
    // Collected for the device filter below. Removed and suspended members are in it too, because
    // the loop skips nobody.
    std::set<QString> memberIds;
    const auto rows = state.members.find(scope);
    if (rows != state.members.end()) {
        for (const auto& [identityId, row] : rows->second) {
            memberIds.insert(identityId);
            members.append(JsonObject{{QStringLiteral("identityId"), identityId},
                                      {QStringLiteral("role"), row.role},
                                      {QStringLiteral("serverSuspended"), row.suspended},
                                      {QStringLiteral("lastServerActivity"), JsonValue()}});
        }
    }
    JsonArray devices;
    for (const auto& [identityId, account] : state.accounts) {
        for (const DeviceRow& device : account.devices) {
            // A device is listed when it is bound to this organization, or when it is bound to
            // none and its account is among the members. A member's device bound to another
            // organization is left out.
            if (device.organizationId != scope && !(device.organizationId.isEmpty() && memberIds.count(identityId)))
                continue;
            devices.append(JsonObject{{QStringLiteral("id"), device.id},
                                      {QStringLiteral("deviceId"), device.id},
                                      {QStringLiteral("identityId"), identityId},
                                      {QStringLiteral("blocked"), device.blocked},
                                      {QStringLiteral("revoked"), false}});
        }
    }
    JsonArray sessions;
    for (const auto& [token, session] : state.organizationSessions) {
        // Only revocation hides a session. Expiry is not tested here; the row carries expiresAt
        // for the reader to judge.
        if (session.organizationId != scope || session.revoked)
            continue;
        // The token itself is a credential: the report names the session by a digest of it.
        sessions.append(JsonObject{{QStringLiteral("id"), crypto::proofHash(token).left(16)},
                                   {QStringLiteral("deviceId"), session.deviceId},
                                   {QStringLiteral("identityId"), session.identityId},
                                   {QStringLiteral("expiresAt"), session.expiresAt}});
    }
    JsonArray recoveryHealth;
    const auto resources = state.administrationResources.find(scope);
    const auto takeovers = state.recoveryTakeovers.find(scope);
    if (resources != state.administrationResources.end()) {
        for (const JsonValue& resource : resources->second) {
            const QString id = resource[QStringLiteral("id")].textOr();
            // Says only that a custodian is named. It drives "ready" and the no_custodian error
            // below, so an item can be ready while its custodian is suspended; that shows in
            // custodianAvailable.
            const bool custodian = resource[QStringLiteral("custodianId")].isText();
            // The item's key version and revision as committed here, else as the report was seeded.
            JsonValue epoch = resource[QStringLiteral("epoch")];
            JsonValue revision = resource[QStringLiteral("revision")];
            // The latest() > 0 test also keeps back() from being called on an empty list of
            // revisions. Epoch and revision are replaced together, so the pair describes one and
            // the same commit.
            if (const auto stored = state.resources.find(id); stored != state.resources.end() && stored->second.latest() > 0) {
                epoch = stored->second.revisions.back().value(QStringLiteral("epoch"));
                revision = stored->second.latest();
            }
            // The entry disappears when recoveryCustody settles the item, and
            // recoveryOwnershipAvailable then turns false.
            const bool takenOver = takeovers != state.recoveryTakeovers.end() && takeovers->second.count(id);
            // The members who accepted recovery custody of this very item, each named once, and
            // the custody offers of it still waiting for an answer.
            QStringList custodians;
            qint64 pendingRecovery = 0;
            for (const auto& [grantId, grant] : state.grants) {
                const QString recipient = grant.value(QStringLiteral("recipientId")).textOr();
                // Only an explicit false in "active" drops a grant; one without the field still
                // counts. The rights are tested to be a list before they are read as one.
                if (grant.value(QStringLiteral("scopeId")) != JsonValue(scope)
                    || grant.value(QStringLiteral("resourceId")) != JsonValue(id)
                    || grant.value(QStringLiteral("active")) == JsonValue(false)
                    || !grant.value(QStringLiteral("rights")).isList()
                    || !grant.value(QStringLiteral("rights")).toList().contains(JsonValue("recovery")) || recipient.isEmpty())
                    continue;
                const JsonValue grantState = grant.value(QStringLiteral("state"));
                // Offers are counted per grant, while custodians are listed per person: two
                // pending offers to one member count as 2, but two accepted ones name that member
                // once. Grants in any other state add to neither.
                if (grantState == JsonValue("pending"))
                    ++pendingRecovery;
                else if (grantState == JsonValue("accepted") && !custodians.contains(recipient))
                    custodians.append(recipient);
            }
            // The key custodian is available while it is a member the server has neither removed nor suspended.
            bool custodianAvailable = false;
            // A custodian who has no member row here, or an organization without any member rows,
            // leaves the flag false.
            if (custodian && rows != state.members.end()) {
                const auto member = rows->second.find(resource[QStringLiteral("custodianId")].toText());
                custodianAvailable = member != rows->second.end() && member->second.role != QLatin1String("removed") && !member->second.suspended;
            }
            // The grants are walked in the order of their ids, so without sorting the names would
            // come in an order that depends on those ids.
            custodians.sort();
            JsonArray recoveryCustodians;
            for (const QString& custodianId : std::as_const(custodians))
                recoveryCustodians.append(custodianId);
            recoveryHealth.append(JsonObject{{QStringLiteral("resourceId"), resource[QStringLiteral("id")]},
                                             {QStringLiteral("custodianId"), resource[QStringLiteral("custodianId")]},
                                             {QStringLiteral("custodianAvailable"), custodianAvailable},
                                             {QStringLiteral("pendingRecovery"), pendingRecovery},
                                             {QStringLiteral("epoch"), epoch},
                                             {QStringLiteral("revision"), revision},
                                             {QStringLiteral("ready"), custodian},
                                             {QStringLiteral("error"), custodian ? JsonValue() : JsonValue("no_custodian")},
                                             {QStringLiteral("recoveryCustodians"), recoveryCustodians},
                                             {QStringLiteral("recoveryOwnershipAvailable"), takenOver}});
        }
    }
    qint64 pendingInvitations = 0;
    // The comparison adds 1 or 0 for each invitation, so invitations of other scopes and settled
    // ones leave the sum unchanged.
    for (const auto& [id, invitation] : state.invitations)
        pendingInvitations += invitation.scopeId == scope && invitation.state == QLatin1String("pending");
    return JsonObject{
        {QStringLiteral("overview"), JsonObject{{QStringLiteral("pendingInvitations"), pendingInvitations}}},
        {QStringLiteral("members"), members},
        {QStringLiteral("devices"), devices},
        {QStringLiteral("sessions"), sessions},
        {QStringLiteral("recoveryHealth"), recoveryHealth},
        {QStringLiteral("capabilities"), JsonObject{{QStringLiteral("securityActions"), true},
                                                    {QStringLiteral("recoveryCustody"), true},
                                                    {QStringLiteral("governanceActions"), true}}},
        {QStringLiteral("observationRetention"),
         JsonObject{{QStringLiteral("days"), 90},
                    {QStringLiteral("maxEventsPerActor"), 1000},
                    {QStringLiteral("maxDetailedEventsPerScope"), 10000},
                    {QStringLiteral("maxResourceIdsPerEvent"), 20},
                    {QStringLiteral("duplicateWindowSeconds"), 60},
                    {QStringLiteral("overflow"), QStringLiteral("summarize")},
                    {QStringLiteral("recentTargetsAfterLimit"), 10},
                    {QStringLiteral("resourceIdsPerRecentTarget"), 5}}},
    };
}

// Collects all rows of a report in one flat list, each tagged with its collection, so that
// pagedReport can cut pages by plain offsets. It is not const because the [] lookups create
// missing entries for the scope.
FrozenDocument ServerCore::frozenReport(const Exchange& exchange, const QString& report)
{
    const QString scope = exchange.organizationId;
    FrozenDocument frozen;
    // The version is recorded together with the rows. Any later increase makes pagedReport refuse
    // this snapshot.
    frozen.repeatedHead.insert(kVersion, state.reportVersions[scope]);
    if (report != QLatin1String("governance")) {
        // The filters are applied while freezing. A continuation reads the frozen rows, so
        // identityId or resourceId sent with a later page changes nothing.
        const QString identity = exchange.param("identityId");
        const QString resource = exchange.param("resourceId");
        for (const JsonValue& item : state.reports[scope][report]) {
            if (report == QLatin1String("access")
                && ((!identity.isEmpty() && item[QStringLiteral("identityId")] != JsonValue(identity))
                    || (!resource.isEmpty() && item[QStringLiteral("resourceId")] != JsonValue(resource))))
                continue;
            frozen.items.emplace_back(report, item);
        }
        return frozen;
    }
    // An organization with no governance state still gets a report: the default policy and an
    // empty list of approvals.
    const auto governance = state.governance.find(scope);
    frozen.firstPageHead.insert(QStringLiteral("policy"), governance == state.governance.end()
                                                              ? GovernanceState::defaultPolicy()
                                                              : governance->second.policy);
    for (const QString& collection : kGovernanceCollections) {
        // Approvals come from the live proposals and not from the seeded rows, so rows that
        // Seed::reportItems adds under this name are not listed.
        if (collection == QLatin1String("approvals")) {
            if (governance != state.governance.end())
                for (const auto& [id, proposal] : governance->second.proposals)
                    frozen.items.emplace_back(collection, proposalRow(id, proposal));
            continue;
        }
        for (const JsonValue& item : state.reports[scope][collection])
            frozen.items.emplace_back(collection, item);
    }
    return frozen;
}

// Checks the scope first, then the role, then the paging values, and only then freezes, so a
// refused first page leaves no snapshot behind. First page and continuation share everything after
// that.
Answer ServerCore::pagedReport(Exchange& exchange)
{
    const QString scope = exchange.capture(0);
    const QString report = exchange.capture(1);
    if (scope != exchange.organizationId)
        refuse(403, "scope_forbidden", QStringLiteral("This session belongs to another organization"));
    if (report != QLatin1String("governance"))
        requireSignerRole(exchange, false);
    const qint64 after = whole(exchange, "after", 0);
    // Out-of-range limits are moved into range: 0 becomes 1, 500 becomes 200, and a missing limit
    // is 100.
    const qint64 limit = std::min(kMaxReportPage, std::max<qint64>(1, whole(exchange, "limit", 100)));

    QString snapshotId = exchange.param("snapshot");
    if (snapshotId.isEmpty()) {
        // Raising the state version gives each first page an id of its own, even when nothing in
        // the report has changed between two readings.
        snapshotId = QStringLiteral("r-%1-%2-%3").arg(report).arg(scope).arg(++state.version);
        keepSnapshot(snapshotId, frozenReport(exchange, report));
    }
    const auto frozen = state.snapshots.find(snapshotId);
    // The prefix test is needed because all snapshots share one store: it keeps an access
    // snapshot, or an authorization document whose id starts with "s-", from being continued as an
    // audit report.
    if (frozen == state.snapshots.end() || !snapshotId.startsWith(QStringLiteral("r-") + report + QLatin1Char('-'))
        || frozen->second.repeatedHead.value(kVersion) != JsonValue(state.reportVersions[scope]))
        refuse(409, snapshotChanged(report), QStringLiteral("The report changed; read it again from the start"));

    const FrozenDocument& document = frozen->second;
    const qint64 total = qint64(document.items.size());
    // With 250 rows, after=200 and limit=100 give end 250. When after lies beyond the rows, end is
    // smaller than after and the loops below do not run.
    const qint64 end = std::min(total, after + limit);
    JsonObject page;
    if (report == QLatin1String("governance")) {
        // The policy is sent on the page at offset 0 only; a reader has to keep it while reading
        // on.
        if (after == 0)
            page = document.firstPageHead;
        // A page can span collections. With 3 teams and 2 templates, after=2 and limit=2 give the
        // third team and the first template. The lookup below yields an empty array for a
        // collection with no rows on this page.
        std::map<QString, JsonArray> lists;
        for (qint64 index = after; index < end; ++index)
            lists[document.items[size_t(index)].first].append(document.items[size_t(index)].second);
        for (const QString& collection : kGovernanceCollections)
            page.insert(collection, lists[collection]);
    } else {
        JsonArray items;
        for (qint64 index = after; index < end; ++index)
            items.append(document.items[size_t(index)].second);
        page.insert(QStringLiteral("items"), items);
    }
    // The larger value keeps the cursor from moving backwards when the caller asked for an offset
    // beyond the last row.
    page.insert(QStringLiteral("cursor"), std::max(after, end));
    page.insert(QStringLiteral("hasMore"), end < total);
    page.insert(QStringLiteral("snapshot"), snapshotId);
    return jsonAnswer(page);
}

// Adds rows to a seeded report. The version belongs to the organization and not to one report, so
// adding audit rows also ends the snapshots of its incident, access and governance reports.
void Seed::reportItems(const QString& organizationId, const QString& report, const quorvane::JsonArray& items)
{
    // The rows and the version change under one lock, so no other holder of the mutex sees the new
    // rows with the old version.
    std::lock_guard lock(m_core->mutex);
    JsonArray& rows = m_core->state.reports[organizationId][report];
    rows.append(items);
    ++m_core->state.reportVersions[organizationId];
}

}  // namespace zrtest
