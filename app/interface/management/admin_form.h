#pragma once
// The console's one confirmation dialog: it shows the inputs a change needs (AdminField), makes
// the user pick and confirm each affected person by full identity ID, asks for a fresh
// authenticator code, and answers the values. It signs and sends nothing. Interface thread only.

#include <QCoro/QCoroTask>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

#include "app/interface/management/admin_field.h"
#include "base/strict_json.h"

namespace quorvane {

class VaultHomeState;

// What the dialog asks of the organization it confirms a change for.
struct AdminFormSession {
    // Fails with the lock sentence once the organization or the identity locked since the dialog
    // opened (the generations are taken by whoever makes the session).
    std::function<void()> check;
    // The identity binding of a member as this device knows it now.
    std::function<QString(const QString& identityId)> binding;
    // The members an owner has verified in the organization: they need no comparison.
    std::function<QSet<QString>()> verifiedMembers;
};

// The named arguments of the dialog.
struct AdminFormOptions {
    QString confirm = QStringLiteral("Save");
    std::optional<QString> description{};
    bool mfa = true;
};

// Shows the dialog over the home screen and completes once it has closed: with the answer
// (confirmAdminForm), or none when it was cancelled or dismissed. Every input, the code included,
// is emptied before this returns, whichever way the dialog ended.
QCoro::Task<std::optional<JsonObject>> adminForm(VaultHomeState& home, AdminFormSession session, QString title,
                                                 QList<AdminField> fields, AdminFormOptions options = {});

}  // namespace quorvane
