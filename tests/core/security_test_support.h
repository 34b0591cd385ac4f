#pragma once
// Helpers for tests that drive the real security library through SecurityCore: run a request to
// completion on the test's event loop, capture a failure, and record the native requests.

#include "base/errors.h"
#include "app/core/security.h"
#include "tests/support/temp_dir.h"

#include <qcoro/qcorotask.h>

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QString>

#include <dlfcn.h>

#include <exception>
#include <optional>
#include <stdexcept>

#include <utility>
#include <vector>

namespace quorvane::test {

// A failure as the caller sees it: the error's kind and message.
struct Failure {
    QString kind;
    QString message;
    bool operator==(const Failure&) const = default;
};

inline void PrintTo(const Failure& failure, std::ostream* out)
{
    *out << failure.kind.toStdString() << ": " << failure.message.toStdString();
}

namespace detail {
template <typename T>
QCoro::Task<> settle(QCoro::Task<T> task, std::optional<T>& result, std::exception_ptr& error, bool& done, QEventLoop& loop)
{
    try {
        result = co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
    loop.quit();
}
}  // namespace detail

// Runs the event loop until the task ends and hands on its value or its exception (a failing
// task would leave a plain waitFor waiting for ever).
template <typename T>
T awaitTask(QCoro::Task<T> task)
{
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    QEventLoop loop;
    detail::settle(std::move(task), result, error, done, loop);
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}

inline Failure stateError(QString message)
{
    return {QStringLiteral("StateError"), std::move(message)};
}

// The reply as a value, so that its members read with [].
inline JsonValue run(SecurityCore& core, JsonObject request)
{
    return JsonValue(awaitTask(core.call(std::move(request))));
}

// The failure of a request, or kind "none" when it succeeded.
inline Failure failureOf(QCoro::Task<JsonObject> task)
{
    try {
        awaitTask(std::move(task));
    } catch (const StateError& error) {
        return {QStringLiteral("StateError"), error.message()};
    } catch (const FormatError& error) {
        return {QStringLiteral("FormatError"), error.message()};
    } catch (const TypeError& error) {
        return {QStringLiteral("TypeError"), error.message()};
    } catch (const std::exception& error) {
        return {QStringLiteral("other"), QString::fromUtf8(error.what())};
    }
    return {QStringLiteral("none"), {}};
}

inline Failure failureOf(SecurityCore& core, JsonObject request)
{
    return failureOf(core.call(std::move(request)));
}

// Every native request in order, as the bridge reports them.
struct RequestLog {
    std::vector<std::pair<SecurityCore::NativeStage, QString>> entries;

    void attach(SecurityCore& core)
    {
        core.setRequestHook([this](SecurityCore::NativeStage stage, const QString& op) { entries.emplace_back(stage, op); });
    }
    int count(SecurityCore::NativeStage stage, const QString& op) const
    {
        int n = 0;
        for (const auto& [s, o] : entries)
            n += s == stage && o == op;
        return n;
    }
    int workerRequests(const QString& op) const { return count(SecurityCore::NativeStage::SentToWorker, op); }
};

// The library called directly through its C entry points, bypassing the bridge: what it answers
// is what the bridge must hand on unchanged. Shares the library's state with the bridge, since
// both open the same file.
inline JsonValue rawLibraryCall(const JsonObject& request)
{
    const QString path = QDir(binaryDir()).filePath(SecurityCore::libraryFileName());
    void* library = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!library)
        throw std::runtime_error(dlerror());
    auto call = reinterpret_cast<char* (*)(const char*)>(dlsym(library, "zr_call"));
    auto release = reinterpret_cast<void (*)(char*)>(dlsym(library, "zr_free"));
    char* reply = call(jsonEncode(JsonValue(request)).toUtf8().constData());
    const JsonValue decoded = strictJsonDecode(QString::fromUtf8(reply));
    release(reply);
    dlclose(library);
    return decoded;
}

inline qint64 libraryGeneration()
{
    return rawLibraryCall(JsonObject{{"op", "generation"}})["ok"]["generation"].toInteger();
}

// The text the library gives for a request that carries an outdated generation.
inline QString staleGenerationText()
{
    return rawLibraryCall(JsonObject{{"op", "generation"}, {"expectedGeneration", libraryGeneration() - 1}})["error"].toText();
}

// A fresh unlocked identity in the library, so that keyed requests work.
inline void createIdentity(SecurityCore& core)
{
    run(core, JsonObject{{"op", "create"}, {"password", "correct horse battery staple"}});
}

}  // namespace quorvane::test
