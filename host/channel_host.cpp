#include "host/channel_host.h"

#include "base/clock.h"

#include <QMetaObject>

#include <sodium.h>

namespace quorvane::host {

namespace {

using namespace channel_errors;

ChannelReply invalidRequest()
{
    return ChannelReply::failure(kInvalidRequest, kInvalidRequestMessage);
}

// A text that a Windows wide string can carry: not empty and no unpaired surrogate.
std::optional<std::u16string> wideText(const JsonValue& value)
{
    if (!value.isText() || value.toText().isEmpty() || !value.toText().isValidUtf16())
        return std::nullopt;
    const QString& text = value.toText();
    return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size()));
}

std::optional<Bytes> byteList(const JsonValue& value, std::size_t minBytes, std::size_t maxBytes)
{
    const std::optional<QByteArray> bytes = channelBytesOf(value);
    if (!bytes || static_cast<std::size_t>(bytes->size()) < minBytes || static_cast<std::size_t>(bytes->size()) > maxBytes)
        return std::nullopt;
    return Bytes(bytes->begin(), bytes->end());
}

// Reads and checks a ceremony's arguments; nothing when any is missing, of the wrong kind or out
// of its limits.
std::optional<CeremonyRequest> ceremonyRequest(CeremonyKind kind, const JsonValue& argument)
{
    CeremonyRequest request;
    request.kind = kind;
    auto rpId = wideText(argument["rpId"]);
    auto clientData = byteList(argument["clientDataJSON"], 1, kMaxClientDataBytes);
    if (!rpId || !clientData)
        return std::nullopt;
    request.rpId = std::move(*rpId);
    request.clientData = std::move(*clientData);

    if (kind == CeremonyKind::Get) {
        auto credentialId = byteList(argument["credentialId"], 1, kMaxCredentialIdBytes);
        if (!credentialId)
            return std::nullopt;
        request.credentialId = std::move(*credentialId);
        return request;
    }

    auto userId = byteList(argument["userId"], 1, kMaxUserIdBytes);
    auto userName = wideText(argument["userName"]);
    auto displayName = wideText(argument["displayName"]);
    const JsonValue excluded = argument["excludeCredentials"];
    if (!userId || !userName || !displayName || !excluded.isList())
        return std::nullopt;
    request.userId = std::move(*userId);
    request.userName = std::move(*userName);
    request.displayName = std::move(*displayName);
    for (const JsonValue& entry : excluded.toList()) {
        auto id = byteList(entry, 0, SIZE_MAX);
        if (!id)
            return std::nullopt;
        request.excludeCredentials.push_back(std::move(*id));
    }
    return request;
}

bool withinResultCap(const CeremonyOutcome& outcome)
{
    for (const auto& [key, bytes] : outcome.results) {
        if (bytes.size() > kMaxResultBytes)
            return false;
    }
    return true;
}

}  // namespace

ChannelHost::ChannelHost(HostServices services, const Clock& clock, qint64 windowHandle)
    : m_services(std::move(services)), m_clock(clock), m_windowHandle(windowHandle)
{
    if (m_services.sessionLock)
        m_services.sessionLock->start([this] { sessionLocked(); });
}

ChannelHost::~ChannelHost()
{
    shutdown();
}

void ChannelHost::setNoticeHandler(NoticeHandler handler)
{
    if (!m_shutDown)
        m_noticeHandler = std::move(handler);
}

void ChannelHost::call(const QString& method, const JsonValue& argument, ReplyHandler reply)
{
    if (!reply)
        reply = [](ChannelReply) {};
    if (m_shutDown) {
        reply(ChannelReply::missingMethod());
        return;
    }
    // Worked out first and sent last, so a reply handler that throws can never be answered twice.
    std::optional<ChannelReply> answer;
    try {
        if (method == QLatin1String("clearSecureClipboard")) {
            clearSecureClipboard();
            answer = ChannelReply::success(nullptr);
        } else if (method == QLatin1String("secureClipboard")) {
            answer = secureClipboard(argument);
        } else if (method == QLatin1String("windowHandle")) {
            answer = ChannelReply::success(m_windowHandle);
        } else if (method == QLatin1String("available")) {
            const bool available =
                m_services.ceremonies->usable() && m_services.ceremonies->platformAuthenticatorAvailable();
            answer = ChannelReply::success(available);
        } else if (method == QLatin1String("cancel")) {
            answer = cancel(argument);
        } else if (method == QLatin1String("create") || method == QLatin1String("get")) {
            answer = startCeremony(method, argument, reply);
        } else {
            answer = ChannelReply::missingMethod();
        }
    } catch (...) {
        // A failure on the window thread before the reply became the pending one.
        if (reply)
            answer = invalidRequest();
    }
    if (answer && reply)
        reply(std::move(*answer));
}

ChannelReply ChannelHost::secureClipboard(const JsonValue& argument)
{
    if (!argument.isObject())
        return invalidRequest();
    const JsonValue text = argument["text"];
    if (!text.isText() || text.toText().isEmpty() || !text.toText().isValidUtf16())
        return invalidRequest();
    if (text.toText().size() > kMaxClipboardUnits)
        return invalidRequest();
    const JsonValue seconds = argument["clearAfterSeconds"];
    if (!seconds.isInteger() || seconds.toInteger() < kMinClipboardSeconds || seconds.toInteger() > kMaxClipboardSeconds)
        return invalidRequest();

    ClipboardAdapter& clipboard = *m_services.clipboard;
    if (!clipboard.open())
        return invalidRequest();
    if (!clipboard.empty()) {
        clipboard.close();
        return invalidRequest();
    }
    std::u16string wide(reinterpret_cast<const char16_t*>(text.toText().utf16()),
                        static_cast<std::size_t>(text.toText().size()));
    const bool written = clipboard.putProtectedText(wide);
    // The host's own copy of the secret goes as soon as the clipboard holds it (or refused it).
    sodium_memzero(wide.data(), wide.size() * sizeof(char16_t));
    if (!written) {
        clipboard.empty();
        clipboard.close();
        return invalidRequest();
    }
    clipboard.close();
    m_clipboardMark = clipboard.contentMark();

    const qint64 periodMs = seconds.toInteger() * 1000;
    m_clipboardPeriodMs = periodMs;
    m_clipboardDueMs = m_clock.nowMs() + periodMs;
    if (!m_services.clipboardTimer->start(static_cast<int>(periodMs), [this] { clipboardTimerTick(); })) {
        clearSecureClipboard();
        return invalidRequest();
    }
    return ChannelReply::success(nullptr);
}

void ChannelHost::clearSecureClipboard()
{
    if (!m_clipboardMark)
        return;
    ClipboardAdapter& clipboard = *m_services.clipboard;
    // Busy: the record and the timer stay, so the next tick tries again.
    if (!clipboard.open())
        return;
    // Only the value the host wrote is removed; anything written since is left alone.
    if (clipboard.ownedByUs() && clipboard.contentMark() == *m_clipboardMark) {
        if (!clipboard.empty()) {
            clipboard.close();
            return;
        }
    }
    m_clipboardMark.reset();
    clipboard.close();
    m_services.clipboardTimer->stop();
}

void ChannelHost::clipboardTimerTick()
{
    if (!m_clipboardMark) {
        m_services.clipboardTimer->stop();
        return;
    }
    const qint64 remainingMs = m_clipboardDueMs - m_clock.nowMs();
    if (remainingMs > 0) {
        // An early tick: wait out the rest of the period.
        m_services.clipboardTimer->start(static_cast<int>(remainingMs), [this] { clipboardTimerTick(); });
        return;
    }
    clearSecureClipboard();
    if (m_clipboardMark) {
        // The clipboard was busy: try again one period later.
        m_clipboardDueMs = m_clock.nowMs() + m_clipboardPeriodMs;
        m_services.clipboardTimer->start(static_cast<int>(m_clipboardPeriodMs), [this] { clipboardTimerTick(); });
    }
}

ChannelReply ChannelHost::cancel(const JsonValue& argument)
{
    if (m_pendingReply && !argument.isNull()) {
        if (!argument.isText())
            return invalidRequest();
        if (argument.toText() == m_operationId)
            m_services.ceremonies->cancelOperation();
    }
    return ChannelReply::success(nullptr);
}

std::optional<ChannelReply> ChannelHost::startCeremony(const QString& method, const JsonValue& argument,
                                                       ReplyHandler& reply)
{
    CeremonyRunner& runner = *m_services.ceremonies;
    if (!runner.usable())
        return ChannelReply::failure(kUnavailable, kUnavailableMessage);
    if (m_pendingReply)
        return ChannelReply::failure(kBusy, kBusyMessage);
    if (!argument.isObject() || !argument["operationId"].isText())
        return invalidRequest();
    if (!runner.beginOperation())
        return ChannelReply::failure(kUnavailable, kCannotStartMessage);

    // Read here so the worker gets plain values of its own; a request that does not pass still
    // goes through the worker and ends "hello_failed" like one the authenticator could not use.
    const CeremonyKind kind = method == QLatin1String("create") ? CeremonyKind::Create : CeremonyKind::Get;
    std::optional<CeremonyRequest> request = ceremonyRequest(kind, argument);
    m_operationId = argument["operationId"].toText();
    m_outcome = {};
    m_pendingReply = std::move(reply);
    reply = nullptr;
    try {
        m_worker = std::thread(&ChannelHost::runCeremony, this, std::move(request));
    } catch (...) {
        ReplyHandler pending = std::move(m_pendingReply);
        m_pendingReply = nullptr;
        m_operationId.clear();
        pending(ChannelReply::failure(kFailed, kWorkerMessage));
    }
    return std::nullopt;
}

void ChannelHost::runCeremony(std::optional<CeremonyRequest> request)
{
    CeremonyOutcome outcome;
    try {
        if (request) {
            outcome = m_services.ceremonies->run(*request);
            if (outcome.status == CeremonyStatus::Completed && !withinResultCap(outcome))
                outcome = {CeremonyStatus::Failed, {}};
        }
    } catch (...) {
        outcome = {CeremonyStatus::Failed, {}};
    }
    m_outcome = std::move(outcome);
    QMetaObject::invokeMethod(this, &ChannelHost::ceremonyFinished, Qt::QueuedConnection);
}

void ChannelHost::ceremonyFinished()
{
    if (m_worker.joinable())
        m_worker.join();
    if (!m_pendingReply || m_shutDown)
        return;
    ReplyHandler reply = std::move(m_pendingReply);
    m_pendingReply = nullptr;
    m_operationId.clear();
    CeremonyOutcome outcome = std::move(m_outcome);
    m_outcome = {};
    switch (outcome.status) {
    case CeremonyStatus::Completed: {
        JsonObject results;
        for (const auto& [key, bytes] : outcome.results) {
            results.insert(QString::fromStdString(key),
                           channelBytes(QByteArray(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<qsizetype>(bytes.size()))));
        }
        reply(ChannelReply::success(std::move(results)));
        break;
    }
    case CeremonyStatus::NotCompleted:
        reply(ChannelReply::failure(kNotCompleted, kNotCompletedMessage));
        break;
    case CeremonyStatus::Failed:
        reply(ChannelReply::failure(kFailed, kNotCompletedMessage));
        break;
    }
}

void ChannelHost::windowClosing()
{
    if (!m_shutDown)
        clearSecureClipboard();
}

void ChannelHost::sessionLocked()
{
    if (m_shutDown)
        return;
    clearSecureClipboard();
    if (m_pendingReply)
        m_services.ceremonies->cancelOperation();
    // The handler may replace itself while it runs.
    const NoticeHandler notice = m_noticeHandler;
    if (notice)
        notice(QStringLiteral("deviceLocked"));
}

void ChannelHost::shutdown()
{
    if (m_shutDown)
        return;
    clearSecureClipboard();
    m_shutDown = true;
    m_services.clipboardTimer->stop();
    m_services.sessionLock.reset();
    m_noticeHandler = nullptr;
    if (m_worker.joinable()) {
        m_services.ceremonies->cancelOperation();
        m_worker.join();
    }
    m_outcome = {};
    if (m_pendingReply) {
        ReplyHandler reply = std::move(m_pendingReply);
        m_pendingReply = nullptr;
        m_operationId.clear();
        reply(ChannelReply::failure(kCancelled, kWindowClosedMessage));
    }
}

}  // namespace quorvane::host
