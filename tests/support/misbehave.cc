// A library to preload into the program under test (LD_PRELOAD) that makes
// the machine it runs on misbehave, as NTPCHECK_MISBEHAVE says:
//
//   getrandom=enosys   getrandom() is missing (a kernel before 3.17, or a
//   getrandom=eperm    seccomp filter that forbids it)
//   getrandom=eagain   it fails as before the kernel's pool is ready
//   getrandom=eintr    its first call is interrupted by a signal
//   getrandom=eintr-always  every call is (a seccomp filter can do that)
//   getrandom=short    each call fills one byte only
//   step=SECONDS       the wall clock (CLOCK_REALTIME) steps by SECONDS,
//                      once, when the program first waits for the reply
//                      (its first poll()), as ntpd or chronyd steps it
//   descriptors=none   every descriptor the process may have is taken
//                      before main() runs
//   hold=SECONDS       each sendto() holds the process for SECONDS before
//                      it sends, as a stop or a preemption between the
//                      program's clock reading and its send would
//   unstamped-hold=SECONDS  so does each sendto(), and the kernel's
//                      transmit time stamps never reach the program (its
//                      socket's error queue is drained and found empty),
//                      as under an emulator or a driver that gives none
//
// Only the calls the program makes of its own are touched; the real ones
// are the kernel's, through syscall(), or the C library's next symbol.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

const char* setting() {
    const char* value = std::getenv("NTPCHECK_MISBEHAVE");
    return value != nullptr ? value : "";
}

bool is(const char* wanted) {
    return std::strcmp(setting(), wanted) == 0;
}

ssize_t real_getrandom(void* buffer, std::size_t length, unsigned int flags) {
    return syscall(SYS_getrandom, buffer, length, flags);
}

int calls = 0;
bool stepped = false;

// The number after name= in the setting, or 0.
double seconds_of(const char* name) {
    const char* value = setting();
    std::size_t length = std::strlen(name);
    return std::strncmp(value, name, length) == 0 && value[length] == '='
               ? std::strtod(value + length + 1, nullptr)
               : 0;
}

double step_seconds() {
    return seconds_of("step");
}

}  // namespace

extern "C" ssize_t getrandom(void* buffer, std::size_t length, unsigned int flags) {
    ++calls;
    if (is("getrandom=enosys")) {
        errno = ENOSYS;
        return -1;
    }
    if (is("getrandom=eperm")) {
        errno = EPERM;
        return -1;
    }
    if (is("getrandom=eagain")) {
        errno = EAGAIN;
        return -1;
    }
    if ((is("getrandom=eintr") && calls == 1) || is("getrandom=eintr-always")) {
        errno = EINTR;
        return -1;
    }
    if (is("getrandom=short") && length > 1)
        length = 1;
    return real_getrandom(buffer, length, flags);
}

extern "C" int poll(struct pollfd* fds, nfds_t count, int timeout) {
    using Poll = int (*)(struct pollfd*, nfds_t, int);
    static auto real = reinterpret_cast<Poll>(dlsym(RTLD_NEXT, "poll"));
    stepped = true;
    return real(fds, count, timeout);
}

extern "C" ssize_t sendto(int fd, const void* buffer, std::size_t length, int flags,
                          const struct sockaddr* to, socklen_t to_length) {
    using SendTo =
        ssize_t (*)(int, const void*, std::size_t, int, const struct sockaddr*, socklen_t);
    static auto real = reinterpret_cast<SendTo>(dlsym(RTLD_NEXT, "sendto"));
    if (double hold = std::max(seconds_of("hold"), seconds_of("unstamped-hold")); hold > 0) {
        auto whole = static_cast<time_t>(hold);
        timespec left{whole, static_cast<long>((hold - static_cast<double>(whole)) * 1e9)};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
    return real(fd, buffer, length, flags, to, to_length);
}

extern "C" ssize_t recvmsg(int fd, struct msghdr* message, int flags) {
    using RecvMsg = ssize_t (*)(int, struct msghdr*, int);
    static auto real = reinterpret_cast<RecvMsg>(dlsym(RTLD_NEXT, "recvmsg"));
    if ((flags & MSG_ERRQUEUE) == 0 || seconds_of("unstamped-hold") <= 0)
        return real(fd, message, flags);
    // What the kernel queued is taken away, so that no stamp is read and
    // poll() does not go on saying POLLERR for it.
    while (real(fd, message, flags | MSG_DONTWAIT) >= 0) {
    }
    errno = EAGAIN;
    return -1;
}

// A 32-bit build with a 64-bit time_t (armhf's) calls the C library's
// __clock_gettime64, which <time.h> names clock_gettime there: the
// definition below takes that name, and the real one is that symbol.
#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
constexpr const char* CLOCK_GETTIME = "__clock_gettime64";
#else
constexpr const char* CLOCK_GETTIME = "clock_gettime";
#endif

extern "C" int clock_gettime(clockid_t clock, struct timespec* now) {
    using ClockGettime = int (*)(clockid_t, struct timespec*);
    static auto real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, CLOCK_GETTIME));
    int rc = real(clock, now);
    double step = step_seconds();
    if (rc == 0 && clock == CLOCK_REALTIME && stepped && step != 0) {
        auto whole = static_cast<time_t>(step);
        long nanoseconds = static_cast<long>((step - static_cast<double>(whole)) * 1e9);
        now->tv_sec += whole;
        now->tv_nsec += nanoseconds;
        if (now->tv_nsec >= 1000000000L) {
            now->tv_nsec -= 1000000000L;
            ++now->tv_sec;
        } else if (now->tv_nsec < 0) {
            now->tv_nsec += 1000000000L;
            --now->tv_sec;
        }
    }
    return rc;
}

// Takes every descriptor left, as a process that has leaked them would.
__attribute__((constructor)) static void take_descriptors() {
    if (is("descriptors=none"))
        while (open("/dev/null", O_RDONLY) >= 0) {
        }
}
