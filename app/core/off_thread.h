#pragma once
// onWorkerThread: runs one long, self-contained job (reading or decoding a large file) on a thread
// of its own, so the interface thread keeps serving events, and completes on the interface
// thread with the job's result or failure. The job must own everything it touches.

#include "app/core/completion.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <optional>
#include <thread>

namespace quorvane {

template <typename T>
QCoro::Task<T> onWorkerThread(std::function<T()> job)
{
    Completion<T> done;
    // Detached: the thread owns its job and a handle on the completion, nothing of the caller's.
    std::thread([job = std::move(job), done]() mutable {
        std::optional<T> value;
        std::exception_ptr failure;
        try {
            value = job();
        } catch (...) {
            failure = std::current_exception();
        }
        if (QCoreApplication* application = QCoreApplication::instance()) {
            QMetaObject::invokeMethod(
                application,
                [done, value = std::move(value), failure]() mutable {
                    if (failure)
                        done.fail(failure);
                    else
                        done.complete(std::move(*value));
                },
                Qt::QueuedConnection);
        }
    }).detach();
    co_return co_await done;
}

}  // namespace quorvane
