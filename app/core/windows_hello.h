#pragma once
// WindowsHello: the application's side of the host's Windows Hello ceremonies over the channel
// "quorvane/windows_hello": availability, WebAuthn registration and assertion for organization
// servers, cancellation, and the host's session-lock notices (deviceLocks). Host refusals reach
// the caller as ChannelError (channel_call.h). Interface thread only.

#include "app/core/channel_call.h"
#include "base/errors.h"
#include "base/strict_json.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

namespace quorvane {

class HostChannel;

// The broadcast of the host's "deviceLocked" notices; events arrive from the event loop, and a
// listener that connects after a notice does not receive it.
class DeviceLocks : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void deviceLocked();
};

class WindowsHello {
public:
    // `channel` is not owned and may be null (no host); it must outlive this object.
    explicit WindowsHello(HostChannel* channel) : m_channel(channel) {}

    // False when no host serves the channel, when the host answers with an error or with null.
    QCoro::Task<bool> available();
    // Runs a registration (`create`) or assertion for an organization server and returns the
    // credential JSON the server expects.
    QCoro::Task<JsonObject> ceremony(QString operationId, QString origin, JsonObject response, bool create);
    // Asks the host to cancel the ceremony `operationId`; failures are ignored.
    QCoro::Task<> cancel(QString operationId);

    // The process-wide notice stream; the first call installs the handler on `channel`.
    static DeviceLocks& deviceLocks(HostChannel* channel);

    static QString encode(const QByteArray& bytes);
    static QByteArray decode(const QString& text);  // FormatError on invalid base64

private:
    HostChannel* m_channel;
};

}  // namespace quorvane
