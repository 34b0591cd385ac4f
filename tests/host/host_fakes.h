#pragma once
// Stand-ins for the two platform pieces these machines lack: the Windows platform authenticator
// and the Windows clipboard (open/owner/sequence-number semantics). Plus small helpers that wait
// for the channel's replies on the event loop.

#include "host/ceremony_runner.h"
#include "host/channel_host.h"
#include "host/clipboard_adapter.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace quorvane::test {

// An authenticator whose ceremonies block until the test finishes them or the host cancels them.
class FakeAuthenticator final : public host::CeremonyRunner {
public:
    bool usableLibrary = true;
    bool platformAuthenticator = true;
    bool cancellationIdsAvailable = true;
    // When set, ceremonies end at once with this outcome instead of blocking.
    std::optional<host::CeremonyOutcome> immediateOutcome;

    bool usable() const override { return usableLibrary; }
    bool platformAuthenticatorAvailable() override { return platformAuthenticator; }
    bool beginOperation() override
    {
        std::lock_guard lock(m_mutex);
        m_cancelled = false;
        m_finished.reset();
        return cancellationIdsAvailable;
    }
    host::CeremonyOutcome run(const host::CeremonyRequest& request) override
    {
        std::unique_lock lock(m_mutex);
        m_requests.push_back(request);
        m_running = true;
        m_changed.notify_all();
        if (!immediateOutcome)
            m_changed.wait(lock, [this] { return m_cancelled || m_finished.has_value(); });
        m_running = false;
        if (immediateOutcome)
            return *immediateOutcome;
        return m_cancelled ? host::CeremonyOutcome{host::CeremonyStatus::NotCompleted, {}} : *m_finished;
    }
    void cancelOperation() override
    {
        std::lock_guard lock(m_mutex);
        ++m_cancels;
        m_cancelled = true;
        m_changed.notify_all();
    }

    // Blocks the test until a ceremony has reached the authenticator.
    void waitUntilRunning()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_running; });
    }
    // The user completes the running ceremony.
    void finish(host::CeremonyOutcome outcome)
    {
        std::lock_guard lock(m_mutex);
        m_finished = std::move(outcome);
        m_changed.notify_all();
    }
    int cancels() const
    {
        std::lock_guard lock(m_mutex);
        return m_cancels;
    }
    std::vector<host::CeremonyRequest> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_running = false;
    bool m_cancelled = false;
    int m_cancels = 0;
    std::optional<host::CeremonyOutcome> m_finished;
    std::vector<host::CeremonyRequest> m_requests;
};

// The Windows clipboard as the host sees it: one owner, a sequence number bumped by every write,
// and other programs that may hold it open or write to it.
class FakeClipboard final : public host::ClipboardAdapter {
public:
    enum class Owner { Nobody, Host, OtherProgram };

    std::u16string text;
    bool protectionHints = false;
    Owner owner = Owner::Nobody;
    std::uint32_t sequence = 1;
    bool heldOpenByOther = false;
    bool refuseEmpty = false;
    bool refuseData = false;
    bool isOpen = false;

    bool open() override
    {
        if (heldOpenByOther || isOpen)
            return false;
        isOpen = true;
        return true;
    }
    void close() override { isOpen = false; }
    bool empty() override
    {
        if (!isOpen || refuseEmpty)
            return false;
        text.clear();
        protectionHints = false;
        owner = Owner::Host;
        ++sequence;
        return true;
    }
    bool putProtectedText(const std::u16string& value) override
    {
        if (!isOpen || refuseData)
            return false;
        text = value;
        protectionHints = true;
        ++sequence;
        return true;
    }
    bool ownedByUs() override { return owner == Owner::Host; }
    std::string contentMark() override { return std::to_string(sequence); }

    // Another program copies something of its own.
    void otherProgramCopies(const std::u16string& value)
    {
        text = value;
        protectionHints = false;
        owner = Owner::OtherProgram;
        ++sequence;
    }
};

// A clipboard timer that only records what the host asked of it; tests fire it by hand.
class RecordingTimer final : public host::ClipboardTimer {
public:
    bool active = false;
    int periodMs = 0;
    bool refuseStart = false;

    bool start(int period, std::function<void()> tickHandler) override
    {
        if (refuseStart)
            return false;
        active = true;
        periodMs = period;
        tick = std::move(tickHandler);
        return true;
    }
    void stop() override { active = false; }
    // The timer fires.
    void fire()
    {
        if (active && tick) {
            const auto handler = tick;
            handler();
        }
    }

    std::function<void()> tick;
};

// Collects the replies of channel calls.
struct ReplyBox {
    std::vector<ChannelReply> replies;
    HostChannel::ReplyHandler handler()
    {
        return [this](ChannelReply reply) { replies.push_back(std::move(reply)); };
    }
    // Runs the event loop until `count` replies arrived (the ceremony worker posts its completion).
    void waitFor(std::size_t count)
    {
        while (replies.size() < count)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
};

inline QString text16(const std::u16string& text)
{
    return QString(reinterpret_cast<const QChar*>(text.data()), static_cast<qsizetype>(text.size()));
}

}  // namespace quorvane::test
