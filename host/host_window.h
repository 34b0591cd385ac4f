#pragma once
// The one top-level window "Velmaris". The application code builds its whole interface inside it;
// the window itself draws nothing and only tells the channel host that it is closing. Window thread.

#include <QWidget>

namespace quorvane::host {

class ChannelHost;

inline constexpr char kWindowTitle[] = "Velmaris";
// The outer rectangle the window starts with, frame and title bar included.
inline constexpr int kWindowX = 10;
inline constexpr int kWindowY = 10;
inline constexpr int kWindowWidth = 1380;
inline constexpr int kWindowHeight = 880;

class HostWindow final : public QWidget {
public:
    HostWindow();

    // `channel` is not owned; pass nullptr before it goes away.
    void setChannelHost(ChannelHost* channel) { m_channel = channel; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    ChannelHost* m_channel = nullptr;
};

}  // namespace quorvane::host
