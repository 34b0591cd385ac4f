#pragma once
// The one channel between the application code and the host ("quorvane/windows_hello"): a method
// name plus one argument value (usually a map) from the application to the host, exactly one reply
// per call, and notices ("deviceLocked") from the host to the application. Plain C++ so that the
// host and the dynamically loaded application share no Qt meta-object. Interface thread only.

#include "base/strict_json.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace quorvane {

inline constexpr char kChannelName[] = "quorvane/windows_hello";

// What the application's entry returns besides 0 (its interface came up) and 1 (it could not
// start): another running window of the same data folder was brought forward instead, and the
// host ends at once, without showing its own window.
inline constexpr int kAppHandedOver = 2;

struct ChannelReply {
    bool ok = false;
    JsonValue value;  // when ok
    QString code;     // when not ok: the error code, e.g. "hello_cancelled"
    QString message;  // when not ok: the error message
    // The host does not know the method (or no longer serves the channel). Never set with `ok`.
    bool notImplemented = false;

    static ChannelReply success(JsonValue value) { return {true, std::move(value), {}, {}, false}; }
    static ChannelReply failure(QString code, QString message)
    {
        return {false, {}, std::move(code), std::move(message), false};
    }
    static ChannelReply missingMethod()
    {
        return {false, {}, QStringLiteral("not_implemented"), QStringLiteral("Method not implemented"), true};
    }
};

class HostChannel {
public:
    using ReplyHandler = std::function<void(ChannelReply)>;
    using NoticeHandler = std::function<void(const QString& notice)>;

    virtual ~HostChannel() = default;

    // Sends one call. `argument` is the method's one value: a map for most methods, a text for
    // "cancel", null where the method takes none. `reply` runs exactly once, later or right away,
    // on the interface thread.
    virtual void call(const QString& method, const JsonValue& argument, ReplyHandler reply) = 0;

    // The one receiver of the host's notices; replaces any earlier one. An empty handler detaches.
    virtual void setNoticeHandler(NoticeHandler handler) = 0;
};

// Byte lists cross the channel as lists of integers 0 to 255: JSON has no byte kind of its own.
JsonValue channelBytes(const QByteArray& bytes);
// The bytes of a byte list; nothing when `value` is not a list of integers 0 to 255.
std::optional<QByteArray> channelBytesOf(const JsonValue& value);

}  // namespace quorvane
