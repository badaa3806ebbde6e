// A library to preload into a 32-bit build of the program: it moves the
// wall clock that the program reads by NTPCHECK_CLOCK_SHIFT seconds.
// faketime would do, but Debian 12's libfaketime does not reach the 64-bit
// time calls (__clock_gettime64) of a program built with _TIME_BITS=64.
#include <dlfcn.h>
#include <time.h>

#include <cstdlib>

namespace {

using ClockGettime = int (*)(clockid_t, struct timespec*);

}  // namespace

extern "C" int __clock_gettime64(clockid_t clock, struct timespec* now) {
    static auto real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "__clock_gettime64"));
    int rc = real(clock, now);
    const char* shift = std::getenv("NTPCHECK_CLOCK_SHIFT");
    if (rc == 0 && clock == CLOCK_REALTIME && shift != nullptr)
        now->tv_sec += std::strtoll(shift, nullptr, 10);
    return rc;
}
