#include "app/interface/dialogs/backup_dialogs.h"

#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollArea>
#include <QStringDecoder>
#include <QVBoxLayout>

#include <memory>
#include <optional>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "base/clock.h"
#include "base/errors.h"
#include "app/core/off_thread.h"
#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/dialogs/recovery_kit.h"
#include "app/interface/dialogs/secret_dialog.h"
#include "app/interface/focus_handover.h"
#include "app/interface/home_state.h"
#include "app/interface/secure_secret_widgets.h"

namespace quorvane {

namespace {

constexpr int kRestoreWidth = 470;
constexpr int kConfirmWidth = 410;
constexpr int kConfirmed = 1;

// The failure's text form with its first "Bad state: " removed.
QString shownFailure(const std::exception& failure)
{
    QString text = errorText(failure);
    const QString prefix = QStringLiteral("Bad state: ");
    const qsizetype at = text.indexOf(prefix);
    if (at >= 0)
        text.remove(at, prefix.size());
    return text;
}

// The yes-or-no question before a backup that keeps unreadable objects.
QDialog* buildExportQuestion(QWidget* parent, int unreadable)
{
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("ask-dialog"));
    DialogColumns columns = frameDialog(dialog, QStringLiteral("Export backup with unreadable records?"), kConfirmWidth);
    QLabel* body = bodyText(QString::number(unreadable) +
                                QStringLiteral(" unreadable encrypted objects will be preserved. Healthy records can still "
                                               "be restored; the unreadable objects remain quarantined."),
                            columns.column);
    body->setObjectName(QStringLiteral("ask-body"));
    columns.content->addWidget(body);
    QPushButton* cancel = vaultButton(QStringLiteral("Cancel"), ButtonKind::Text, dialog);
    cancel->setObjectName(QStringLiteral("ask-cancel"));
    QPushButton* confirm = vaultButton(QStringLiteral("Export backup"), ButtonKind::Filled, dialog);
    confirm->setObjectName(QStringLiteral("ask-confirm"));
    for (QPushButton* button : {cancel, confirm}) {
        button->setAutoDefault(false);
        columns.actions->addWidget(button);
    }
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(confirm, &QPushButton::clicked, dialog, [dialog] { dialog->done(kConfirmed); });
    return dialog;
}

// Replaces the file at `path` with the text, flushed to disk before it takes the old file's place.
void writeBackupFile(const QString& path, const QString& text)
{
    QSaveFile file(path);
    const QByteArray bytes = text.toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw StateError(QStringLiteral("The backup file could not be written: ") + file.errorString());
}

const QString kTooLargeFile = QStringLiteral("Backup exceeds the supported size");
const QString kNotAFile = QStringLiteral("The chosen backup is not a regular file.");
const QString kNotABackup = QStringLiteral("The chosen file is not a Velmaris backup.");

// What reading the chosen file gave: its text, or the sentence to show (none: end silently).
struct BackupFileRead {
    std::optional<QString> text;
    QString refusal;
};

// True when the first byte after leading white space opens a JSON object.
bool opensObject(const QByteArray& bytes)
{
    for (const char c : bytes) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
            continue;
        return c == '{';
    }
    return false;
}

// The file as UTF-8 text. Any thread. Only a regular file is read, and at most one byte over the
// limit, whatever its reported size: a device or a pipe behind the name would otherwise never
// end or never answer.
BackupFileRead readBackupFile(const QString& path)
{
    QFile file;
#ifdef Q_OS_UNIX
    // Without waiting: opening a pipe for reading would block until some writer came.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return {};
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return {std::nullopt, kNotAFile};
    }
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return {};
    }
#else
    if (!QFileInfo(path).isFile())
        return {std::nullopt, kNotAFile};
    file.setFileName(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
#endif
    const QByteArray bytes = file.read(kBackupMaxBytes + 1);
    if (file.error() != QFileDevice::NoError)
        return {};
    if (bytes.size() > kBackupMaxBytes)
        return {std::nullopt, kTooLargeFile};
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return {};
    if (!opensObject(bytes))
        return {std::nullopt, kNotABackup};
    return {std::move(text), {}};
}

// The widgets of the restore dialog that its steps change.
struct RestoreView {
    QPointer<QDialog> dialog;
    QPointer<QLineEdit> recoveryKey;
    QPointer<QLineEdit> newPassword;
    QPointer<QLineEdit> confirmPassword;
    QPointer<Notice> error;
    QPointer<QPushButton> cancel;
    QPointer<QPushButton> submit;
    // The backup text read before the dialog opened; dropped with the dialog.
    QString backupText;

    bool open() const { return dialog && dialog->isVisible(); }
    static QString textOf(const QPointer<QLineEdit>& input) { return input ? input->text() : QString(); }

    void setWorking(bool working) const
    {
        // Qt would pass the focus of the pressed button on to the recovery key, selected as the
        // focus comes in, where the next key replaces it: the dialog holds it meanwhile.
        if (cancel && dialog)
            setEnabledHoldingFocus(cancel, !working, dialog);
        if (submit && dialog) {
            setEnabledHoldingFocus(submit, !working, dialog);
            submit->setText(working ? QStringLiteral("Verifying…") : QStringLiteral("Verify and restore"));
        }
    }
    void setError(const QString& text) const
    {
        if (!error)
            return;
        error->setMessage(text);
        error->show();
    }
};

QCoro::Task<> verifyAndRestore(QPointer<VaultHomeState> state, std::shared_ptr<RestoreView> view)
{
    view->setWorking(true);
    std::optional<QString> failure;
    try {
        const QString newPassword = RestoreView::textOf(view->newPassword);
        if (newPassword != RestoreView::textOf(view->confirmPassword))
            throw StateError(QStringLiteral("Passwords do not match"));
        QCoro::Task<> restoring = state->s().restore(view->backupText, RestoreView::textOf(view->recoveryKey), newPassword);
        co_await std::move(restoring);
    } catch (const std::exception& thrown) {
        failure = shownFailure(thrown);
    }
    if (failure) {
        if (view->open()) {
            view->setError(*failure);
            view->setWorking(false);
        }
        co_return;
    }
    if (view->open())
        view->dialog->done(QDialog::Accepted);
    if (!state)
        co_return;
    state->mutate([&state] {
        state->server(QStringLiteral("local"));
        state->page = QStringLiteral("workspace");
        state->groupId.reset();
    });
    state->touch();
    const int unreadable = state->s().quarantinedObjectCount();
    state->toast(unreadable == 0 ? QStringLiteral("Identity restored. Export a fresh backup.")
                                 : QStringLiteral("Identity restored. ") + QString::number(unreadable) +
                                       QStringLiteral(" unreadable encrypted objects were preserved in quarantine."));
}

QLineEdit* secretLine(const QString& key)
{
    auto* input = new QLineEdit;
    input->setObjectName(key);
    input->setEchoMode(QLineEdit::Password);
    return input;
}

QDialog* buildRestoreDialog(QWidget* parent, QPointer<VaultHomeState> state, std::shared_ptr<RestoreView> view)
{
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("restore-dialog"));
    refuseWindowClose(dialog);
    DialogColumns columns = frameDialog(dialog, QStringLiteral("Restore your identity"), kRestoreWidth);
    QWidget* column = columns.column;
    view->dialog = dialog;

    columns.content->addWidget(new Notice(QStringLiteral("This replaces the local vault after the backup is verified. It "
                                                         "does not restore server memberships or reset MFA."),
                                          QColor::fromRgba(kAmber), column));
    view->recoveryKey = secretLine(QStringLiteral("restore-recovery-key"));
    view->newPassword = secretLine(QStringLiteral("restore-new-password"));
    view->confirmPassword = secretLine(QStringLiteral("restore-confirm-password"));
    const std::pair<QString, QLineEdit*> fields[] = {
        {QStringLiteral("Emergency recovery key"), view->recoveryKey},
        {QStringLiteral("New master password"), view->newPassword},
        {QStringLiteral("Confirm new password"), view->confirmPassword},
    };
    for (const auto& [label, input] : fields) {
        columns.content->addWidget(gap(14, column));
        columns.content->addWidget(labelField(label, secretInput(input), column));
    }
    auto* error = new Notice(QString(), QColor::fromRgba(kRed), column);
    error->setObjectName(QStringLiteral("restore-error"));
    error->hide();
    view->error = error;
    columns.content->addWidget(gap(14, column));
    columns.content->addWidget(error);

    QPushButton* cancel = vaultButton(QStringLiteral("Cancel"), ButtonKind::Text, dialog);
    cancel->setObjectName(QStringLiteral("restore-cancel"));
    QPushButton* submit = vaultButton(QStringLiteral("Verify and restore"), ButtonKind::Filled, dialog);
    submit->setObjectName(QStringLiteral("restore-submit"));
    for (QPushButton* button : {cancel, submit}) {
        button->setAutoDefault(false);
        columns.actions->addWidget(button);
    }
    view->cancel = cancel;
    view->submit = submit;
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    // However the dialog closes (Cancel, success, a lock), the typed secrets go at that moment.
    for (const auto& [label, input] : fields)
        QObject::connect(dialog, &QDialog::finished, input, &QLineEdit::clear);
    QObject::connect(submit, &QPushButton::clicked, dialog, [state, view] {
        if (state)
            verifyAndRestore(state, view);
    });
    return dialog;
}

}  // namespace

namespace Dialogs {

QString suggestedBackupName(qint64 epochMs)
{
    return QStringLiteral("velmaris-") + QString::number(epochMs) + QLatin1Char('.') +
           QString::fromLatin1(kBackupExtension);
}

QCoro::Task<> exportBackup(VaultHomeState& state)
{
    QPointer<VaultHomeState> self(&state);
    try {
        const int unreadable = state.s().quarantinedObjectCount();
        if (unreadable > 0) {
            // Built before the wait: GCC 12 may destroy a temporary of a co_await expression twice.
            auto question = state.managedDialog(
                [unreadable](QWidget* parent) { return buildExportQuestion(parent, unreadable); });
            const std::optional<int> answer = co_await std::move(question);
            if (answer != kConfirmed || !self)
                co_return;
        }
        const QString text = co_await self->s().backup();
        if (!self)
            co_return;
        // Named after the backup text is ready, so every export suggests a name of its own.
        const QString suggested = suggestedBackupName(self->clock().nowMs());
        auto choosing = self->saveFileDialog(QStringLiteral("Export encrypted backup"), suggested,
                                             QString::fromLatin1(kBackupFileFilter));
        const std::optional<QString> path = co_await std::move(choosing);
        if (!path || !self)
            co_return;
        writeBackupFile(*path, text);
        self->toast(QStringLiteral("Encrypted backup exported"));
    } catch (const std::exception& failure) {
        if (self)
            self->toast(shownFailure(failure));
    }
}

QCoro::Task<> restoreIdentity(VaultHomeState& state)
{
    QPointer<VaultHomeState> self(&state);
    auto choosing = state.openFileDialog(QStringLiteral("Restore from a recovery backup"),
                                         QString::fromLatin1(kBackupFileFilter));
    const std::optional<QString> path = co_await std::move(choosing);
    if (!path || !self)
        co_return;
    // Refused before reading: a file of exactly the limit is still read.
    if (QFileInfo(*path).size() > kBackupMaxBytes) {
        self->toast(kTooLargeFile);
        co_return;
    }
    // Read and decoded on a worker: up to 32 MiB must not freeze the window.
    // Named before the co_await: GCC 12 corrupts a lambda temporary built inside one.
    std::function<BackupFileRead()> reading = [file = *path] { return readBackupFile(file); };
    BackupFileRead read = co_await onWorkerThread(std::move(reading));
    if (!self || !self->home())
        co_return;
    if (!read.text) {
        if (!read.refusal.isEmpty())
            self->toast(read.refusal);
        co_return;
    }

    auto view = std::make_shared<RestoreView>();
    view->backupText = std::move(*read.text);
    // The inputs are emptied by managedDialog however the dialog closes.
    auto restoring = self->managedDialog(
        [self, view](QWidget* parent) { return buildRestoreDialog(parent, self, view); }, /*barrierDismissible=*/false);
    co_await std::move(restoring);
    view->backupText.clear();
    if (self)
        co_await showPendingRecoveryKit(*self);
}

}  // namespace Dialogs

}  // namespace quorvane
