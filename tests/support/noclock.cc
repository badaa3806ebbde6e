// A library to preload into an NTP daemon under test (LD_PRELOAD) so that
// it believes it steers the clock while this machine's clock stays as it
// is: every call that would set or slew the clock succeeds and does
// nothing; adjtimex() and ntp_adjtime() only read (modes 0), which passes
// through to the C library.
#include <dlfcn.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <time.h>

namespace {

using Adjtimex = int (*)(struct timex*);

int read_only(const char* name, struct timex* buffer) {
    auto real = reinterpret_cast<Adjtimex>(dlsym(RTLD_NEXT, name));
    struct timex query {};
    int state = real != nullptr ? real(&query) : TIME_OK;
    if (buffer != nullptr && buffer->modes == 0)
        *buffer = query;
    return state;
}

}  // namespace

extern "C" {

int adjtime(const struct timeval*, struct timeval* left) {
    if (left != nullptr)
        *left = timeval{};
    return 0;
}

int settimeofday(const struct timeval*, const struct timezone*) {
    return 0;
}

int clock_settime(clockid_t, const struct timespec*) {
    return 0;
}

int adjtimex(struct timex* buffer) {
    return read_only("adjtimex", buffer);
}

int ntp_adjtime(struct timex* buffer) {
    return read_only("ntp_adjtime", buffer);
}
}
