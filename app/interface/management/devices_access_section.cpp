/*
 * Builds the Devices and Access pages from rows held in the console state, and runs the signed
 * changes and reads behind their buttons. A click starts a coroutine. The two changes, a device or
 * session action and a revocation, first ask through the state's form, and only an answer leads to
 * a request, which the state's run carries out. Access rows reach the page in two steps:
 * loadAccess stores them with their fetch time, and the redraw draws a card for each. The
 * coroutines hold the state through a QPointer, because the console can be closed while they wait.
 * Changing a filter stores the choice but does not load anything.
 */
#include "app/interface/management/devices_access_section.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/interface/design.h"
#include "app/interface/home_state.h"
#include "app/interface/management/management_export.h"
#include "app/interface/management/management_page.h"
#include "app/interface/management/management_sections.h"
#include "app/interface/management/management_state.h"
#include "app/interface/pages/flow_layout.h"
#include "app/interface/record_icons.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/management/organization_management_api.h"
#include "app/organization/rotation/security_loop.h"
#include "base/clock.h"
#include "base/errors.h"

namespace quorvane {

namespace {

using State = OrganizationManagementPageState;
// One spelling for reading device, session, member and access rows, for the signed data and for
// the first export column.
const QString kIdentityId = QStringLiteral("identityId");
// Put into the state's error by revokeAccess when the form is answered without the acknowledgement
// ticked.
const QString kUnacknowledged = QStringLiteral("Review and acknowledge inherited access before revoking.");

// Tries the keys in the order given and returns the first value that is not null, so the order is
// the order of preference. With {"deviceId", "id"}, a row whose deviceId is null and whose id is
// "d7" gives "d7". If every key is null the result is null too, which textOf turns into an empty
// string.
JsonValue firstOf(const JsonObject& row, std::initializer_list<const char*> keys)
{
    for (const char* key : keys) {
        const JsonValue value = row.value(QLatin1String(key));
        if (!value.isNull())
            return value;
    }
    return {};
}

// Text comes back as it is, without JSON quotes, and any other value as its JSON, so the number 3
// reads "3". Null becomes an empty string and not the word "null", which lets callers append the
// result without a check.
QString textOf(const JsonValue& value)
{
    if (value.isNull())
        return {};
    return value.isText() ? value.toText() : jsonEncode(value);
}

// Anything but a list gives an empty string. Items go through textOf, so a null item keeps its
// place as an empty one: ["a", null, "b"] with ", " reads "a, , b".
QString joined(const JsonValue& list, const QString& separator)
{
    QStringList items;
    if (list.isList())
        for (const JsonValue& item : list.toList())
            items.append(textOf(item));
    return items.join(separator);
}

// Both mouse and keyboard selection are on so that identifiers can be copied from the page.
// Without a parent the caller has to place the label in a layout or card, which then takes
// ownership.
QLabel* selectableText(const QString& text, QWidget* parent = nullptr)
{
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setTextStyle(label, TextStyle::Small);
    return label;
}

// A list row: optional icon, title, selectable subtitle and an optional trailing button.
QWidget* tile(const QString& title, const QString& subtitle, QWidget* trailing, const std::optional<QIcon>& icon = {})
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 4, 0, 4);
    if (icon) {
        auto* shown = new QLabel(row);
        shown->setPixmap(icon->pixmap(20, 20));
        layout->addWidget(shown, 0, Qt::AlignTop);
    }
    // This layout has no owner until addLayout hands it to the row below. The labels do not depend
    // on that, since they are created as children of the row.
    auto* column = new QVBoxLayout;
    auto* heading = new QLabel(title, row);
    heading->setWordWrap(true);
    setTextStyle(heading, TextStyle::Body);
    column->addWidget(heading);
    QLabel* details = selectableText(subtitle, row);
    details->setObjectName(QStringLiteral("tile-subtitle"));
    column->addWidget(details);
    layout->addLayout(column, 1);
    // Adding the button to the row's layout also makes the row its Qt parent, so it is deleted
    // together with the row when the page is rebuilt.
    if (trailing)
        layout->addWidget(trailing, 0, Qt::AlignVCenter);
    return row;
}

// A default-constructed consent, set explicitly on the device-security request. The revocation
// request leaves that option untouched.
IdentityConsent noConsent()
{
    return {};
}

// The sending half of deviceAction, started through the state's run once the form is answered. The
// arguments are taken by value because the coroutine outlives the call that started it. An
// exception from the request passes through the co_await to whoever awaits this task.
QCoro::Task<> signDeviceSecurity(QPointer<State> self, JsonObject data, QString code)
{
    if (!self)
        co_return;
    ManagementMutation options;
    options.path = QStringLiteral("/v1/organizations/device-security");
    options.identityConsent = noConsent();
    // Kept as a local so that it lives in the coroutine's frame until the request has finished.
    OrganizationManagementApi api = self->api();
    QCoro::Task<JsonObject> posted = api.mutate(QStringLiteral("organization.device-security"), std::move(data),
                                                std::move(code), std::move(options));
    co_await std::move(posted);
}

// The "All members" and "All items" choices have an empty id. Here that becomes no value, so the
// request goes out unfiltered instead of asking for a person or item named "".
std::optional<QString> filterOf(const QString& id)
{
    if (id.isEmpty())
        return std::nullopt;
    return id;
}

// Reads the access rows for the filters and, when the console is still shown, keeps them.
QCoro::Task<> loadAccess(QPointer<State> self, QString person, QString item)
{
    if (!self)
        co_return;
    OrganizationManagementApi api = self->api();
    const std::optional<QString> identity = filterOf(person);
    const std::optional<QString> resource = filterOf(item);
    QCoro::Task<QList<JsonObject>> read = api.access(identity, resource);
    QList<JsonObject> rows = co_await std::move(read);
    // The console may have been closed while the request was under way, so the pointer is tested
    // again before anything is stored. If the read throws, this point is not reached and the
    // earlier rows stay with their earlier time.
    if (!self)
        co_return;
    // Read after the reply has come in, so the caption on the page gives the time of arrival and
    // not the time of the request.
    const QDateTime fetched = self->home().clock().now().toLocalTime();
    // Rows and time change in the same redraw, so the page cannot show new rows under an old time.
    // The lambda borrows this coroutine's locals and therefore relies on being called before
    // redraw returns.
    self->redraw([&] {
        self->accessRows = std::move(rows);
        self->accessFetchedAt = fetched;
    });
}

// The sending half of revokeAccess. The order matters: record the rotation, send the revocation,
// start the rotations, reload the list. An exception in one step skips those after it, so a failed
// preparation means that no revocation is sent.
QCoro::Task<> signRevocation(QPointer<State> self, JsonObject data, QString code)
{
    if (!self)
        co_return;
    // These raw pointers serve the preparation only. After the first wait the manager and
    // organization are fetched again through the checked state.
    OrganizationConnections* connections = &self->manager();
    OrganizationAccess* access = &self->org();
    // The keys the member may hold are rotated whatever the server answers: the rotation is
    // recorded before the statement leaves this device.
    QCoro::Task<> prepared = OrganizationSecurity::prepareIncidentRotation(*connections, access);
    co_await std::move(prepared);
    if (!self)
        co_return;
    ManagementMutation options;
    options.path = QStringLiteral("/v1/organizations/access-revoke");
    OrganizationManagementApi api = self->api();
    QCoro::Task<JsonObject> posted =
        api.mutate(QStringLiteral("organization.access-revoke"), std::move(data), std::move(code), std::move(options));
    co_await std::move(posted);
    if (!self)
        co_return;
    // Reached only when the request returned without an exception. After a failed request the
    // rotation prepared above is already recorded, but it is not started from here.
    OrganizationSecurity::kickSecurityRotations(self->manager(), self->org());
    // The section's own filters, not the revoked row's: the list shows what the user chose.
    QCoro::Task<> reloaded = loadAccess(self, self->accessPerson, self->accessItem);
    co_await std::move(reloaded);
}

// Exports the rows that were last loaded. If the user has since picked another person or item
// without inspecting again, the export still matches the cards on the page and not the new choice.
QCoro::Task<> exportAccess(QPointer<State> self)
{
    if (!self)
        co_return;
    QCoro::Task<> written =
        exportAdministrationCsv(*self, QStringLiteral("access"), self->accessRows, accessExportColumns());
    co_await std::move(written);
}

// Entry point for the export button. It tests the pointer itself, so the click handler can pass it
// on unchecked. The second argument to run is false here and in inspect, which only read, while
// the two signed changes leave it at its default.
QCoro::Task<> runExportAccess(QPointer<State> self)
{
    if (!self)
        co_return;
    QCoro::Task<> ran = self->run([self]() { return exportAccess(self); }, false);
    co_await std::move(ran);
}

// Decides whether a card offers the revoke button. One path in state "pending" or "accepted" is
// enough, whatever the states of the others. An empty list, or a value that is not a list, gives
// false.
bool revocable(const JsonObject& row)
{
    const JsonValue paths = row.value(QStringLiteral("paths"));
    if (!paths.isList())
        return false;
    for (const JsonValue& path : paths.toList()) {
        const JsonValue state = path[QStringLiteral("state")];
        if (state == JsonValue("pending") || state == JsonValue("accepted"))
            return true;
    }
    return false;
}

// Builds the subtitle of one grant path. The lines for rights, key version, expiry and team appear
// only when the path has them, while "Granted by", "Path" and "Grant" are always written, with
// nothing after the label when the value is null.
QString pathDetails(State& state, const JsonObject& row, const JsonObject& path)
{
    const JsonValue sender = path.value(QStringLiteral("senderId"));
    // A null sender is not looked up as a member; the line simply ends after "Granted by".
    QString text = QStringLiteral("Granted by ") + (sender.isNull() ? QString() : state.memberName(sender));
    const JsonValue rights = path.value(QStringLiteral("rights"));
    if (rights.isList())
        text += QStringLiteral("\nGranted rights: ") + joined(rights, QStringLiteral(", "));
    const JsonValue epoch = path.value(QStringLiteral("epoch"));
    if (!epoch.isNull())
        text += QStringLiteral("\nGranted key version: ") + textOf(epoch);
    const JsonValue expires = path.value(QStringLiteral("expiresAt"));
    if (!expires.isNull())
        text += QStringLiteral("\nExpires: ") + state.time(expires);
    const JsonValue team = path.value(QStringLiteral("teamId"));
    if (!team.isNull())
        text += QStringLiteral("\nTeam: ") + textOf(team);
    // The inheritance chain is preferred, and the source id stands in when there is no list. The
    // chain ["a", "b"] reads "Path: a → b". An empty list still counts as a list and leaves the
    // line blank.
    const JsonValue inheritance = path.value(QStringLiteral("inheritancePath"));
    text += QStringLiteral("\nPath: ") + (inheritance.isList() ? joined(inheritance, QStringLiteral(" → "))
                                                               : textOf(path.value(QStringLiteral("sourceResourceId"))));
    text += QStringLiteral("\nGrant: ") + textOf(path.value(QStringLiteral("grantId")));
    Q_UNUSED(row);
    return text;
}

// Draws one access row: the raw ids, the revoke button when it applies, the rights and exposure
// tags, then a tile per grant path. The card title shows the names, so the ids are repeated inside
// for exact identification.
QWidget* accessCard(State& state, const JsonObject& row)
{
    const QString identityId = textOf(row.value(kIdentityId));
    const QString resourceId = textOf(row.value(QStringLiteral("resourceId")));
    QList<QWidget*> children;
    children.append(selectableText(QStringLiteral("Identity: ") + identityId + QStringLiteral("\nItem: ") + resourceId));
    // Both conditions must hold: the user may manage this member, and some path can still be
    // revoked. Otherwise the button is left out, unlike the device button, which stays visible but
    // disabled.
    if (state.canManageMember(identityId) && revocable(row)) {
        // The handler keeps a guarded pointer and its own copy of the row. The row passed in
        // belongs to the state's list, which the next load replaces.
        QPointer<State> target(&state);
        QPushButton* revoke = ManagementBlocks::action(state, QStringLiteral("Revoke access"), [target, row] {
            if (target)
                revokeAccess(target, row);
        });
        revoke->setObjectName(QStringLiteral("access-revoke"));
        auto* line = new QWidget;
        // Inside this block the layout hides the JSON parameter of the same name. The click
        // handler above has already captured the JSON row, so code that needs it must stay above
        // this line.
        auto* row = new QHBoxLayout(line);
        row->setContentsMargins(0, 0, 0, 0);
        row->addWidget(revoke);
        // Takes up the spare width so that the button keeps its natural size at the left.
        row->addStretch(1);
        children.append(line);
    }
    auto* tags = new QWidget;
    auto* flow = new FlowLayout(6, 6, tags);
    const JsonValue rights = row.value(QStringLiteral("rights"));
    if (rights.isList())
        for (const JsonValue& right : rights.toList())
            flow->addWidget(new Tag(textOf(right), QColor::fromRgba(kJade), tags));
    // Only a literal true adds the tag. A missing value or one of another type adds nothing, and
    // the same goes for the historical flag.
    if (row.value(QStringLiteral("pendingExposure")) == JsonValue(true))
        flow->addWidget(new Tag(QStringLiteral("Pending key exposure"), QColor::fromRgba(kAmber), tags));
    if (row.value(QStringLiteral("historicalExposure")) == JsonValue(true))
        flow->addWidget(new Tag(QStringLiteral("Historical exposure"), QColor::fromRgba(kAmber), tags));
    children.append(tags);
    const JsonValue paths = row.value(QStringLiteral("paths"));
    if (paths.isList()) {
        for (const JsonValue& entry : paths.toList()) {
            if (!entry.isObject())
                continue;
            const JsonObject& path = entry.toObject();
            QString title = accessPathKind(row, path) + QStringLiteral(" · ") + textOf(path.value(QStringLiteral("state")));
            // Only an explicit false marks the path; a path that does not say whether it is active
            // gets no remark. A full title can read "Direct access · accepted · currently
            // inactive".
            if (path.value(QStringLiteral("active")) == JsonValue(false))
                title += QStringLiteral(" · currently inactive");
            const bool recovery = path.value(QStringLiteral("recovery")) == JsonValue(true);
            QWidget* line = tile(title, pathDetails(state, row, path), nullptr,
                                 symbolIcon(recovery ? Symbol::Key : Symbol::Folder));
            line->setObjectName(QStringLiteral("access-path"));
            children.append(line);
        }
    }
    QWidget* card = ManagementBlocks::card(state.memberName(JsonValue(identityId)) + QStringLiteral(" → ") +
                                               state.resourceName(resourceId),
                                           children);
    card->setObjectName(QStringLiteral("access-card"));
    return card;
}

}  // namespace

// Recovery is tested first, so a custodian's path is named as such even when its source is the
// item itself. Otherwise the source decides: for item "r1", source "r1" is direct and source "g1"
// is inherited.
QString accessPathKind(const JsonObject& row, const JsonObject& path)
{
    if (path.value(QStringLiteral("recovery")) == JsonValue(true))
        return QStringLiteral("Recovery custodian");
    if (path.value(QStringLiteral("sourceResourceId")) == row.value(QStringLiteral("resourceId")))
        return QStringLiteral("Direct access");
    return QStringLiteral("Inherited access");
}

// The names are the keys of the access rows, so a renamed key has to change here as well as where
// the cards read it.
QStringList accessExportColumns()
{
    return {kIdentityId,
            QStringLiteral("resourceId"),
            QStringLiteral("rights"),
            QStringLiteral("pendingExposure"),
            QStringLiteral("historicalExposure"),
            QStringLiteral("paths")};
}

// --- Devices ----------------------------------------------------------------------------------------

QWidget* deviceTile(State& state, const JsonObject& device)
{
    const QString identityId = textOf(device.value(kIdentityId));
    // The title prefers a readable name and falls back to an id, while the id used for the action
    // prefers deviceId. A row holding only the id "d7" shows and blocks "d7".
    const QString name = textOf(firstOf(device, {"name", "deviceName", "id", "deviceId"}));
    const QString deviceId = textOf(firstOf(device, {"deviceId", "id"}));
    // Either flag is enough. It sets the status text and also disables the button, so a blocked
    // device cannot be sent for blocking again from here.
    const bool blocked = device.value(QStringLiteral("blocked")) == JsonValue(true) ||
                         device.value(QStringLiteral("revoked")) == JsonValue(true);
    QPointer<State> target(&state);
    // The task that deviceAction returns is dropped. A QCoro task starts at once and carries on
    // without its handle, so the click handler does not wait. The ids are captured by value
    // because the device row may be gone by the time of the click.
    QPushButton* block = ManagementBlocks::action(
        state, QStringLiteral("Block"),
        [target, identityId, deviceId] {
            if (target)
                deviceAction(target, identityId, QStringLiteral("block-device"), deviceId);
        },
        {.enabled = state.canManageMember(identityId) && !blocked});
    block->setObjectName(QStringLiteral("device-block"));
    QWidget* row = tile(name + QStringLiteral(" · ") + state.memberName(JsonValue(identityId)),
                        deviceId + QLatin1Char('\n') + (blocked ? QStringLiteral("Blocked") : QStringLiteral("Enrolled")) +
                            QStringLiteral(" · ") +
                            state.time(firstOf(device, {"lastServerActivity", "lastActivity", "created"})),
                        block);
    row->setObjectName(QStringLiteral("device-row"));
    return row;
}

QWidget* sessionTile(State& state, const JsonObject& session)
{
    const QString identityId = textOf(session.value(kIdentityId));
    const QString sessionId = textOf(firstOf(session, {"sessionId", "id"}));
    QPointer<State> target(&state);
    // Passes no device id, so the signed data names this one session. Leaving out the session id
    // as well would widen the action to all of the member's organization sessions.
    QPushButton* end = ManagementBlocks::action(
        state, QStringLiteral("End session"),
        [target, identityId, sessionId] {
            if (target)
                deviceAction(target, identityId, QStringLiteral("end-sessions"), std::nullopt, sessionId);
        },
        {.enabled = state.canManageMember(identityId)});
    end->setObjectName(QStringLiteral("session-end"));
    QWidget* row = tile(state.memberName(JsonValue(identityId)),
                        QStringLiteral("Device: ") + textOf(session.value(QStringLiteral("deviceId"))) +
                            QStringLiteral("\nExpires: ") + state.time(firstOf(session, {"expiresAt", "expires"})),
                        end);
    row->setObjectName(QStringLiteral("session-row"));
    return row;
}

QWidget* devicesPage(State& state)
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("devices-section"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(ManagementBlocks::caption(
        QStringLiteral("These actions affect this organization only. Blocked devices must complete fresh enrollment.")));
    QList<QWidget*> devices;
    // The rows come from the console state and nothing is requested here, so the page shows
    // whatever the state holds when it is drawn.
    const QList<JsonObject> deviceRows = state.rows(QStringLiteral("devices"));
    if (deviceRows.isEmpty())
        devices.append(ManagementBlocks::caption(QStringLiteral("No organization devices.")));
    for (const JsonObject& device : deviceRows)
        devices.append(deviceTile(state, device));
    layout->addWidget(ManagementBlocks::card(QStringLiteral("Registered organization devices"), devices));
    QList<QWidget*> sessions;
    const QList<JsonObject> sessionRows = state.rows(QStringLiteral("sessions"));
    if (sessionRows.isEmpty())
        sessions.append(ManagementBlocks::caption(QStringLiteral("No active sessions.")));
    for (const JsonObject& session : sessionRows)
        sessions.append(sessionTile(state, session));
    layout->addWidget(ManagementBlocks::card(QStringLiteral("Organization sessions"), sessions));
    layout->addStretch(1);
    return page;
}

QCoro::Task<> deviceAction(State* state, QString identityId, QString action, std::optional<QString> deviceId,
                           std::optional<QString> sessionId)
{
    // The raw pointer is used only until the form is awaited. From then on everything goes through
    // this guarded one, since the console may close while the form is open.
    QPointer<State> self(state);
    if (!self)
        co_return;
    // Names what the user is about to act on. The device id wins over the session id, and the
    // general text stays only when neither was given, which is the widest case.
    QString target = QStringLiteral("All organization sessions");
    if (deviceId)
        target = *deviceId;
    else if (sessionId)
        target = *sessionId;
    AdminFormOptions options;
    options.description = state->memberName(JsonValue(identityId)) + QLatin1Char('\n') + identityId + QLatin1Char('\n') + target;
    // Any action other than "block-device" gets the title for ending sessions, so a new action
    // needs its own case here.
    const QString title = action == QLatin1String("block-device") ? QStringLiteral("Block organization device")
                                                                  : QStringLiteral("End organization sessions");
    // No fields are passed, but a code is read from the answer below; the form adds that entry
    // itself.
    QCoro::Task<std::optional<JsonObject>> asked = state->form(title, {}, options);
    const std::optional<JsonObject> answer = co_await std::move(asked);
    // No answer means the user did not go ahead, and nothing is signed or sent.
    if (!answer || !self)
        co_return;
    // An id is added only when it was given. Its absence carries meaning, so an empty placeholder
    // must not be sent in its place.
    JsonObject data{{kIdentityId, identityId}, {QStringLiteral("action"), action}};
    if (deviceId)
        data.insert(QStringLiteral("deviceId"), *deviceId);
    if (sessionId)
        data.insert(QStringLiteral("sessionId"), *sessionId);
    const QString code = answer->value(QStringLiteral("code")).textOr();
    // The lambda is not a coroutine. It hands copies to signDeviceSecurity, whose own frame keeps
    // them, so nothing depends on how long the lambda lives.
    QCoro::Task<> ran = self->run([self, data, code]() { return signDeviceSecurity(self, data, code); });
    co_await std::move(ran);
}

// --- Access -----------------------------------------------------------------------------------------

QWidget* accessPage(State& state)
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("access-section"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    auto* notice = new Notice(QStringLiteral("Current permissions, pending key offers, historical exposure, and recovery "
                                             "custody are separate. Encrypted titles remain hidden unless this client has "
                                             "a decryption key."),
                              QColor::fromRgba(kAmber), page);
    notice->setObjectName(QStringLiteral("access-notice"));
    layout->addWidget(notice);

    QPointer<State> target(&state);
    auto* controls = new QWidget(page);
    auto* flow = new FlowLayout(10, 8, controls);
    // The first entry has an empty id, the same value as an unset filter, so it is the one shown
    // until a person is chosen.
    AdminOptions people{{QString(), QStringLiteral("All members")}};
    for (const JsonObject& member : state.members()) {
        const QString id = textOf(member.value(kIdentityId));
        people.append({id, state.memberName(JsonValue(id))});
    }
    // Choosing a person only stores the filter and redraws. The cards below keep showing the last
    // loaded rows until "Inspect access" is pressed.
    flow->addWidget(ManagementBlocks::select(state, QStringLiteral("Person"), state.accessPerson, people,
                                             [target](const QString& id) {
                                                 if (target)
                                                     target->redraw([&] { target->accessPerson = id; });
                                             },
                                             220));
    AdminOptions items{{QString(), QStringLiteral("All items")}};
    for (const JsonObject& resource : state.resources()) {
        const QString id = textOf(resource.value(QStringLiteral("id")));
        items.append({id, state.resourceName(id)});
    }
    flow->addWidget(ManagementBlocks::select(state, QStringLiteral("Credential or group"), state.accessItem, items,
                                             [target](const QString& id) {
                                                 if (target)
                                                     target->redraw([&] { target->accessItem = id; });
                                             },
                                             220));
    // The filters are read at the time of the click, not when the page was built. They are passed
    // as copies, which matters because inspect writes to those same two fields.
    QPushButton* inspecting = ManagementBlocks::action(state, QStringLiteral("Inspect access"), [target] {
        if (target)
            inspect(target, target->accessPerson, target->accessItem);
    });
    inspecting->setObjectName(QStringLiteral("access-inspect"));
    flow->addWidget(inspecting);
    QPushButton* exporting = ManagementBlocks::action(state, QStringLiteral("Export access"), [target] {
        runExportAccess(target);
    });
    exporting->setObjectName(QStringLiteral("access-export"));
    flow->addWidget(exporting);
    layout->addWidget(controls);

    // Empty until a load has succeeded, so the caption appears only once there is a snapshot to
    // date.
    if (state.accessFetchedAt) {
        QWidget* fetched = ManagementBlocks::caption(
            QStringLiteral("Access snapshot fetched ") +
            state.accessFetchedAt->toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) +
            QStringLiteral(" · server-reported effective access."));
        fetched->setObjectName(QStringLiteral("access-fetched"));
        layout->addWidget(fetched);
    }
    // Covers two cases with one text: nothing has been loaded yet, or the last load found no
    // matching rows. In the second case the fetch time above tells them apart.
    if (state.accessRows.isEmpty())
        layout->addWidget(ManagementBlocks::emptyState(QStringLiteral(
            "Select a person or an item, then choose Inspect access. No matching access has been loaded.")));
    for (const JsonObject& row : state.accessRows)
        layout->addWidget(accessCard(state, row));
    layout->addStretch(1);
    return page;
}

QCoro::Task<> inspect(State* state, QString identityId, QString resource)
{
    QPointer<State> self(state);
    if (!self)
        co_return;
    // Switching the section and setting both filters in one redraw lets the member detail view
    // call this too: the user lands on the Access page with the selectors already matching the
    // rows being loaded.
    state->redraw([&] {
        state->section = QStringLiteral("Access");
        state->accessPerson = identityId;
        state->accessItem = resource;
    });
    // The load gets the person and item it was called with, so a filter changed in the meantime
    // does not alter this request.
    QCoro::Task<> ran =
        state->run([self, identityId, resource]() { return loadAccess(self, identityId, resource); }, false);
    co_await std::move(ran);
}

// Takes the row by value because it is read while the form is prepared and the list it came from
// can be replaced. The revocation is sent only if the form is answered and the acknowledgement is
// ticked.
QCoro::Task<> revokeAccess(State* state, JsonObject row)
{
    QPointer<State> self(state);
    if (!self)
        co_return;
    const QString identityId = textOf(row.value(kIdentityId));
    const QString resourceId = textOf(row.value(QStringLiteral("resourceId")));
    // One line per grant path, with the source first and then its chain: source "s" with chain
    // ["a", "b"] reads "s → a → b". The user is asked to confirm having reviewed these lines, so a
    // path dropped here would go unseen.
    QStringList paths;
    const JsonValue listed = row.value(QStringLiteral("paths"));
    if (listed.isList())
        for (const JsonValue& path : listed.toList())
            if (path.isObject())
                paths.append(textOf(path[QStringLiteral("sourceResourceId")]) + QStringLiteral(" → ") +
                             joined(path[QStringLiteral("inheritancePath")], QStringLiteral(" → ")));
    AdminFormOptions options;
    options.confirm = QStringLiteral("Revoke access");
    options.description = state->memberName(JsonValue(identityId)) + QLatin1Char('\n') + identityId + QLatin1Char('\n') +
                          state->resourceName(resourceId) + QLatin1Char('\n') + resourceId +
                          QStringLiteral("\nRevoking inherited access removes its source grant and can remove access to "
                                         "the entire source subtree. Paths:\n") +
                          paths.join(QLatin1Char('\n'));
    AdminTextOptions reason;
    reason.multiline = true;
    reason.maxLength = 1000;
    QList<AdminField> fields{
        AdminField::text(QStringLiteral("reason"), QStringLiteral("Reason"), reason),
        AdminField::flag(QStringLiteral("confirmed"), QStringLiteral("I reviewed every direct and inherited grant path"),
                         false)};
    QCoro::Task<std::optional<JsonObject>> asked = state->form(QStringLiteral("Revoke credential access"), fields, options);
    const std::optional<JsonObject> answer = co_await std::move(asked);
    if (!answer || !self)
        co_return;
    // Revoking an inherited path takes the whole source grant away; the user must have seen them.
    if (answer->value(QStringLiteral("confirmed")) != JsonValue(true)) {
        // Set inside a redraw so that the message appears on the page. The coroutine ends here,
        // before any rotation is prepared, and the user has to start again from the card.
        self->redraw([&] { self->error = kUnacknowledged; });
        co_return;
    }
    // Names the member and the item but no single path, so the statement covers the access as a
    // whole. That is why the form lists every path first.
    JsonObject data{{kIdentityId, identityId},
                    {QStringLiteral("resourceId"), resourceId},
                    {QStringLiteral("reason"), answer->value(QStringLiteral("reason"))}};
    const QString code = answer->value(QStringLiteral("code")).textOr();
    QCoro::Task<> ran = self->run([self, data, code]() { return signRevocation(self, data, code); });
    co_await std::move(ran);
}

// The keys are the section names under which the console finds the pages. "Access" must stay equal
// to the name that inspect stores in the state, or the jump from the member view would not reach
// this page.
void installDevicesAccessSections(ManagementSections& sections)
{
    sections.pages.insert(QStringLiteral("Devices"), &devicesPage);
    sections.pages.insert(QStringLiteral("Access"), &accessPage);
}

}  // namespace quorvane
