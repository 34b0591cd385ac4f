#include "app/interface/app_main.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QLocale>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include "base/errors.h"
#include "base/host_channel.h"
#include "app/core/data_folder_lock.h"
#include "app/core/vault_store.h"
#include "app/organization/vault/personal_vault.h"
#include "app/interface/design.h"
#include "app/interface/single_instance.h"
#include "app/interface/vault_home.h"

namespace quorvane {

namespace {

const QSize kWindowSize(1380, 880);
const QSize kMinimumWindowSize(1000, 680);

// Out of full screen, maximised or minimised; then size, centre, minimum size and title.
void prepareWindow(QWidget* window)
{
    window->setWindowState(Qt::WindowNoState);
    window->resize(kWindowSize);
    if (QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(0, 0), kWindowSize);
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
    window->setMinimumSize(kMinimumWindowSize);
    window->setWindowTitle(QStringLiteral("Velmaris"));
}

// The window's one content widget; replaces whatever the window held.
void setContent(QWidget* window, QWidget* content)
{
    QLayout* layout = window->layout();
    if (!layout) {
        layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    while (QLayoutItem* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    layout->addWidget(content);
}

QWidget* failureFrame(const QString& sentence)
{
    applyVaultTheme(vaultTheme(true));
    auto* frame = new QWidget;
    frame->setObjectName(QStringLiteral("storage-failure"));
    frame->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(frame);
    auto* text = new QLabel(sentence, frame);
    text->setObjectName(QStringLiteral("storage-failure-message"));
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    layout->addWidget(text);
    return frame;
}

// Out of the minimised state, shown, on top and focused.
void bringForward(QWidget* window)
{
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace

int startApplication(const QStringList& arguments, QWidget* window, HostChannel* channel)
{
    return startApplication(arguments, window, channel, VaultStoreOptions{});
}

int startApplication(const QStringList& arguments, QWidget* window, HostChannel* channel, VaultStoreOptions options)
{
    if (!window)
        return 1;
    // A second start on the same data folder brings the running window forward instead of opening
    // the vault again: two stores on one database would delete each other's records.
    const QString dataFolder = options.dataFolder.isEmpty() ? VaultStore::defaultDataFolder() : options.dataFolder;
    if (SingleInstance::handOver(dataFolder))
        return kAppHandedOver;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    prepareWindow(window);
    window->show();
    window->activateWindow();

    options.channel = channel;
    if (!options.engines)
        options.engines = createSyncingStoreEngines;
    auto* store = new VaultStore(std::move(options), window);
    try {
        store->initialize();
        auto* instance = new SingleInstance(dataFolder, window);
        QObject::connect(instance, &SingleInstance::activationRequested, window, [window] { bringForward(window); });
        if (arguments.contains(QStringLiteral("--demo"), Qt::CaseSensitive))
            store->openDemo();
        setContent(window, new QuorvaneApp(*store));
    } catch (const StateError& failure) {
        // Another window holds this vault but did not answer the hand-over (it is still starting,
        // or hangs): say so, rather than blame the installation.
        const bool inUse = failure.message() == QLatin1String(kDataFolderInUse);
        setContent(window, failureFrame(QString::fromUtf8(inUse ? kDataFolderInUse : kStorageFailure)));
    } catch (...) {
        // Only the one sentence: no retry, no detail, no log line.
        setContent(window, failureFrame(QString::fromUtf8(kStorageFailure)));
    }
    return 0;
}

}  // namespace quorvane
