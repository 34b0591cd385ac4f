// Runs a task to its end from plain code (a test's main or a bench), with the event loop turning
// meanwhile, and rethrows its failure there.
#pragma once

#include <QCoro/QCoroTask>

#include <exception>

namespace quorvane::test {

// A task's failure as a value (a task cannot carry an exception_ptr as its result).
struct Settled {
    std::exception_ptr failure;
};

inline QCoro::Task<Settled> settled(QCoro::Task<> task)
{
    Settled result;
    try {
        co_await std::move(task);
    } catch (...) {
        result.failure = std::current_exception();
    }
    co_return result;
}

inline void waitFor(QCoro::Task<> task)
{
    if (std::exception_ptr failure = QCoro::waitFor(settled(std::move(task))).failure)
        std::rethrow_exception(failure);
}

}  // namespace quorvane::test
