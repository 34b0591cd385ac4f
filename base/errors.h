#pragma once
// The error types every layer throws. Each carries the message the interface shows; `text()` is
// the full text form ("Bad state: ...", "FormatException: ...") that some screens show unchanged.
// Plain value types, usable from any thread.

#include <QString>

#include <exception>
#include <string>

namespace quorvane {

class QuorvaneError : public std::exception {
public:
    explicit QuorvaneError(QString message);
    const QString& message() const { return m_message; }
    virtual QString text() const = 0;
    const char* what() const noexcept override;

private:
    QString m_message;
    mutable std::string m_what;
};

// A precondition of the system's state does not hold ("Bad state: " + message).
class StateError : public QuorvaneError {
public:
    using QuorvaneError::QuorvaneError;
    QString text() const override { return QStringLiteral("Bad state: ") + message(); }
};

// Input that is not in the expected form ("FormatException: " + message).
class FormatError : public QuorvaneError {
public:
    using QuorvaneError::QuorvaneError;
    QString text() const override { return QStringLiteral("FormatException: ") + message(); }
};

// A value of the wrong kind where a specific kind was required.
class TypeError : public QuorvaneError {
public:
    using QuorvaneError::QuorvaneError;
    QString text() const override { return message(); }
};

// An invalid argument: names the argument and, where useful, shows the offending value.
class ArgumentError : public QuorvaneError {
public:
    ArgumentError(QString name, QString message, QString value = {});
    const QString& name() const { return m_name; }
    const QString& value() const { return m_value; }
    QString text() const override;

private:
    QString m_name;
    QString m_value;
};

// A server's refusal: the HTTP status and the server's error code (or a local code such as
// "rate_limited"). Its text is "Server request failed: <code> (<status>)".
class RemoteFailure : public QuorvaneError {
public:
    RemoteFailure(int status, QString code);
    int status() const { return m_status; }
    const QString& code() const { return m_code; }
    QString text() const override { return message(); }

private:
    int m_status;
    QString m_code;
};

// The text a screen shows for any exception: a system error's text form, otherwise what().
QString errorText(const std::exception& error);

}  // namespace quorvane
