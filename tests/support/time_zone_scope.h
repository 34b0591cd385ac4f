#pragma once
// TimeZoneScope: runs the test process under another POSIX time zone for as long as it lives, so a
// test can show that a time read or written without a zone does not depend on the device's zone.

#include <QByteArray>
#include <QtGlobal>

#include <ctime>

namespace quorvane::test {

class TimeZoneScope {
public:
    explicit TimeZoneScope(const char* zone) : m_had(qEnvironmentVariableIsSet("TZ")), m_old(qgetenv("TZ"))
    {
        qputenv("TZ", zone);
        tzset();
    }
    ~TimeZoneScope()
    {
        if (m_had)
            qputenv("TZ", m_old);
        else
            qunsetenv("TZ");
        tzset();
    }
    TimeZoneScope(const TimeZoneScope&) = delete;
    TimeZoneScope& operator=(const TimeZoneScope&) = delete;

private:
    bool m_had;
    QByteArray m_old;
};

}  // namespace quorvane::test
