// The request's 64 random bits, from the kernel or not at all.
//
// A server only copies the request's transmit time stamp back into its
// origin time stamp, and no report needs it to be the clock (the reading
// for the request is kept in the process), so it is 64 random bits, as
// openntpd sends: a forger off the path must guess all of them, where a
// clock reading would give it all but the last few. There is no fallback
// to the clock: without 64 random bits nothing is sent.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

using RandomBits = std::array<std::uint8_t, 8>;

// Where the bits come from: getrandom(2) (or a test's stand-in of the same
// contract: bytes written, or -1 with errno set), and the device that
// stands in where the call is missing or forbidden.
struct RandomSource {
    std::function<ssize_t(void* buffer, std::size_t length, unsigned int flags)> getrandom;
    std::string device;
};

// getrandom() and /dev/urandom.
RandomSource system_random_source();

// How often a call that a signal interrupted (EINTR) is made again before
// the next source is tried: a seccomp filter can make getrandom() say
// EINTR for ever.
inline constexpr int RANDOM_INTERRUPTIONS = 16;

// Whether a file is the kernel's random device: the character device 1:9
// (/dev/urandom) or 1:8 (/dev/random), and not /dev/zero, /dev/null, a
// terminal or anything else put in its place.
bool is_kernel_random_device(const struct stat& status);

// Reads all of buffer from an open descriptor: again after EINTR (up to
// RANDOM_INTERRUPTIONS times) and after a short read. Returns why not, or
// empty; name names the file in that text.
std::string read_exactly(int fd, std::span<std::uint8_t> buffer, const std::string& name);

// Reads all of buffer from the device at path: opened read-only,
// close-on-exec and without blocking (a FIFO or anything else that would
// wait is refused at once), and only if it is the kernel's random device.
// Returns why not, or empty.
std::string read_random_device(const std::string& path, std::span<std::uint8_t> buffer);

// 64 bits from source: getrandom() without GRND_NONBLOCK, which waits for
// the kernel's pool as at boot, called again after a short read and after
// EINTR (up to RANDOM_INTERRUPTIONS times); where it fails otherwise
// (ENOSYS, EPERM under a seccomp filter, or anything a filter makes it
// say), or keeps being interrupted, the device. Throws std::runtime_error
// "no random numbers for the request: ..." when neither gives them.
RandomBits random_bits(const RandomSource& source);
