#pragma once
// The one source of wall-clock time, injectable so tests never wait for real time to pass.
// Implementations are used on the interface thread unless they say otherwise.

#include <QDateTime>

namespace quorvane {

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since the Unix epoch.
    virtual qint64 nowMs() const = 0;
    QDateTime now() const { return QDateTime::fromMSecsSinceEpoch(nowMs()); }
    qint64 nowSeconds() const { return nowMs() / 1000; }

    // The real clock; lives for the whole run and is safe to read from any thread.
    static Clock& system();
};

// A clock that moves only when told to: for tests.
class ManualClock : public Clock {
public:
    explicit ManualClock(qint64 startMs = 1'700'000'000'000) : m_nowMs(startMs) {}
    qint64 nowMs() const override { return m_nowMs; }
    void setMs(qint64 ms) { m_nowMs = ms; }
    void advanceMs(qint64 ms) { m_nowMs += ms; }

private:
    qint64 m_nowMs;
};

}  // namespace quorvane
