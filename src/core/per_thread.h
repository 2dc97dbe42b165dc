#pragma once
// One value of type T for each thread, made on the thread's first get() and
// destroyed when that thread ends.
//
// In place of a `thread_local` object with a destructor, which the Windows
// build must not have: MinGW emulates thread storage and, when a thread ends,
// frees that storage before the C++ runtime runs the destructors of the
// thread's objects in it, so they run on freed memory and corrupt the heap
// (the end of a pass's transfer worker crashed the program so). Here the value
// lives on the heap and the thread's end hands it to the deleter by pointer
// (a POSIX thread key: glibc on Linux, winpthreads on Windows).
//
// Meant for objects that live as long as the program (a function's static):
// the key is never given back.
#include <pthread.h>

#include <memory>
#include <new>
#include <stdexcept>

namespace pelk {

template <class T>
class PerThread {
public:
    PerThread() {
        if (pthread_key_create(&key_, &destroy) != 0) throw std::runtime_error("no thread key left");
    }
    PerThread(const PerThread&) = delete;
    PerThread& operator=(const PerThread&) = delete;

    // The calling thread's value.
    T& get() {
        if (auto* value = static_cast<T*>(pthread_getspecific(key_))) return *value;
        auto value = std::make_unique<T>();
        if (pthread_setspecific(key_, value.get()) != 0) throw std::bad_alloc();
        return *value.release();
    }

private:
    static void destroy(void* value) { delete static_cast<T*>(value); }

    pthread_key_t key_{};
};

}  // namespace pelk
