#pragma once
// Checks that code written for one thread runs on it. Built with FERNPASTE_THREAD_CHECKS
// (debug, sanitizer and CI builds), check() aborts on any other thread; elsewhere it is free.

#include <thread>

namespace fernpaste::base {

class ThreadChecker {
public:
#if FERNPASTE_THREAD_CHECKS
    // Bound to the thread that makes it.
    void check() const {
        if (owner_ != std::this_thread::get_id()) {
            fail();
        }
    }

private:
    [[noreturn]] static void fail();
    std::thread::id owner_ = std::this_thread::get_id();
#else
    // User-provided, so that a const checker needs no initializer in either form.
    ThreadChecker() {} // NOLINT(modernize-use-equals-default)
    void check() const {}
#endif
};

} // namespace fernpaste::base
