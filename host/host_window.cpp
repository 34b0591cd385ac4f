#include "host/host_window.h"

#include "host/channel_host.h"

#include <QCloseEvent>

namespace quorvane::host {

HostWindow::HostWindow()
{
    setWindowTitle(QString::fromLatin1(kWindowTitle));
    // Logical pixels: Qt scales them by the screen's DPI. The application sets its own size later.
    setGeometry(kWindowX, kWindowY, kWindowWidth, kWindowHeight);
}

void HostWindow::closeEvent(QCloseEvent* event)
{
    // The protected value leaves the clipboard before the window does.
    if (m_channel)
        m_channel->windowClosing();
    QWidget::closeEvent(event);
}

}  // namespace quorvane::host
