// Organization governance, the lists: teams, permission templates and access reviews. Each
// statement passes the signed gate and a fresh authenticator code, must come from an active owner
// or administrator, must start from the revision the server holds, and is appended to the
// organization's authority journal; the governance report then lists the new state.

#include "tests/server/server_core.h"

namespace zrtest {

namespace {

// Keeps an organization's teams, permission templates and access reviews as lists of JSON rows in
// state.reports. One handler serves them: it passes the shared governance and role checks, finds
// the row by id, compares the revision the statement started from unless a review is being
// started, journals through commitGovernance, and only then writes the row and raises the scope's
// report version. Checks belong before the commit, as a refusal after it would leave a journaled
// statement without effect. A review is open until it is closed, and a closed one takes no more
// changes.
const QString kId = QStringLiteral("id");
const QString kRevision = QStringLiteral("revision");
const QString kBaseRevision = QStringLiteral("baseRevision");
const QString kIdentityId = QStringLiteral("identityId");
const QString kResourceId = QStringLiteral("resourceId");

// The row of `rows` with `id`, or -1.
qsizetype rowIndex(const JsonArray& rows, const JsonValue& id)
{
    for (qsizetype index = 0; index < rows.size(); ++index)
        if (rows.at(index)[kId] == id)
            return index;
    return -1;
}

qint64 revisionOf(const JsonArray& rows, qsizetype index)
{
    // A missing row counts as revision 0, so creating and changing follow one rule: a new team is
    // sent with baseRevision 0 and stored as revision 1, and its next change must name 1.
    return index < 0 ? 0 : rows.at(index)[kRevision].integerOr(0);
}

void requireBase(const JsonObject& data, qint64 revision, const char* code)
{
    // A missing baseRevision fails too, since null does not equal a number. After this check
    // callers can read the field as an integer.
    if (data.value(kBaseRevision) != JsonValue(revision))
        refuse(409, code, QStringLiteral("This item changed on the server; review it again"));
}

// The access rows of the report that a review captures: its member and item scope, if any.
JsonArray capturedAccess(const JsonArray& access, const JsonObject& data)
{
    JsonArray items;
    for (const JsonValue& row : access) {
        // The filters combine: with both fields given a row must match both, and with neither the
        // whole list is captured. Presence is what counts, so a field sent as null is compared as
        // null and not ignored.
        if (data.contains(kIdentityId) && row[kIdentityId] != data.value(kIdentityId))
            continue;
        if (data.contains(kResourceId) && row[kResourceId] != data.value(kResourceId))
            continue;
        // The review gets its own copy of the row, so later access changes do not alter what was
        // captured. Rights that are not a list become an empty list.
        items.append(JsonObject{{kIdentityId, row[kIdentityId]},
                                {kResourceId, row[kResourceId]},
                                {QStringLiteral("rights"), row[QStringLiteral("rights")].isList()
                                                               ? row[QStringLiteral("rights")]
                                                               : JsonValue(JsonArray())}});
    }
    return items;
}

}  // namespace

Answer ServerCore::governanceListAction(Exchange& exchange)
{
    const QString action = exchange.capture(0);
    std::optional<Answer> again;
    const SignedRequest request = checkGovernance(exchange, QStringLiteral("organization.") + action, again);
    if (again)
        return *again;
    requireSignerRole(exchange, false);
    const QString scope = exchange.organizationId;
    const JsonObject& data = request.data;
    const JsonValue id = data.value(kId);
    if (!id.isText() || id.toText().isEmpty())
        refuse(400, "invalid_request", QStringLiteral("A governance change names its item"));

    if (action == QLatin1String("team.update") || action == QLatin1String("template.update")) {
        const bool team = action == QLatin1String("team.update");
        // A reference into the stored state, so the writes after the commit take effect without
        // putting the list back. The list is created empty if the scope had none.
        JsonArray& rows = state.reports[scope][team ? QStringLiteral("teams") : QStringLiteral("templates")];
        const qsizetype index = rowIndex(rows, id);
        requireBase(data, revisionOf(rows, index), team ? "team_conflict" : "template_conflict");
        const QString listKey = team ? QStringLiteral("memberIds") : QStringLiteral("rights");
        if (!data.value(QStringLiteral("name")).isText() || !data.value(listKey).isList()
            || !data.value(QStringLiteral("deleted")).isBool())
            refuse(400, "invalid_request", QStringLiteral("A governance change carries a name, its list and deleted"));
        Answer answer = commitGovernance(exchange, request);
        // This row replaces the old one whole, so the statement must carry the full member or
        // rights list and not just a difference. Deleting only sets the flag: the row stays, and
        // its revision goes on counting.
        JsonObject row{{kId, id},
                       {QStringLiteral("name"), data.value(QStringLiteral("name"))},
                       {listKey, data.value(listKey)},
                       {kRevision, data.value(kBaseRevision).toInteger() + 1},
                       {QStringLiteral("deleted"), data.value(QStringLiteral("deleted"))}};
        if (!team)
            row.insert(QStringLiteral("kind"), data.value(QStringLiteral("kind")));
        if (index < 0)
            rows.append(row);
        else
            rows[index] = row;
        ++state.reportVersions[scope];
        return answer;
    }

    JsonArray& reviews = state.reports[scope][QStringLiteral("reviews")];
    const qsizetype index = rowIndex(reviews, id);
    if (action == QLatin1String("review.start")) {
        // Closed reviews stay in the list, so their ids remain taken as well.
        if (index >= 0)
            refuse(409, "review_exists", QStringLiteral("This review id is taken"));
        const JsonValue due = data.value(QStringLiteral("dueAt"));
        if (!due.isInteger() || due.toInteger() <= now() || !data.value(QStringLiteral("reviewerIds")).isList()
            || data.value(QStringLiteral("reviewerIds")).toList().isEmpty())
            refuse(400, "invalid_request", QStringLiteral("A review needs reviewers and a future due time"));
        Answer answer = commitGovernance(exchange, request);
        JsonObject row{{kId, id},
                       {QStringLiteral("title"), data.value(QStringLiteral("title"))},
                       {QStringLiteral("state"), QStringLiteral("open")},
                       {QStringLiteral("dueAt"), due},
                       {QStringLiteral("createdAt"), now()},
                       {QStringLiteral("createdBy"), exchange.identityId},
                       {QStringLiteral("reviewerIds"), data.value(QStringLiteral("reviewerIds"))},
                       {QStringLiteral("items"), capturedAccess(state.reports[scope][QStringLiteral("access")], data)},
                       {kRevision, 1}};
        // Records the same limits that capturedAccess filtered by; a review of the whole
        // organization has neither field.
        for (const QString& key : {kIdentityId, kResourceId})
            if (data.contains(key))
                row.insert(key, data.value(key));
        reviews.append(row);
        ++state.reportVersions[scope];
        return answer;
    }

    if (index < 0)
        refuse(404, "review_not_found", QStringLiteral("No such review"));
    // A working copy: the stored review stays as it was until the copy is assigned to
    // reviews[index] after the commit.
    JsonObject review = reviews.at(index).toObject();
    requireBase(data, review.value(kRevision).integerOr(0), "review_conflict");
    if (review.value(QStringLiteral("state")) == JsonValue(QStringLiteral("closed")))
        refuse(409, "review_closed", QStringLiteral("This review is complete"));
    if (action == QLatin1String("review.attest")) {
        const JsonValue decision = data.value(QStringLiteral("decision"));
        if (decision != JsonValue(QStringLiteral("retain")) && decision != JsonValue(QStringLiteral("revoke")))
            refuse(400, "invalid_request", QStringLiteral("A decision is retain or revoke"));
        JsonArray items = review.value(QStringLiteral("items")).isList() ? review.value(QStringLiteral("items")).toList()
                                                                          : JsonArray();
        qsizetype item = -1;
        // Both ids must match, as one identity can hold access to several resources. The loop runs
        // to the end, so if a pair occurs twice the last one is taken.
        for (qsizetype at = 0; at < items.size(); ++at)
            if (items.at(at)[kIdentityId] == data.value(kIdentityId) && items.at(at)[kResourceId] == data.value(kResourceId))
                item = at;
        if (item < 0)
            refuse(404, "review_item_not_found", QStringLiteral("The review did not capture this access"));
        Answer answer = commitGovernance(exchange, request);
        JsonObject entry = items.at(item).toObject();
        // A later decision on the same item replaces the earlier one, provided it names the raised
        // revision: after an attest on revision 1, the next statement must name 2.
        entry.insert(QStringLiteral("decision"), decision);
        entry.insert(QStringLiteral("note"), data.value(QStringLiteral("note")));
        items[item] = entry;
        review.insert(QStringLiteral("items"), items);
        review.insert(kRevision, review.value(kRevision).integerOr(0) + 1);
        reviews[index] = review;
        ++state.reportVersions[scope];
        return answer;
    }
    // review.close
    Answer answer = commitGovernance(exchange, request);
    // The captured items and their decisions stay in the row as the record of the review; only the
    // state and the revision change.
    review.insert(QStringLiteral("state"), QStringLiteral("closed"));
    review.insert(kRevision, review.value(kRevision).integerOr(0) + 1);
    reviews[index] = review;
    ++state.reportVersions[scope];
    return answer;
}

}  // namespace zrtest
