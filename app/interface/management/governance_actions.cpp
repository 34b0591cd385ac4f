/*
 * Carries a confirmed governance change from a console page to the server, and builds two small
 * pieces of its display: a row of buttons and indented JSON. signChange hands the console's run a
 * closure, and that closure starts signNow, which does the sending. For a change that takes access
 * away, signNow wraps the sending between recording a key rotation and starting the security work.
 * The display helpers hold no state and don't touch the signing path.
 */
#include "app/interface/management/governance_actions.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QWidget>

#include "app/interface/management/management_state.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/rotation/security_loop.h"

namespace quorvane::ManagementGovernance {

namespace {

// The signing itself: a coroutine of its own whose parameters are values, so nothing it reads
// lives in a lambda's captures.
QCoro::Task<> signNow(OrganizationManagementApi api, QString operation, JsonObject data, QString code,
                      SignOptions options)
{
    OrganizationConnections& connections = api.connections();
    OrganizationAccess* access = &api.workspace();
    // Both generations are read before the first co_await, so they describe the session in which
    // the user confirmed the change.
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    // Recorded before signing, so a removal the server accepts always has its rotation waiting.
    if (options.incidentRotation)
        co_await OrganizationSecurity::prepareIncidentRotation(connections, access);
    QCoro::Task<JsonObject> sent = api.mutate(std::move(operation), std::move(data), std::move(code), options.mutation);
    co_await std::move(sent);
    // The lock generation is compared first, so access is not read through once that number has
    // moved. A mismatch skips just the kick; the statement has already been sent by then.
    if (options.incidentRotation && connections.lockGeneration() == lockGeneration && access->generation == generation)
        OrganizationSecurity::kickSecurityRotations(connections, *access);
}

// An object or list with members opens a new level, while scalars and empty containers go to
// jsonEncode on the current line. With {"a":[1]} at depth 0, "a" is indented by two spaces, the 1
// by four, the list's bracket by two and the last brace by none.
void appendIndented(QString& out, const JsonValue& value, int depth)
{
    const QString pad(2 * (depth + 1), QLatin1Char(' '));
    const QString closing(2 * depth, QLatin1Char(' '));
    if (value.isObject() && !value.toObject().isEmpty()) {
        out += QLatin1Char('{');
        bool first = true;
        for (const auto& [key, member] : value.toObject()) {
            // The key goes through the encoder as well, which gives it quotes and escapes.
            out += (first ? QStringLiteral("\n") : QStringLiteral(",\n")) + pad + jsonEncode(JsonValue(key)) +
                   QStringLiteral(": ");
            appendIndented(out, member, depth + 1);
            first = false;
        }
        out += QLatin1Char('\n') + closing + QLatin1Char('}');
    } else if (value.isList() && !value.toList().isEmpty()) {
        out += QLatin1Char('[');
        bool first = true;
        for (const JsonValue& element : value.toList()) {
            out += (first ? QStringLiteral("\n") : QStringLiteral(",\n")) + pad;
            appendIndented(out, element, depth + 1);
            first = false;
        }
        out += QLatin1Char('\n') + closing + QLatin1Char(']');
    } else {
        out += jsonEncode(value);
    }
}

}  // namespace

// A null console ends the task at once with nothing signed.
QCoro::Task<> signChange(OrganizationManagementPageState* console, QString operation, JsonObject data, QString code,
                         SignOptions options)
{
    if (!console)
        co_return;
    OrganizationManagementApi api = console->api();
    QCoro::Task<> ran = console->run([api, operation, data, code, options]() {
        return signNow(api, operation, data, code, options);
    });
    co_await std::move(ran);
}

// The row is returned without a parent, so the caller must place it in a layout or delete it.
QWidget* buttonRow(const QList<QWidget*>& buttons)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    for (QWidget* button : buttons)
        layout->addWidget(button);
    layout->addStretch(1);
    return row;
}

QString indentedJson(const JsonValue& value)
{
    QString out;
    appendIndented(out, value, 0);
    return out;
}

}  // namespace quorvane::ManagementGovernance
