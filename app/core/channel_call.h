#pragma once
// The application's side of the channel "quorvane/windows_hello": one call to the host becomes an
// awaitable reply. Interface thread only.

#include "base/errors.h"
#include "base/host_channel.h"

#include <QCoroTask>

namespace quorvane {

// The host answered a call with an error: its code (e.g. "hello_busy") and its message.
class ChannelError : public QuorvaneError {
public:
    ChannelError(QString code, QString message);
    const QString& code() const { return m_code; }
    QString text() const override { return message(); }

private:
    QString m_code;
};

// No host serves the channel, or the host does not know the method.
class ChannelMissing : public QuorvaneError {
public:
    explicit ChannelMissing(const QString& method);
    QString text() const override { return message(); }
};

// Sends `method` with its one argument (a map, a text for "cancel", null where the method takes
// none) and waits for the reply. Returns the reply's value; throws ChannelError for an error
// answer and ChannelMissing when `channel` is null or the method is not implemented.
// `channel` must outlive the reply.
QCoro::Task<JsonValue> channelCall(HostChannel* channel, QString method, JsonValue argument = nullptr);

}  // namespace quorvane
