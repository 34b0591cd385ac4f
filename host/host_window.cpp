#include "host/host_window.h"

#include "host/channel_host.h"

#include <QCloseEvent>
#include <QWindow>

namespace quorvane::host {

HostWindow::HostWindow()
{
    setWindowTitle(QString::fromLatin1(kWindowTitle));
    // The starting place and size are the window's outer ones, frame and title bar included, in
    // logical pixels that Qt scales by the screen's DPI. Qt places the client area, so the frame is
    // taken off once the native window exists and the system knows it. The application sets its
    // own size later.
    create();
    const QMargins frame = windowHandle() ? windowHandle()->frameMargins() : QMargins();
    setGeometry(QRect(kWindowX, kWindowY, kWindowWidth, kWindowHeight).marginsRemoved(frame));
}

void HostWindow::closeEvent(QCloseEvent* event)
{
    // The protected value leaves the clipboard before the window does.
    if (m_channel)
        m_channel->windowClosing();
    QWidget::closeEvent(event);
}

}  // namespace quorvane::host
