#pragma once
// Hands the toolkit's native messages to the platform's message hook before Qt handles them, for
// as long as this object lives. Window thread.

#include "host/platform/host_platform.h"

#include <QAbstractNativeEventFilter>

#include <memory>

namespace quorvane::host {

class NativeMessageFilter final : public QAbstractNativeEventFilter {
public:
    // Installs itself in the running application, which must outlive it.
    explicit NativeMessageFilter(std::shared_ptr<NativeMessageHook> hook);
    ~NativeMessageFilter() override;
    Q_DISABLE_COPY_MOVE(NativeMessageFilter)

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    std::shared_ptr<NativeMessageHook> m_hook;
};

}  // namespace quorvane::host
