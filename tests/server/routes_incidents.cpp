// Security incidents: a signed suspension that names a new incident opens it in the incidents
// report (one credential task per organization item, at that item's current epoch), and signed
// incident updates close an incident or record one credential task's replacement. An update must
// start from the incident's current revision, and one of an incident the server opened by itself
// ("source" "server") needs an owner; both are journaled like every administrative statement.

#include "tests/server/server_core.h"

namespace zrtest {

namespace {

// Opens incident rows in an organization's report and applies signed updates to them. openIncident
// builds a row at revision 1 with one task per resource that is not deleted; incidentUpdate later
// finds the row by id, checks it against the statement, edits a copy and stores that copy once
// commitGovernance has returned. Both work on the same list under state.reports and raise
// state.reportVersions when they change it. The row's revision puts updates in order: each must
// name the present one and leaves it one higher.
const QString kIncidents = QStringLiteral("incidents");

}  // namespace

// Returns without an error when the data has no text incidentId or the id is already listed, so
// naming the same incident twice neither adds a second row nor resets the tasks of the first.
void ServerCore::openIncident(const QString& organizationId, const JsonObject& data)
{
    const JsonValue id = data.value(QStringLiteral("incidentId"));
    if (!id.isText())
        return;
    JsonArray& rows = state.reports[organizationId][kIncidents];
    for (const JsonValue& row : rows)
        if (row[QStringLiteral("id")] == id)
            return;
    JsonArray items;
    for (const auto& [resourceId, resource] : state.resources) {
        // A resource without revisions reads as an empty object: it does not count as deleted, and
        // its task gets exposedEpoch 0 and targetEpoch 1.
        const JsonObject latest = resource.revisions.empty() ? JsonObject() : resource.revisions.back();
        if (resource.scopeId != organizationId || latest.value(QStringLiteral("deleted")) == JsonValue(true))
            continue;
        const qint64 epoch = latest.value(QStringLiteral("epoch")).integerOr(0);
        // The epochs are fixed at the moment of opening: a resource at epoch 3 gets exposedEpoch 3
        // and targetEpoch 4, and incidentUpdate leaves both as they are.
        items.append(JsonObject{{QStringLiteral("resourceId"), resourceId},
                                {QStringLiteral("rotationStatus"), QStringLiteral("pending")},
                                {QStringLiteral("credentialStatus"), QStringLiteral("pending")},
                                {QStringLiteral("exposedEpoch"), epoch},
                                {QStringLiteral("targetEpoch"), epoch + 1}});
    }
    rows.append(JsonObject{{QStringLiteral("id"), id},
                           {QStringLiteral("kind"), data.value(QStringLiteral("kind"))},
                           {QStringLiteral("identityId"), data.value(QStringLiteral("identityId"))},
                           {QStringLiteral("status"), QStringLiteral("open")},
                           {QStringLiteral("created"), now()},
                           {QStringLiteral("reason"), data.value(QStringLiteral("reason"))},
                           {QStringLiteral("source"), QStringLiteral("organization")},
                           {QStringLiteral("revision"), 1},
                           {QStringLiteral("items"), items}});
    ++state.reportVersions[organizationId];
}

Answer ServerCore::incidentUpdate(Exchange& exchange)
{
    std::optional<Answer> again;
    const SignedRequest request = checkGovernance(exchange, QStringLiteral("organization.incident-update"), again);
    if (again)
        return *again;
    const JsonObject& data = request.data;
    JsonArray& rows = state.reports[exchange.organizationId][kIncidents];
    JsonObject* incident = nullptr;
    JsonObject found;
    qsizetype at = -1;
    for (qsizetype index = 0; index < rows.size(); ++index)
        if (rows[index][QStringLiteral("id")] == data.value(QStringLiteral("id"))) {
            // The edits below go to this copy, so a refusal at a later check leaves the stored row
            // as it was; the index is kept for writing it back.
            found = rows[index].toObject();
            incident = &found;
            at = index;
        }
    if (!incident)
        refuse(404, "incident_not_found", QStringLiteral("No such incident"));
    requireSignerRole(exchange, incident->value(QStringLiteral("source")) == JsonValue(QStringLiteral("server")));
    if (incident->value(QStringLiteral("status")) == JsonValue(QStringLiteral("closed")))
        refuse(409, "incident_closed", QStringLiteral("This incident is closed"));
    const qint64 revision = incident->value(QStringLiteral("revision")).integerOr(0);
    // A row opened here has revision 1, so its first update must carry baseRevision 1 and leaves
    // 2; a second update still based on 1 is refused.
    if (data.value(QStringLiteral("baseRevision")) != JsonValue(revision))
        refuse(409, "incident_conflict", QStringLiteral("The incident changed; review it again"));

    if (data.value(QStringLiteral("close")) == JsonValue(true)) {
        incident->insert(QStringLiteral("status"), QStringLiteral("closed"));
    } else {
        static const QStringList kStatuses{QStringLiteral("pending"), QStringLiteral("replaced"),
                                           QStringLiteral("not-required")};
        const JsonValue assignee = data.value(QStringLiteral("assigneeId"));
        if (!kStatuses.contains(data.value(QStringLiteral("credentialStatus")).textOr())
            || !(assignee.isNull() || assignee.isText()) || !data.value(QStringLiteral("note")).isText())
            refuse(400, "invalid_request", QStringLiteral("A credential task needs a status, an assignee and a note"));
        // Items that are not a list count as none, so such an update ends in the 404 below.
        JsonArray items = incident->value(QStringLiteral("items")).isList() ? incident->value(QStringLiteral("items")).toList()
                                                                             : JsonArray();
        bool updated = false;
        for (JsonValue& element : items) {
            if (!element.isObject() || element[QStringLiteral("resourceId")] != data.value(QStringLiteral("resourceId")))
                continue;
            JsonObject task = element.toObject();
            task.insert(QStringLiteral("credentialStatus"), data.value(QStringLiteral("credentialStatus")));
            // A null assignee clears the task's assigneeId instead of storing a null in it.
            if (assignee.isNull())
                task.remove(QStringLiteral("assigneeId"));
            else
                task.insert(QStringLiteral("assigneeId"), assignee);
            task.insert(QStringLiteral("note"), data.value(QStringLiteral("note")));
            element = task;
            updated = true;
        }
        if (!updated)
            refuse(404, "incident_item_not_found", QStringLiteral("The incident has no such item"));
        incident->insert(QStringLiteral("items"), items);
    }
    // The commit must come before the row is written: if it throws, the incident keeps its old
    // revision and tasks, and the same baseRevision still fits a new attempt.
    Answer answer = commitGovernance(exchange, request);
    incident->insert(QStringLiteral("revision"), revision + 1);
    rows[at] = *incident;
    ++state.reportVersions[exchange.organizationId];
    return answer;
}

}  // namespace zrtest
