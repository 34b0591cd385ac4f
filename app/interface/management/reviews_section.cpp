/*
 * Builds the Reviews page of the console and runs its three dialogs: starting an access review,
 * attesting one member and item pair, and completing a review. The page is drawn from the
 * governance rows in the shared page state, with one card per review whose buttons start the
 * dialogs. Each dialog is a coroutine that waits for a form, checks that the page state still
 * exists, and only then sends a signed change. Starting goes through the console's run guard and
 * the management API; attesting and completing go through ManagementGovernance::signChange with
 * the revision of the review the card was drawn from.
 */
#include "app/interface/management/reviews_section.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <algorithm>

#include "app/core/domain.h"
#include "app/interface/design.h"
#include "app/interface/home_state.h"
#include "app/interface/management/governance_actions.h"
#include "app/interface/management/management_page.h"
#include "app/interface/management/management_sections.h"
#include "app/interface/management/management_state.h"
#include "app/interface/management/section_parts.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/management/organization_management_api.h"
#include "base/clock.h"
#include "base/errors.h"

namespace quorvane::ManagementReviews {

namespace {

using SectionParts::line;

const QString kIdentityId = QStringLiteral("identityId");
const QString kResourceId = QStringLiteral("resourceId");
const QString kItems = QStringLiteral("items");
// Shared by the prefilled due date, the parser in reviewDueAt and the cadence line. The pattern in
// reviewDueAt spells out the same shape, so the two have to change together.
const QString kDueFormat = QStringLiteral("yyyy-MM-dd");

// The days a review is due after it starts, unless the owner says otherwise.
constexpr qint64 kDefaultLead = 1'209'600;

// Anything but the exact text "closed", a missing state included, counts as open and so keeps the
// card's buttons.
bool closed(const JsonObject& review)
{
    return review.value(QStringLiteral("state")) == JsonValue(QStringLiteral("closed"));
}

// Tests whether the key is there, not what it holds. One of the two is enough: a review of a
// single item for all members is focused too, and reviewCadence passes over it.
bool focused(const JsonObject& review)
{
    return review.contains(kIdentityId) || review.contains(kResourceId);
}

// The captured access of a review, or its recorded decisions when it captured none; entries
// that are not objects are skipped.
QList<JsonObject> entriesOf(const JsonObject& review, bool itemsOnly)
{
    const JsonValue items = review.value(kItems);
    // An empty items list is still a list, so the decisions are not read in its place. With
    // itemsOnly they never stand in, which is what attestReview and the update button rely on.
    if (itemsOnly || items.isList())
        return managementRows(items);
    return managementRows(review.value(QStringLiteral("decisions")));
}

QString pairLabel(const OrganizationManagementPageState& state, const JsonObject& entry)
{
    return state.memberName(entry.value(kIdentityId)) + QStringLiteral(" → ") +
           state.resourceName(entry.value(kResourceId).textOr());
}

// When there is a reviewer list, it alone decides: a creator who is not on it does not count, and
// an empty list matches nobody. Without a list only the creator counts. The answer enables or
// disables the card's attest buttons.
bool assignedReviewer(const JsonObject& review, const QString& viewer)
{
    const JsonValue reviewers = review.value(QStringLiteral("reviewerIds"));
    if (reviewers.isList())
        return reviewers.toList().contains(JsonValue(viewer));
    return review.value(QStringLiteral("createdBy")) == JsonValue(viewer);
}

// Builds the card of one review: status, scope, reviewers, id, one row per entry and, while the
// review is open, the buttons. The caller passes viewer and now, so all cards of one drawing are
// judged for the same person at the same moment.
QWidget* reviewCard(OrganizationManagementPageState& state, const JsonObject& review, const QString& viewer,
                    const QDateTime& now)
{
    const QString id = review.value(QStringLiteral("id")).textOr();
    QList<QWidget*> children;
    const std::optional<QDateTime> due = managementInstant(review.value(QStringLiteral("dueAt")));
    // Overdue takes the place of the state text. A closed review is not overdue however old its
    // due date, and neither is one whose due date cannot be read.
    const bool overdue = !closed(review) && due && *due < now;
    children.append(line((overdue ? QStringLiteral("Overdue") : review.value(QStringLiteral("state")).textOr()) +
                             QStringLiteral(" · Due ") + state.time(review.value(QStringLiteral("dueAt"))),
                         TextStyle::Body, QStringLiteral("review-status")));
    // Only a focused review names its scope. With an identityId but no resourceId the line reads
    // as the member's name followed by "All items".
    if (focused(review)) {
        const JsonValue member = review.value(kIdentityId);
        const JsonValue item = review.value(kResourceId);
        children.append(line(QStringLiteral("Review scope: ") +
                                 (member.isNull() ? QStringLiteral("All active members") : state.memberName(member)) +
                                 QStringLiteral(" · ") +
                                 (item.isNull() ? QStringLiteral("All items") : state.resourceName(item.textOr())),
                             TextStyle::Small, QStringLiteral("review-scope")));
    }
    // The reviewer list is optional: a review without one belongs to whoever started it, and its
    // card names nobody.
    const JsonValue listed = review.value(QStringLiteral("reviewerIds"));
    if (listed.isList()) {
        QStringList reviewers;
        for (const JsonValue& reviewer : listed.toList())
            reviewers.append(state.memberName(reviewer));
        children.append(line(QStringLiteral("Assigned reviewers: ") + reviewers.join(QStringLiteral(", ")),
                             TextStyle::Small, QStringLiteral("review-reviewers")));
    }
    QLabel* request = line(QStringLiteral("Review: ") + id, TextStyle::Small, QStringLiteral("review-id"));
    // Selectable by mouse and keyboard, so the id can be copied from the card.
    request->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    children.append(request);

    const bool open = !closed(review);
    const bool reviewer = assignedReviewer(review, viewer);
    // The button handlers can run long after this function returns, so they hold a guarded pointer
    // to the state and their own copies of review and entry. They act on the review as it was
    // drawn, not on a later one.
    QPointer<OrganizationManagementPageState> target(&state);
    for (const JsonObject& entry : entriesOf(review, false)) {
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("review-entry"));
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* texts = new QVBoxLayout;
        texts->addWidget(line(pairLabel(state, entry), TextStyle::Body, QStringLiteral("review-entry-title")));
        const JsonValue decision = entry.value(QStringLiteral("decision"));
        texts->addWidget(line((decision.isText() ? decision.toText() : QStringLiteral("Pending review")) +
                                  QStringLiteral(" · ") + entry.value(QStringLiteral("note")).textOr(),
                              TextStyle::Small, QStringLiteral("review-entry-decision")));
        layout->addLayout(texts, 1);
        // A closed review keeps its entries as a record without buttons. In an open one, someone
        // who is not a reviewer still sees the button, but disabled.
        if (open) {
            QPushButton* attest = ManagementBlocks::action(
                state, QStringLiteral("Attest"),
                [target, review, entry] {
                    if (target)
                        attestReview(target, review, entry);
                },
                {.enabled = reviewer});
            attest->setObjectName(QStringLiteral("review-attest"));
            layout->addWidget(attest, 0, Qt::AlignTop);
        }
        children.append(row);
    }
    if (open) {
        auto* buttons = new QWidget;
        auto* layout = new QHBoxLayout(buttons);
        layout->setContentsMargins(0, 0, 0, 0);
        // This button calls attestReview without an entry, which then asks for one of the captured
        // pairs; with none captured there would be nothing to choose from.
        if (!entriesOf(review, true).isEmpty()) {
            QPushButton* update = ManagementBlocks::action(
                state, QStringLiteral("Add / update attestation"),
                [target, review] {
                    if (target)
                        attestReview(target, review);
                },
                {.enabled = reviewer});
            update->setObjectName(QStringLiteral("review-update"));
            layout->addWidget(update);
        }
        // Completing depends on being an administrator, not on being a reviewer, so the two kinds
        // of button can be enabled for different people.
        QPushButton* complete = ManagementBlocks::action(
            state, QStringLiteral("Complete review"),
            [target, review] {
                if (target)
                    closeReview(target, review);
            },
            {.enabled = state.administrator()});
        complete->setObjectName(QStringLiteral("review-complete"));
        layout->addWidget(complete);
        layout->addStretch(1);
        children.append(buttons);
    }
    QWidget* card = ManagementBlocks::card(review.value(QStringLiteral("title")).textOr(), children);
    card->setObjectName(QStringLiteral("review-") + id);
    return card;
}

}  // namespace

// Turns typed text into the Unix seconds of local midnight at the start of that day, or nothing if
// the form, the date or the range is wrong. Callers trim the text first, since surrounding spaces
// fail the pattern.
std::optional<qint64> reviewDueAt(const QString& text, const QDateTime& now)
{
    // The pattern insists on padded digits, so "2025-3-1" is refused before it is parsed. The
    // object is static, so the pattern is built only once.
    static const QRegularExpression kForm(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
    if (!kForm.match(text).hasMatch())
        return std::nullopt;
    const QDate date = QDate::fromString(text, kDueFormat);
    // Written back, an impossible date (a 30th of February) is not the text that was typed.
    if (!date.isValid() || date.toString(kDueFormat) != text)
        return std::nullopt;
    // The day counts from its first moment, so today is always too early. At 15:00 on 2025-03-10,
    // "2025-03-10" lies fifteen hours back and is refused, while "2025-03-11" is nine hours ahead
    // and passes. The upper limit is inclusive: a due time exactly kMaxReviewLead seconds away is
    // accepted.
    const qint64 due = QDateTime(date, QTime(0, 0)).toSecsSinceEpoch();
    const qint64 seconds = now.toSecsSinceEpoch();
    if (due <= seconds || due > seconds + kMaxReviewLead)
        return std::nullopt;
    return due;
}

// Writes the line that says when the next organization-wide review is due. Only closed reviews
// without a member or item scope count, and the interval runs from the start of the latest one,
// not from its completion.
QString reviewCadence(const OrganizationManagementPageState& state, const QDateTime& now)
{
    const JsonValue policy = state.governance.value(QStringLiteral("policy"));
    const JsonValue days = policy[QStringLiteral("accessReviewDays")];
    // A policy without a whole number of days falls back to 90.
    const qint64 interval = days.isInteger() ? days.toInteger() : 90;
    std::optional<QDateTime> latest;
    for (const JsonObject& review : state.governanceRows(QStringLiteral("reviews"))) {
        if (!closed(review) || focused(review))
            continue;
        const std::optional<QDateTime> created = managementInstant(review.value(QStringLiteral("createdAt")));
        // Keeps the latest start, so the order of the rows does not matter. A review whose
        // createdAt cannot be read is passed over.
        if (created && (!latest || *created > *latest))
            latest = created;
    }
    // With an interval of 90, a latest review started on 2025-01-10 gives 2025-04-10. The overdue
    // mark compares full times, so on that day it appears only once the hour of the earlier start
    // has passed.
    if (!latest)
        return QStringLiteral("Organization-wide review interval: ") + QString::number(interval) +
               QStringLiteral(" days. No completed organization-wide review is recorded.");
    // Calendar days of the local clock, so the date does not drift by a summer-time hour.
    const QDateTime next = latest->toLocalTime().addDays(interval);
    return QStringLiteral("Next organization-wide access review: ") + next.toString(kDueFormat) +
           (next < now ? QStringLiteral(" · overdue") : QString()) +
           QStringLiteral(". Focused reviews do not reset this interval.");
}

// Builds the whole page anew from the current state. The widget has no parent yet, so whoever
// calls this has to place it or delete it.
QWidget* reviewsPage(OrganizationManagementPageState& state)
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("reviews-section"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    QPointer<OrganizationManagementPageState> target(&state);
    QPushButton* start = ManagementBlocks::action(
        state, QStringLiteral("Start access review"),
        [target] {
            if (target)
                startReview(target);
        },
        {.enabled = state.administrator()});
    start->setObjectName(QStringLiteral("review-start"));
    layout->addWidget(start, 0, Qt::AlignLeft);
    layout->addWidget(ManagementBlocks::caption(
        QStringLiteral("Review access with credential owners. A revoke decision records required work; completion "
                       "requires actual revocation and key rotation.")));
    // Read once, so the cadence line and the cards agree on what is overdue.
    const QDateTime now = state.home().clock().now();
    QWidget* cadence = ManagementBlocks::caption(reviewCadence(state, now));
    cadence->setObjectName(QStringLiteral("review-cadence"));
    layout->addWidget(cadence);
    const QList<JsonObject> reviews = state.governanceRows(QStringLiteral("reviews"));
    if (reviews.isEmpty())
        layout->addWidget(ManagementBlocks::emptyState(
            QStringLiteral("No access reviews. Start a review to capture and attest current access.")));
    const QString viewer = OrganizationSharing::identityId(state.manager(), state.org());
    for (const JsonObject& review : reviews)
        layout->addWidget(reviewCard(state, review, viewer, now));
    layout->addStretch(1);
    return page;
}

// Asks for scope, reviewers, title and due date, then sends organization.review.start. Nothing is
// sent if the form is cancelled or the page state is gone when it returns.
QCoro::Task<> startReview(OrganizationManagementPageState* state)
{
    QPointer<OrganizationManagementPageState> self(state);
    if (!self)
        co_return;
    // The empty id stands for no restriction. It is the preselected choice, and the request below
    // leaves the key out when it comes back empty.
    AdminOptions people{{QString(), QStringLiteral("All active members")}};
    AdminOptions reviewers;
    for (const JsonObject& member : state->members()) {
        const QString identityId = member.value(kIdentityId).textOr();
        if (member.value(QStringLiteral("active")) == JsonValue(true))
            people.append({identityId, state->memberName(JsonValue(identityId))});
        const QString role = member.value(QStringLiteral("role")).textOr();
        // Reviewers are narrower than the member scope: they need the role of owner or admin as
        // well as the status "active", whereas any member flagged active can be the subject of a
        // review.
        if ((role == QLatin1String("owner") || role == QLatin1String("admin")) &&
            managementMemberStatus(member) == QLatin1String("active"))
            reviewers.append({identityId, state->memberName(JsonValue(identityId))});
    }
    AdminOptions items{{QString(), QStringLiteral("All items")}};
    // Only an explicit true hides an item; one without the deleted flag is still offered.
    for (const JsonObject& resource : state->resources())
        if (resource.value(QStringLiteral("deleted")) != JsonValue(true)) {
            const QString id = resource.value(QStringLiteral("id")).textOr();
            items.append({id, state->resourceName(id)});
        }
    const QDateTime now = state->home().clock().now();
    const QString viewer = OrganizationSharing::identityId(state->manager(), state->org());
    // The prefilled due date lies 1,209,600 seconds ahead, which is 14 days: a form opened on
    // 2025-03-01 proposes 2025-03-15. The current viewer is preselected as reviewer.
    const QList<AdminField> fields{
        AdminField::choice(kIdentityId, QStringLiteral("Member scope"), QString(), people),
        AdminField::choice(kResourceId, QStringLiteral("Item scope"), QString(), items),
        AdminField::multi(QStringLiteral("reviewerIds"), QStringLiteral("Assigned reviewers"), {viewer}, reviewers, true),
        AdminField::text(QStringLiteral("title"), QStringLiteral("Review title"),
                         {.value = QStringLiteral("Access review ") + QString::number(now.toLocalTime().date().year()),
                          .maxLength = 100}),
        AdminField::text(QStringLiteral("dueAt"), QStringLiteral("Due date (YYYY-MM-DD)"),
                         {.value = now.addSecs(kDefaultLead).toLocalTime().toString(kDueFormat)}),
    };
    QCoro::Task<std::optional<JsonObject>> asked = state->form(QStringLiteral("Start periodic access review"), fields);
    const std::optional<JsonObject> answer = co_await std::move(asked);
    // The page can go away while the form is open, so the guarded pointer is tested again before
    // anything uses the state.
    if (!answer || !self)
        co_return;
    const QString typedDue = answer->value(QStringLiteral("dueAt")).textOr().trimmed();
    const JsonValue chosen = answer->value(QStringLiteral("reviewerIds"));
    const QString member = answer->value(kIdentityId).textOr();
    const QString item = answer->value(kResourceId).textOr();
    const QString title = answer->value(QStringLiteral("title")).textOr();
    const QString code = answer->value(QStringLiteral("code")).textOr();
    OrganizationManagementPageState* console = self;
    // The work is a static coroutine with parameters by value, so its frame owns everything it
    // needs. Were the lambda below itself a coroutine, its captures would live in the lambda
    // object and could be gone when the work resumes.
    struct Start {
        // Judged under the console's guard, so a refusal shows in its notice like any failure.
        static QCoro::Task<> run(OrganizationManagementApi api, QDateTime now, QString due, JsonValue chosen,
                                 QString member, QString item, QString title, QString code)
        {
            const std::optional<qint64> dueAt = reviewDueAt(due, now);
            if (!dueAt)
                throw StateError(QStringLiteral("Enter a future due date within 366 days (YYYY-MM-DD)"));
            if (!chosen.isList() || chosen.toList().isEmpty())
                throw StateError(QStringLiteral("Select at least one assigned reviewer"));
            // The optional scope keys are added only when chosen. focused() goes by the presence
            // of a key, so an empty text sent for "All items" would not mean the same as no key at
            // all.
            JsonObject data{{QStringLiteral("id"), newId()},
                            {QStringLiteral("title"), title},
                            {QStringLiteral("reviewerIds"), chosen}};
            if (!member.isEmpty())
                data.insert(kIdentityId, member);
            if (!item.isEmpty())
                data.insert(kResourceId, item);
            data.insert(QStringLiteral("dueAt"), *dueAt);
            QCoro::Task<JsonObject> sent = api.mutate(QStringLiteral("organization.review.start"), data, code);
            co_await std::move(sent);
        }
    };
    OrganizationManagementApi api = console->api();
    // The clock is read again after the form closes. A form left open past midnight has its due
    // date judged against the present, not against the time it was opened.
    const QDateTime judged = console->home().clock().now();
    QCoro::Task<> ran = console->run([api, judged, typedDue, chosen, member, item, title, code]() {
        return Start::run(api, judged, typedDue, chosen, member, item, title, code);
    });
    co_await std::move(ran);
}

// Records a decision on one captured pair. With item given, as from an entry's own button, it goes
// straight to the decision form; without it a first form asks which pair is meant.
QCoro::Task<> attestReview(OrganizationManagementPageState* state, JsonObject review, std::optional<JsonObject> item)
{
    QPointer<OrganizationManagementPageState> self(state);
    if (!self)
        co_return;
    const QList<JsonObject> entries = entriesOf(review, true);
    if (entries.isEmpty())
        co_return;
    JsonObject entry;
    if (item) {
        entry = *item;
    } else {
        AdminOptions pairs;
        // The option's value is the position in entries, as text, which is turned back into a
        // number once the form returns. entries is a local copy, so the positions still fit after
        // the wait.
        for (qsizetype index = 0; index < entries.size(); ++index)
            pairs.append({QString::number(index), pairLabel(*state, entries.at(index))});
        AdminFormOptions choose;
        choose.confirm = QStringLiteral("Continue");
        // This first step only selects and signs nothing, so it asks for no second factor. The
        // code sent with the change comes from the decision form that follows.
        choose.mfa = false;
        QCoro::Task<std::optional<JsonObject>> asked = state->form(
            QStringLiteral("Choose access from this review"),
            {AdminField::choice(QStringLiteral("pair"), QStringLiteral("Reviewed member and item"), QStringLiteral("0"),
                                pairs)},
            choose);
        const std::optional<JsonObject> picked = co_await std::move(asked);
        if (!picked || !self)
            co_return;
        // Text that is not a number converts to 0, the first pair; a position outside the list
        // would give an empty entry instead of failing.
        entry = entries.value(picked->value(QStringLiteral("pair")).textOr().toLongLong());
    }
    const JsonValue decision = entry.value(QStringLiteral("decision"));
    QStringList rights;
    for (const JsonValue& right : entry.value(QStringLiteral("rights")).toList())
        rights.append(right.textOr());
    const QString resourceId = entry.value(kResourceId).textOr();
    AdminFormOptions options;
    // Shows the raw ids next to the names, so members or items with the same name can be told
    // apart before deciding. The rights are those stored with the entry, not a fresh reading.
    options.description = state->memberName(entry.value(kIdentityId)) + QStringLiteral("\nIdentity: ") +
                          entry.value(kIdentityId).textOr() + QStringLiteral("\n") + state->resourceName(resourceId) +
                          QStringLiteral("\nItem: ") + resourceId + QStringLiteral("\nSnapshot rights: ") +
                          rights.join(QStringLiteral(", "));
    // An earlier decision and its note are filled in, so reopening an attested entry edits it; an
    // entry without a decision starts at "retain".
    const QList<AdminField> fields{
        AdminField::choice(QStringLiteral("decision"), QStringLiteral("Decision"),
                           decision.isText() ? decision.toText() : QStringLiteral("retain"),
                           {{QStringLiteral("retain"), QStringLiteral("Still required")},
                            {QStringLiteral("revoke"), QStringLiteral("Revoke access")}}),
        AdminField::text(QStringLiteral("note"), QStringLiteral("Justification (no secrets)"),
                         {.value = entry.value(QStringLiteral("note")).textOr(), .multiline = true, .maxLength = 500}),
    };
    QCoro::Task<std::optional<JsonObject>> asked = state->form(QStringLiteral("Attest access"), fields, options);
    const std::optional<JsonObject> answer = co_await std::move(asked);
    if (!answer || !self)
        co_return;
    // The pair comes from the chosen entry, and only decision and note from the form. baseRevision
    // is the revision of the review the person was looking at, carried along unchanged through the
    // dialogs.
    const JsonObject data{{QStringLiteral("id"), review.value(QStringLiteral("id"))},
                          {kIdentityId, entry.value(kIdentityId)},
                          {kResourceId, entry.value(kResourceId)},
                          {QStringLiteral("decision"), answer->value(QStringLiteral("decision"))},
                          {QStringLiteral("note"), answer->value(QStringLiteral("note"))},
                          {QStringLiteral("baseRevision"), review.value(QStringLiteral("revision"))}};
    QCoro::Task<> signing = ManagementGovernance::signChange(self, QStringLiteral("organization.review.attest"), data,
                                                             answer->value(QStringLiteral("code")).textOr());
    co_await std::move(signing);
}

// Asks for confirmation, then signs organization.review.close for the revision the card was drawn
// from. review is taken by value because the coroutine still reads it after the form has returned.
QCoro::Task<> closeReview(OrganizationManagementPageState* state, JsonObject review)
{
    QPointer<OrganizationManagementPageState> self(state);
    if (!self)
        co_return;
    AdminFormOptions options;
    options.confirm = QStringLiteral("Complete review");
    options.description = QStringLiteral("All required decisions must be recorded. Revoke decisions require actual grant "
                                         "removal and rotation.\n") +
                          review.value(QStringLiteral("title")).textOr();
    // The field list is empty, so the dialog only confirms; the one answer read from it is the
    // code.
    QCoro::Task<std::optional<JsonObject>> asked = state->form(QStringLiteral("Complete access review"), {}, options);
    const std::optional<JsonObject> answer = co_await std::move(asked);
    if (!answer || !self)
        co_return;
    const JsonObject data{{QStringLiteral("id"), review.value(QStringLiteral("id"))},
                          {QStringLiteral("baseRevision"), review.value(QStringLiteral("revision"))}};
    QCoro::Task<> signing = ManagementGovernance::signChange(self, QStringLiteral("organization.review.close"), data,
                                                             answer->value(QStringLiteral("code")).textOr());
    co_await std::move(signing);
}

// Registers only the page builder. The dialogs need no entry of their own, since the page's
// buttons call them directly.
void installReviewSections(ManagementSections& sections)
{
    sections.pages.insert(QStringLiteral("Reviews"), &reviewsPage);
}

}  // namespace quorvane::ManagementReviews
