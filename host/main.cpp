// The host executable: opens the window "Velmaris", serves the channel "quorvane/windows_hello" and
// hands both to the application code in data/app.so beside the executable (the build passes that
// path in, from the rule that places the library). Exit code 1 when the window or the application
// code cannot be brought up, 0 after a normal close and when the application handed over to a
// window already running on the same vault.
#include "base/clock.h"
#include "base/host_channel.h"
#include "base/library_export.h"
#include "host/channel_host.h"
#include "host/host_window.h"
#include "host/native_message_filter.h"
#include "host/platform/host_platform.h"

#include <QApplication>
#include <QDir>
#include <QLibrary>

#include <cstdio>
#include <optional>

#if defined(Q_OS_LINUX)
#include <sys/prctl.h>
#include <sys/resource.h>
#endif

#if defined(Q_OS_UNIX)
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

using AppMain = int (*)(const QStringList*, QWidget*, quorvane::HostChannel*);

void fail(const QString& message)
{
    std::fprintf(stderr, "Velmaris: %s\n", qPrintable(message));
}

// A core dump of this process would hold the open vault in plain text: none is ever written, and
// other processes of the same user cannot attach to read its memory either.
void disableCoreDumps()
{
#if defined(Q_OS_LINUX)
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

// Without any display Qt would abort; the program reports it and exits 1 instead.
bool displayAvailable()
{
#if defined(Q_OS_LINUX)
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
#else
    return true;
#endif
}

#if defined(Q_OS_UNIX)
// A termination request (the session ending, `kill`, Ctrl+C) closes the window the normal way, so
// the protected clipboard is emptied and a waiting call is answered. The handler only writes one
// byte; the event loop does the rest.
int terminationPipe[2] = {-1, -1};

void onTerminationSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(terminationPipe[1], &byte, 1);
}

void catchTerminationSignals()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, terminationPipe) != 0)
        return;
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaction(signal, &action, nullptr);
}

void closeOnTermination(QWidget& window, QObject& owner)
{
    if (terminationPipe[0] < 0)
        return;
    auto* notifier = new QSocketNotifier(terminationPipe[0], QSocketNotifier::Read, &owner);
    QObject::connect(notifier, &QSocketNotifier::activated, &window, [notifier, &window] {
        char byte = 0;
        [[maybe_unused]] const ssize_t read = ::read(terminationPipe[0], &byte, 1);
        notifier->setEnabled(false);
        window.close();
        QCoreApplication::quit();
    });
}
#endif

}  // namespace

int main(int argc, char** argv)
{
    using namespace quorvane;
    using namespace quorvane::host;
    disableCoreDumps();

    attachToParentConsole();
    // Everything after the program name goes to the application code, in order and unchanged.
    QStringList arguments;
    for (const std::u16string& argument : programArguments(argc, argv))
        arguments.append(QString::fromStdU16String(argument));

#if defined(Q_OS_UNIX)
    catchTerminationSignals();
#endif
    if (!displayAvailable()) {
        fail(QStringLiteral("no display is available for the window."));
        return 1;
    }
    QApplication application(argc, argv);
    application.setApplicationName(QStringLiteral("Quorvane"));

    HostWindow window;
    if (window.winId() == 0) {
        fail(QStringLiteral("the window could not be created."));
        return 1;
    }
#if defined(Q_OS_UNIX)
    closeOnTermination(window, application);
#endif
    const auto nativeWindow = static_cast<NativeWindow>(window.winId());
    applySystemTheme(nativeWindow);
    excludeFromCapture(nativeWindow);

    const QString path =
        QDir(QCoreApplication::applicationDirPath()).filePath(QString::fromUtf8(QUORVANE_APP_LIBRARY));
    QLibrary library(path);
    auto entry = reinterpret_cast<AppMain>(library.resolve(kAppEntryPoint));
    if (!entry) {
        fail(QStringLiteral("the application code could not be loaded (%1).").arg(library.errorString()));
        return 1;
    }

    PlatformServices platform = createHostServices(nativeWindow);
    std::optional<NativeMessageFilter> messages;
    if (platform.messageHook)
        messages.emplace(platform.messageHook);
    ChannelHost channel(std::move(platform.services), Clock::system(), static_cast<qint64>(window.winId()));
    window.setChannelHost(&channel);
    const int started = entry(&arguments, &window, &channel);
    if (started == kAppHandedOver) {
        channel.shutdown();
        window.setChannelHost(nullptr);
        return 0;
    }
    if (started != 0) {
        channel.shutdown();
        window.setChannelHost(nullptr);
        fail(QStringLiteral("the application code could not start."));
        return 1;
    }
    // The application shows the window itself once its first screen is ready; this covers one
    // that leaves it to the host.
    if (!window.isVisible())
        window.show();
    const int code = application.exec();
    channel.shutdown();
    window.setChannelHost(nullptr);
    return code;
}
