/*
 * Builds the error texts and turns any exception into a string for display.
 */
#include "base/errors.h"

#include <utility>

namespace quorvane {

QuorvaneError::QuorvaneError(QString message) : m_message(std::move(message)) {}

const char* QuorvaneError::what() const noexcept
{
    // Built on first use because a base constructor cannot reach the derived `text()`; later calls
    // return the same buffer.
    if (m_what.empty())
        m_what = text().toStdString();
    return m_what.c_str();
}

ArgumentError::ArgumentError(QString name, QString message, QString value)
    : QuorvaneError(std::move(message)), m_name(std::move(name)), m_value(std::move(value))
{
}

QString ArgumentError::text() const
{
    // Name "port", message "Out of range" and value "0" give "Invalid argument (port): Out of
    // range: 0".
    QString result = QStringLiteral("Invalid argument");
    if (!m_name.isEmpty())
        result += QStringLiteral(" (%1)").arg(m_name);
    result += QStringLiteral(": ") + message();
    if (!m_value.isEmpty())
        result += QStringLiteral(": ") + m_value;
    return result;
}

// The base is initialised first, so the message reads `code` before it is moved into the member.
RemoteFailure::RemoteFailure(int status, QString code)
    : QuorvaneError(QStringLiteral("Server request failed: %1 (%2)").arg(code).arg(status)),
      m_status(status),
      m_code(std::move(code))
{
}

QString errorText(const std::exception& error)
{
    if (const auto* own = dynamic_cast<const QuorvaneError*>(&error))
        return own->text();
    return QString::fromUtf8(error.what());
}

}  // namespace quorvane
