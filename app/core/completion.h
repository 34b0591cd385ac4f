#pragma once
// Completion<T>: a one-shot result that any number of coroutines can co_await; the bridge from
// callback and signal APIs (key store jobs, host channel replies, the save chain) into QCoro
// tasks. Waiters are resumed from the event loop, never from inside the completing call, so a
// completing object may safely be destroyed by the code that resumes. Interface thread only.

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane {

template <typename T = std::monostate>
class Completion {
    struct State {
        std::optional<T> value;
        std::exception_ptr error;
        std::vector<std::coroutine_handle<>> waiters;
        bool done = false;
    };

public:
    Completion() : m_state(std::make_shared<State>()) {}

    bool isDone() const { return m_state->done; }
    // True for copies of the same completion.
    bool operator==(const Completion& other) const { return m_state == other.m_state; }

    // The first of complete() and fail() wins; later calls are ignored.
    void complete(T value = T{})
    {
        if (m_state->done)
            return;
        m_state->value = std::move(value);
        finish();
    }
    void fail(std::exception_ptr error)
    {
        if (m_state->done)
            return;
        m_state->error = std::move(error);
        finish();
    }

    struct Awaiter {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return state->done; }
        void await_suspend(std::coroutine_handle<> waiter) { state->waiters.push_back(waiter); }
        T await_resume() const
        {
            if (state->error)
                std::rethrow_exception(state->error);
            return *state->value;
        }
    };
    Awaiter operator co_await() const { return Awaiter{m_state}; }

private:
    void finish()
    {
        m_state->done = true;
        auto waiters = std::exchange(m_state->waiters, {});
        for (auto waiter : waiters)
            QMetaObject::invokeMethod(QCoreApplication::instance(), [waiter] { waiter.resume(); }, Qt::QueuedConnection);
    }

    std::shared_ptr<State> m_state;
};

}  // namespace quorvane
