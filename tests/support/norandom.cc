// A library to preload into the program under test (LD_PRELOAD) that takes
// the kernel's random numbers away, as on a kernel without getrandom():
// every call fails with ENOSYS.
#include <sys/random.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

extern "C" ssize_t getrandom(void*, std::size_t, unsigned int) {
    errno = ENOSYS;
    return -1;
}
