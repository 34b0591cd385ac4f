#pragma once
// ThreadScratch<T>: one T per thread, made on the thread's first use and destroyed when the thread
// ends. It serves what a `thread_local` object with a destructor would, for code that runs on
// Windows too.
//
// The Windows toolchain emulates thread-local storage, and when a thread ends it frees that
// storage before it runs the destructors of the thread's `thread_local` objects: each destructor
// then works on freed memory that the heap has already handed out again. The security worker's
// threads crashed that way when the window closed and joined them. Here a thread-specific key
// holds the object, and the key's destructor receives the object itself, so its end does not
// depend on any other per-thread storage still being there.

#include <pthread.h>

#include <memory>
#include <system_error>

namespace quorvane {

template <typename T>
class ThreadScratch {
public:
    // The calling thread's T. It is valid until the thread ends; a thread that outlives the
    // destruction of statics keeps its T too, as the key is never deleted. The key's destructor
    // is code of the module that uses ThreadScratch, so such a module is never unloaded (neither
    // the application code nor the security library is).
    static T& local()
    {
        const pthread_key_t slot = key();
        if (void* existing = pthread_getspecific(slot))
            return *static_cast<T*>(existing);
        auto made = std::make_unique<T>();
        if (const int failure = pthread_setspecific(slot, made.get()); failure != 0)
            throw std::system_error(failure, std::generic_category(), "pthread_setspecific");
        return *made.release();
    }

private:
    static void destroy(void* value) { delete static_cast<T*>(value); }

    static pthread_key_t key()
    {
        static const pthread_key_t slot = [] {
            pthread_key_t made;
            if (const int failure = pthread_key_create(&made, &ThreadScratch::destroy); failure != 0)
                throw std::system_error(failure, std::generic_category(), "pthread_key_create");
            return made;
        }();
        return slot;
    }
};

}  // namespace quorvane
