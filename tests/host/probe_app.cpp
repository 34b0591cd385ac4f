// A stand-in for the application code that reports what the host handed it, for the tests of the
// host executable. It writes one JSON report to $QUORVANE_PROBE_REPORT and then closes the window
// (or, with QUORVANE_PROBE_FAIL set, reports a failed start).
#include "base/host_channel.h"
#include "base/library_export.h"

#include <QFile>
#include <QTimer>
#include <QWidget>

#if defined(Q_OS_LINUX)
#include <sys/prctl.h>
#include <sys/resource.h>
#endif

extern "C" QUORVANE_EXPORT int quorvane_app_main(const QStringList* arguments, QWidget* window,
                                                 quorvane::HostChannel* channel)
{
    using namespace quorvane;
    JsonArray argumentList;
    for (const QString& argument : *arguments)
        argumentList.append(argument);
    JsonValue windowHandle;
    if (channel) {
        channel->call(QStringLiteral("windowHandle"), nullptr,
                      [&windowHandle](ChannelReply reply) { windowHandle = reply.value; });
    }
    bool coreDumpsPossible = true;
#if defined(Q_OS_LINUX)
    rlimit core{};
    coreDumpsPossible = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0 || (getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur != 0);
#endif
    const JsonObject report{
        {QStringLiteral("arguments"), argumentList},
        {QStringLiteral("title"), window ? window->windowTitle() : QString()},
        {QStringLiteral("width"), window ? window->width() : 0},
        {QStringLiteral("height"), window ? window->height() : 0},
        {QStringLiteral("outerWidth"), window ? window->frameGeometry().width() : 0},
        {QStringLiteral("outerHeight"), window ? window->frameGeometry().height() : 0},
        {QStringLiteral("coreDumpsPossible"), coreDumpsPossible},
        {QStringLiteral("windowHandleMatches"), window && windowHandle == JsonValue(static_cast<qint64>(window->winId()))},
    };
    QFile file(qEnvironmentVariable("QUORVANE_PROBE_REPORT"));
    if (file.open(QIODevice::WriteOnly))
        file.write(strictJsonEncodeUtf8(report));
    if (qEnvironmentVariableIsSet("QUORVANE_PROBE_FAIL"))
        return 1;
    QTimer::singleShot(0, window, [window] { window->close(); });
    return 0;
}
