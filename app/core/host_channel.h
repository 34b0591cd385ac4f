#pragma once
// The one channel between the application code and the host ("quorvane/windows_hello"): a method
// name plus a JSON map of arguments from the application to the host, exactly one reply per call,
// and notices ("deviceLocked") from the host to the application. Plain C++ so that the host and
// the dynamically loaded application share no Qt meta-object. Interface thread only.

#include "app/core/strict_json.h"

#include <QString>

#include <functional>

namespace quorvane {

inline constexpr char kChannelName[] = "quorvane/windows_hello";

struct ChannelReply {
    bool ok = false;
    JsonValue value;  // when ok
    QString code;     // when not ok: the error code, e.g. "hello_cancelled"
    QString message;  // when not ok: the error message

    static ChannelReply success(JsonValue value) { return {true, std::move(value), {}, {}}; }
    static ChannelReply failure(QString code, QString message)
    {
        return {false, {}, std::move(code), std::move(message)};
    }
};

class HostChannel {
public:
    using ReplyHandler = std::function<void(ChannelReply)>;
    using NoticeHandler = std::function<void(const QString& notice)>;

    virtual ~HostChannel() = default;

    // Sends one call. `reply` runs exactly once, later or right away, on the interface thread.
    virtual void call(const QString& method, const JsonObject& arguments, ReplyHandler reply) = 0;

    // The one receiver of the host's notices; replaces any earlier one. An empty handler detaches.
    virtual void setNoticeHandler(NoticeHandler handler) = 0;
};

}  // namespace quorvane
