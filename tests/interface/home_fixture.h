#pragma once
// A started application in a window: a real store on a temporary data folder, a manual clock and
// a scripted host channel that records calls and answers as told.

#include <QCoreApplication>
#include <QStringList>
#include <QWidget>

#include <deque>

#include "base/clock.h"
#include "base/host_channel.h"
#include "app/core/vault_store.h"
#include "app/interface/app_main.h"
#include "app/interface/home_state.h"
#include "app/interface/vault_home.h"
#include "tests/support/temp_dir.h"

namespace quorvane::test {

// Lets the event loop run the deferred rebuilds and deletions, as it would between two user
// actions.
inline void settle()
{
    for (int turn = 0; turn < 6; ++turn) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// The host's side of the channel as the application sees it: every call is recorded and answered
// at once, with success unless a failure was queued for it.
class ScriptedChannel : public HostChannel {
public:
    struct Call {
        QString method;
        JsonValue argument;
    };

    void call(const QString& method, const JsonValue& argument, ReplyHandler reply) override
    {
        calls.push_back({method, argument});
        if (!failures.empty()) {
            ChannelReply failure = failures.front();
            failures.pop_front();
            reply(failure);
            return;
        }
        reply(ChannelReply::success(JsonValue(true)));
    }

    void setNoticeHandler(NoticeHandler handler) override { m_notices = std::move(handler); }

    void notify(const QString& notice)
    {
        if (m_notices)
            m_notices(notice);
    }

    std::vector<Call> calls;
    std::deque<ChannelReply> failures;

private:
    NoticeHandler m_notices;
};

// One channel per process, as the host gives the application one channel for its whole run.
inline ScriptedChannel& processChannel()
{
    static ScriptedChannel channel;
    return channel;
}

class StartedApp {
    TempDataDir m_data;  // first in, last out: the store's database lives in it

public:
    explicit StartedApp(QStringList arguments = {QStringLiteral("--demo")}, QString dataFolder = {})
    {
        processChannel().calls.clear();
        processChannel().failures.clear();
        VaultStoreOptions options;
        options.dataFolder = dataFolder.isEmpty() ? m_data.path() : dataFolder;
        options.libraryFolder = binaryDir();
        options.clock = &clock;
        result = startApplication(arguments, &window, &processChannel(), std::move(options));
        QCoreApplication::processEvents();
    }

    VaultStore& store() const { return *window.findChild<VaultStore*>(); }
    VaultHome* home() const { return window.findChild<VaultHome*>(); }
    VaultHomeState& state() const { return home()->state(); }
    ScriptedChannel& channel() const { return processChannel(); }

    ManualClock clock;
    QWidget window;
    int result = -1;
};

}  // namespace quorvane::test
