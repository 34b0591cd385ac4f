#include "app/interface/app_main.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QLocale>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include "app/core/vault_store.h"
#include "app/organization/store_engines.h"
#include "app/interface/design.h"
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

QWidget* failureFrame()
{
    applyVaultTheme(vaultTheme(true));
    auto* frame = new QWidget;
    frame->setObjectName(QStringLiteral("storage-failure"));
    frame->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(frame);
    auto* text = new QLabel(QString::fromUtf8(kStorageFailure), frame);
    text->setObjectName(QStringLiteral("storage-failure-message"));
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    layout->addWidget(text);
    return frame;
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
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    prepareWindow(window);
    window->show();
    window->activateWindow();

    options.channel = channel;
    if (!options.engines)
        options.engines = createStoreEngines;
    auto* store = new VaultStore(std::move(options), window);
    try {
        store->initialize();
        if (arguments.contains(QStringLiteral("--demo"), Qt::CaseSensitive))
            store->openDemo();
        setContent(window, new QuorvaneApp(*store));
    } catch (...) {
        // Only the one sentence: no retry, no detail, no log line.
        setContent(window, failureFrame());
    }
    return 0;
}

}  // namespace quorvane
