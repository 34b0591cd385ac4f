/*
 * Turns one callback-style host call into a coroutine result. channelCall awaits a ReplyAwaiter,
 * whose handler puts the first reply into a state it shares with the awaiter; the reply then
 * leaves as a value, a ChannelError or a ChannelMissing.
 */
#include "app/core/channel_call.h"

#include <coroutine>
#include <memory>

namespace quorvane {

namespace {

// Awaits the one reply of a call, whether the host answers right away or later.
class ReplyAwaiter {
public:
    ReplyAwaiter(HostChannel* channel, QString method, JsonValue argument)
        : m_channel(channel), m_method(std::move(method)), m_argument(std::move(argument))
    {
    }

    bool await_ready() const noexcept { return false; }

    bool await_suspend(std::coroutine_handle<> handle)
    {
        // Shared with the reply handler, which the host may keep after this awaiter is gone.
        auto state = m_state;
        m_channel->call(m_method, m_argument, [state](ChannelReply reply) {
            // One reply counts; a second would overwrite the first or resume a coroutine that has
            // already moved on.
            if (state->answered)
                return;
            state->answered = true;
            state->reply = std::move(reply);
            // Null while call() is still running, so an immediate answer is only stored and
            // await_suspend carries on; a later one resumes the coroutine from inside the host's
            // callback.
            if (state->handle)
                state->handle.resume();
        });
        if (state->answered)
            return false;  // answered synchronously: carry on without suspending
        state->handle = handle;
        return true;
    }

    ChannelReply await_resume() { return std::move(m_state->reply); }

private:
    struct State {
        bool answered = false;
        ChannelReply reply;
        std::coroutine_handle<> handle;
    };
    HostChannel* m_channel;
    QString m_method;
    JsonValue m_argument;
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

}  // namespace

ChannelError::ChannelError(QString code, QString message) : QuorvaneError(std::move(message)), m_code(std::move(code)) {}

ChannelMissing::ChannelMissing(const QString& method)
    : QuorvaneError(QStringLiteral("No host serves \"%1\" on the channel \"%2\"")
                        .arg(method, QString::fromLatin1(kChannelName)))
{
}

QCoro::Task<JsonValue> channelCall(HostChannel* channel, QString method, JsonValue argument)
{
    if (!channel)
        throw ChannelMissing(method);
    ChannelReply reply = co_await ReplyAwaiter(channel, method, std::move(argument));
    if (reply.ok)
        co_return std::move(reply.value);
    // Tested before the general error, so an unknown method looks the same to the caller as a null
    // channel.
    if (reply.notImplemented)
        throw ChannelMissing(method);
    throw ChannelError(std::move(reply.code), std::move(reply.message));
}

}  // namespace quorvane
