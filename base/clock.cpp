/*
 * Supplies the real clock as one shared object, created on the first call.
 */
#include "base/clock.h"

namespace quorvane {

namespace {
class SystemClock final : public Clock {
public:
    qint64 nowMs() const override { return QDateTime::currentMSecsSinceEpoch(); }
};
}  // namespace

Clock& Clock::system()
{
    static SystemClock clock;
    return clock;
}

}  // namespace quorvane
