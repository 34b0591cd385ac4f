#include "host/native_message_filter.h"

#include <QCoreApplication>

namespace quorvane::host {

NativeMessageFilter::NativeMessageFilter(std::shared_ptr<NativeMessageHook> hook) : m_hook(std::move(hook))
{
    QCoreApplication::instance()->installNativeEventFilter(this);
}

NativeMessageFilter::~NativeMessageFilter()
{
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool NativeMessageFilter::nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result)
{
    std::intptr_t answer = 0;
    if (!m_hook->handle(std::string_view(eventType.constData(), static_cast<std::size_t>(eventType.size())), message,
                        answer))
        return false;
    if (result)
        *result = static_cast<qintptr>(answer);
    return true;
}

}  // namespace quorvane::host
