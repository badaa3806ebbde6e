// The request's random bits in-process: getrandom() through a stand-in
// that fails as a test says, and the device in its place, a file of the
// test's own or one of the kernel's. Nothing here opens a socket.
#include "core/random.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/failures.h"
#include "core/fd.h"
#include "failure.h"
#include "fake_machine.h"
#include "scratch.h"

namespace {

// Only the kernel's random devices count, by their type and numbers.
TEST(RandomSource, OnlyTheKernelsRandomDevicesCount) {
    const struct {
        const char* name;
        mode_t type;
        unsigned int major, minor;
        bool counts;
    } cases[] = {
        {"/dev/urandom", S_IFCHR, 1, 9, true},  {"/dev/random", S_IFCHR, 1, 8, true},
        {"/dev/zero", S_IFCHR, 1, 5, false},    {"/dev/null", S_IFCHR, 1, 3, false},
        {"/dev/full", S_IFCHR, 1, 7, false},    {"/dev/kmsg", S_IFCHR, 1, 11, false},
        {"a terminal", S_IFCHR, 136, 9, false}, {"a block device 1:9", S_IFBLK, 1, 9, false},
        {"a FIFO", S_IFIFO, 0, 0, false},       {"a file", S_IFREG, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat status {};
        status.st_mode = c.type | 0666;
        status.st_rdev = makedev(c.major, c.minor);
        EXPECT_EQ(is_kernel_random_device(status), c.counts);
    }
}

// Whatever stands at the device's path, it is read only if it is the
// kernel's random device, and nothing there can make the read wait: a
// FIFO without a writer is refused at once.
TEST(RandomSource, TheDeviceOrNothingWithoutWaiting) {
    ScratchDir scratch;
    auto dir = [&](const std::string& name) { return scratch.path() + "/" + name; };
    std::string fifo = dir("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string file = dir("file");
    std::ofstream(file) << "01234567";
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    Fd master_end(master), slave_end(slave);
    std::string terminal = ttyname(slave);
    const struct {
        std::string path;
        std::string why;  // empty: read
    } cases[] = {
        {"/dev/urandom", ""},
        {"/dev/zero", "/dev/zero is not the kernel's random device"},
        {"/dev/null", "/dev/null is not the kernel's random device"},
        {fifo, fifo + " is not the kernel's random device"},
        {terminal, terminal + " is not the kernel's random device"},
        {file, file + " is not the kernel's random device"},
        {dir("missing"), "cannot open " + dir("missing") + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        RandomBits bits{};
        EXPECT_EQ(read_random_device(c.path, bits), c.why);
    }
}

// What read_exactly() makes of a descriptor that ends early, one that
// gives a byte at a time, and one that fails.
TEST(RandomSource, ReadExactlyAllOrWhyNot) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    Fd reader(ends[0]), writer(ends[1]);
    ASSERT_EQ(write(writer.get(), "abc", 3), 3);
    writer.reset();
    RandomBits bits{};
    EXPECT_EQ(read_exactly(reader.get(), bits, "/dev/urandom"), "/dev/urandom ended");

    ASSERT_EQ(pipe(ends), 0);
    Fd whole_reader(ends[0]), whole_writer(ends[1]);
    ASSERT_EQ(write(whole_writer.get(), "01234567", 8), 8);
    EXPECT_EQ(read_exactly(whole_reader.get(), bits, "D"), "");
    EXPECT_EQ(std::string(bits.begin(), bits.end()), "01234567");

    EXPECT_EQ(read_exactly(-1, bits, "D"), "cannot read D: Bad file descriptor");
}

// getrandom() first: again after a short read and after EINTR; where it is
// missing, forbidden, fails otherwise or keeps being interrupted (a
// seccomp filter can make it say EINTR for ever), the device at once, or a
// failure that names both when the device is no good either.
TEST(RandomSource, GetrandomThenTheDeviceOrAFailure) {
    const std::string missing = "/nonexistent/urandom";
    const struct {
        const char* name;
        int failure, failures;
        std::string device;
        std::string outcome;  // "getrandom", "device" or the failure
        int calls;            // of getrandom()
    } cases[] = {
        {"getrandom", 0, 0, missing, "getrandom", 1},
        {"interrupted once", EINTR, 1, missing, "getrandom", 2},
        {"interrupted as often as it may be", EINTR, RANDOM_INTERRUPTIONS, missing, "getrandom",
         RANDOM_INTERRUPTIONS + 1},
        {"interrupted for ever", EINTR, 1000000, "/dev/urandom", "device",
         RANDOM_INTERRUPTIONS + 1},
        {"interrupted for ever, no device", EINTR, 1000000, missing,
         "no random numbers for the request: cannot open " + missing +
             ": No such file or directory",
         RANDOM_INTERRUPTIONS + 1},
        {"missing", ENOSYS, 1000000, "/dev/urandom", "device", 1},
        {"forbidden", EPERM, 1000000, "/dev/urandom", "device", 1},
        {"not ready", EAGAIN, 1000000, "/dev/urandom", "device", 1},
        {"missing, and /dev/zero in the device's place", ENOSYS, 1000000, "/dev/zero",
         "no random numbers for the request: /dev/zero is not the kernel's random device", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRandom random{nullptr, 0, c.failure, c.failures};
        RandomBits bits{};
        // Without random numbers this machine cannot make the check.
        std::string outcome =
            failure_of<MachineFailure>([&] { bits = random_bits(random.source(c.device)); });
        if (outcome == "(none)")
            outcome = bits == RandomBits{0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5}
                          ? "getrandom"
                          : "device";
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(random.calls, c.calls);
    }
}

// A getrandom() that fills one byte a call still gives all 64 bits.
TEST(RandomSource, ShortReadsAddUp) {
    int calls = 0;
    RandomSource source{[&](void* buffer, std::size_t, unsigned int) -> ssize_t {
                            static_cast<std::uint8_t*>(buffer)[0] =
                                static_cast<std::uint8_t>(++calls);
                            return 1;
                        },
                        "/nonexistent/urandom"};
    EXPECT_EQ(random_bits(source), (RandomBits{1, 2, 3, 4, 5, 6, 7, 8}));
}

}  // namespace
