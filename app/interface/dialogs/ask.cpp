// The one yes-or-no confirmation of the interface.
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/interface/design.h"
#include "app/interface/dialogs/dialog_frame.h"
#include "app/interface/dialogs/dialogs.h"
#include "app/interface/home_state.h"

namespace quorvane {

namespace {

constexpr int kConfirmed = 1;

QDialog* buildConfirmation(QWidget* parent, const QString& title, const QString& body, const QString& action)
{
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("ask-dialog"));
    DialogFrame frame(dialog, title, 410);
    auto* text = new QLabel(body, frame.contentWidget());
    text->setObjectName(QStringLiteral("ask-body"));
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    frame.content()->addWidget(text);
    QPushButton* cancel = vaultButton(QStringLiteral("Cancel"), ButtonKind::Text, dialog);
    cancel->setObjectName(QStringLiteral("ask-cancel"));
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    frame.actions()->addWidget(cancel);
    QPushButton* confirm = vaultButton(action, ButtonKind::Filled, dialog);
    confirm->setObjectName(QStringLiteral("ask-confirm"));
    QObject::connect(confirm, &QPushButton::clicked, dialog, [dialog] { dialog->done(kConfirmed); });
    frame.actions()->addWidget(confirm);
    return dialog;
}

}  // namespace

namespace Dialogs {

QCoro::Task<bool> ask(VaultHomeState& state, QString title, QString body, QString action)
{
    // The dialog is requested in a statement of its own and only then awaited: temporaries in an
    // awaited expression are destroyed twice by the compiler this project builds with.
    std::function<QDialog*(QWidget*)> build = [title, body, action](QWidget* parent) {
        return buildConfirmation(parent, title, body, action);
    };
    QCoro::Task<std::optional<int>> closing = state.managedDialog(std::move(build));
    const std::optional<int> result = co_await std::move(closing);
    co_return result == kConfirmed;
}

}  // namespace Dialogs

}  // namespace quorvane
