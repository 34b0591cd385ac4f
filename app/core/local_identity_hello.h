#pragma once
// LocalIdentityHello: lets the native security library protect and unlock the local identity with
// Windows Hello. It fetches the top-level window handle from the host and adds it to the native
// "local_hello_enroll" and "local_hello_unlock" requests so the prompt shows over our window.
// One per store; interface thread only.

#include "base/strict_json.h"

#include <QCoro/QCoroTask>
#include <QString>

namespace quorvane {

class HostChannel;
class SecurityCore;

class LocalIdentityHello {
public:
    // Neither is owned; both must outlive this object. `channel` may be null (no host).
    LocalIdentityHello(SecurityCore& security, HostChannel* channel);

    QCoro::Task<JsonObject> enroll(JsonObject request);
    QCoro::Task<JsonObject> unlock(JsonObject request);
    QCoro::Task<> remove(QString credentialId);
    // Advances the cancellation counter. A running request is not interrupted: the store drops
    // its result by its own generation check.
    QCoro::Task<> cancel();
    qint64 cancellations() const { return m_cancellations; }

private:
    QCoro::Task<JsonObject> call(QString op, JsonObject request);

    SecurityCore& m_security;
    HostChannel* m_channel;
    qint64 m_cancellations = 0;
};

}  // namespace quorvane
