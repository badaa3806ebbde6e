/*
 * Fills eight bytes with random bits from the kernel, or throws. random_bits asks the source's
 * getrandom first and, when that gives out, hands the whole buffer to read_random_device, which
 * opens the path, checks what it opened and reads through read_exactly. The helpers report failure
 * as text, with the empty string for success, and random_bits alone turns that text into an
 * exception.
 */
#include "core/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/failures.h"
#include "core/fd.h"

namespace {

// The kernel's memory devices (Documentation/admin-guide/devices.txt):
// major 1, minor 8 for /dev/random and 9 for /dev/urandom.
constexpr unsigned int MEMORY_DEVICES = 1;
constexpr unsigned int RANDOM_MINOR = 8;
constexpr unsigned int URANDOM_MINOR = 9;

std::string failed(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

}  // namespace

RandomSource system_random_source() {
    return {[](void* buffer, std::size_t length, unsigned int flags) {
                return ::getrandom(buffer, length, flags);
            },
            "/dev/urandom"};
}

bool is_kernel_random_device(const struct stat& status) {
    return S_ISCHR(status.st_mode) && major(status.st_rdev) == MEMORY_DEVICES &&
           (minor(status.st_rdev) == URANDOM_MINOR || minor(status.st_rdev) == RANDOM_MINOR);
}

std::string read_exactly(int fd, std::span<std::uint8_t> buffer, const std::string& name) {
    std::size_t got = 0;
    int interruptions = 0;
    while (got < buffer.size()) {
        ssize_t n = read(fd, buffer.data() + got, buffer.size() - got);
        // The counter runs over the whole call and is not reset by a read that succeeds. The 17th
        // EINTR falls through to the next test and is reported like any other error.
        if (n < 0 && errno == EINTR && ++interruptions <= RANDOM_INTERRUPTIONS)
            continue;
        if (n < 0)
            return failed("cannot read " + name, errno);
        // End of file with bytes still wanted: without this return the loop would ask again for
        // ever.
        if (n == 0)
            return name + " ended";
        got += static_cast<std::size_t>(n);
    }
    return "";
}

std::string read_random_device(const std::string& path, std::span<std::uint8_t> buffer) {
    // O_NONBLOCK: opening a FIFO for reading would wait for a writer, for
    // ever. The kernel's devices never wait once its pool is ready.
    Fd device(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!device.valid())
        return failed("cannot open " + path, errno);
    struct stat status {};
    // The open descriptor is examined, not the path, so the file that was checked is the very one
    // read below.
    if (fstat(device.get(), &status) != 0)
        return failed("cannot read " + path, errno);
    if (!is_kernel_random_device(status))
        return path + " is not the kernel's random device";
    return read_exactly(device.get(), buffer, path);
}

RandomBits random_bits(const RandomSource& source) {
    RandomBits bits{};
    std::size_t got = 0;
    int interruptions = 0;
    while (got < bits.size()) {
        ssize_t n = source.getrandom(bits.data() + got, bits.size() - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        // A return of 0 also fails this test and goes on to the device, so the loop cannot spin on
        // a call that gives nothing.
        if (n < 0 && errno == EINTR && ++interruptions <= RANDOM_INTERRUPTIONS)
            continue;
        // Missing, forbidden, interrupted for ever or failing otherwise:
        // the device, for all 64 bits.
        std::string why = read_random_device(source.device, bits);
        if (!why.empty())
            throw MachineFailure("no random numbers for the request: " + why);
        return bits;
    }
    return bits;
}
