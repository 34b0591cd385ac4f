#pragma once
// The host's end of the channel "quorvane/windows_hello": answers the application's methods, runs
// at most one Windows Hello ceremony on a worker thread, keeps the protected clipboard with its
// expiry, and sends "deviceLocked" when the session locks. Lives on the window thread; only the
// ceremony worker runs elsewhere, and it touches nothing but the runner and its own outcome.

#include "base/host_channel.h"
#include "host/host_services.h"

#include <QObject>

#include <memory>
#include <optional>
#include <thread>

namespace quorvane {
class Clock;
}

namespace quorvane::host {

// Error codes and messages of the channel.
namespace channel_errors {
inline const char kInvalidRequest[] = "hello_invalid_request";
inline const char kInvalidRequestMessage[] = "Invalid Windows Hello request";
inline const char kUnavailable[] = "hello_unavailable";
inline const char kUnavailableMessage[] = "Windows Hello is unavailable";
inline const char kCannotStartMessage[] = "Cannot start Windows Hello";
inline const char kBusy[] = "hello_busy";
inline const char kBusyMessage[] = "Another Windows Hello request is active";
inline const char kFailed[] = "hello_failed";
inline const char kWorkerMessage[] = "Cannot start Windows Hello worker";
inline const char kNotCompleted[] = "hello_cancelled_or_unavailable";
inline const char kNotCompletedMessage[] = "Windows Hello did not complete. Use TOTP or try again.";
inline const char kCancelled[] = "hello_cancelled";
inline const char kWindowClosedMessage[] = "Window closed";
}  // namespace channel_errors

// Limits of the protected copy.
inline constexpr qsizetype kMaxClipboardUnits = 1024 * 1024;
inline constexpr qint64 kMinClipboardSeconds = 1;
inline constexpr qint64 kMaxClipboardSeconds = 300;

class ChannelHost final : public QObject, public HostChannel {
    Q_OBJECT

public:
    // `clock` outlives the host. `windowHandle` is the native handle of the top-level window.
    ChannelHost(HostServices services, const Clock& clock, qint64 windowHandle);
    ~ChannelHost() override;
    Q_DISABLE_COPY_MOVE(ChannelHost)

    void call(const QString& method, const JsonValue& argument, ReplyHandler reply) override;
    void setNoticeHandler(NoticeHandler handler) override;

    // The window is about to close: the protected value goes, everything else stays.
    void windowClosing();
    // The user's session was locked.
    void sessionLocked();
    // The clipboard timer fired; the clock decides whether the value is due.
    void clipboardTimerTick();
    // The window is going away: empties the protected clipboard, cancels and joins a running
    // ceremony and answers its call "hello_cancelled". Later calls get a not-implemented reply.
    // Idempotent; the destructor runs it too.
    void shutdown();

    bool ceremonyRunning() const { return static_cast<bool>(m_pendingReply); }
    bool clipboardOutstanding() const { return m_clipboardMark.has_value(); }

private:
    ChannelReply secureClipboard(const JsonValue& argument);
    void clearSecureClipboard();
    ChannelReply cancel(const JsonValue& argument);
    // An immediate refusal, or nothing when `reply` became the pending reply of a started ceremony.
    std::optional<ChannelReply> startCeremony(const QString& method, const JsonValue& argument, ReplyHandler& reply);
    void runCeremony(std::optional<CeremonyRequest> request);
    void ceremonyFinished();

    HostServices m_services;
    const Clock& m_clock;
    const qint64 m_windowHandle;
    NoticeHandler m_noticeHandler;
    bool m_shutDown = false;

    // Protected clipboard: the mark of what the host wrote (none when nothing is outstanding),
    // the period asked for and the moment the value is due to go.
    std::optional<std::string> m_clipboardMark;
    qint64 m_clipboardPeriodMs = 0;
    qint64 m_clipboardDueMs = 0;

    // The one ceremony: its call's reply, the operation it runs for and the worker. The worker
    // writes only the outcome; the window thread reads it after joining.
    ReplyHandler m_pendingReply;
    QString m_operationId;
    std::thread m_worker;
    CeremonyOutcome m_outcome;
};

}  // namespace quorvane::host
