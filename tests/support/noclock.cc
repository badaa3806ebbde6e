// A library to preload into an NTP daemon under test (LD_PRELOAD) so that
// it believes it steers the clock while this machine's clock stays as it
// is: every call that would set or slew the clock succeeds and does
// nothing; adjtimex(), ntp_adjtime() and clock_adjtime() (ntpd-rs's) only
// read (modes 0), which passes through to the C library.
#include <dlfcn.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <time.h>

namespace {

using Adjtimex = int (*)(struct timex*);
using ClockAdjtime = int (*)(clockid_t, struct timex*);

// What the clock's state reads, given to a call that only reads.
int read_only(int state, const struct timex& query, struct timex* buffer) {
    if (buffer != nullptr && buffer->modes == 0)
        *buffer = query;
    return state;
}

int read_only(const char* name, struct timex* buffer) {
    auto real = reinterpret_cast<Adjtimex>(dlsym(RTLD_NEXT, name));
    struct timex query {};
    return read_only(real != nullptr ? real(&query) : TIME_OK, query, buffer);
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

int clock_adjtime(clockid_t clock, struct timex* buffer) {
    static auto real = reinterpret_cast<ClockAdjtime>(dlsym(RTLD_NEXT, "clock_adjtime"));
    struct timex query {};
    return read_only(real != nullptr ? real(clock, &query) : TIME_OK, query, buffer);
}
}
