#pragma once
// Drives the built security library through its C entry points, exactly as the application does:
// loaded at run time by absolute path, one JSON text in, one JSON text out.

#include "base/strict_json.h"

#include <QString>

#include <ostream>

namespace quorvane::test {

class SecurityLibrary {
public:
    // Loads libquorvane_security.so from the folder of the built programs (fails the test if absent).
    SecurityLibrary();

    // The raw reply text for a raw request (nullptr sends a null pointer).
    QByteArray callRaw(const char* request) const;
    // The reply decoded with the strict decoder; the reply must be strict JSON.
    JsonObject call(const JsonObject& request) const;
    // The "ok" object; fails the test on an error reply.
    JsonObject ok(const JsonObject& request) const;
    // The "error" text; fails the test on a success reply.
    QString error(const JsonObject& request) const;

    qint64 generation() const;
    qint64 lock() const;

private:
    using CallFn = char* (*)(const char*);
    using FreeFn = void (*)(char*);
    CallFn m_call = nullptr;
    FreeFn m_free = nullptr;
};

}  // namespace quorvane::test

// Readable failure messages for texts.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}
