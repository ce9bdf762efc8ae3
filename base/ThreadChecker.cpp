/*
 * Ends the process with one line on stderr when a ThreadChecker finds a foreign thread.
 */
#include "base/ThreadChecker.h"

#include <cstdio>
#include <cstdlib>

namespace fernpaste::base {

#if FERNPASTE_THREAD_CHECKS
void ThreadChecker::fail() {
    std::fputs("fernpaste: main-thread-only code ran on another thread\n", stderr);
    std::abort();
}
#endif

} // namespace fernpaste::base
