// check() over real sockets, against a fake server on loopback: the socket
// is closed on every way out, and the exchange's readings of the clock
// frame the server's receipt of the request.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "checks.h"
#include "core/exchange.h"
#include "failure.h"
#include "fake_server.h"

namespace {

// The time limit of an exchange whose server must answer, in whole seconds.
long long answer_wait() {
    return std::stoll(ANSWER_WAIT);
}

// The sockets this process holds open: what the exchange opens. (Other
// descriptors come and go with the runtime, a sanitizer's among them.)
int open_sockets() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    for (dirent* entry; (entry = readdir(dir)) != nullptr;) {
        char target[64] = {};
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
            std::string_view(target).starts_with("socket:"))
            ++count;
    }
    closedir(dir);
    return count;
}

TEST(Check, ClosesItsSocketOnEveryPath) {
    NtpReply good;
    Bytes short_reply = good.bytes();
    short_reply.resize(20);
    FakeServer answering("127.0.0.2", 0, FakeServer::answer(good));
    FakeServer truncating("127.0.0.2", 0,
                          [&](const Bytes&) { return std::vector<Datagram>{{short_reply}}; });
    FakeServer silent("127.0.0.2", 0, FakeServer::silent());

    Machine& machine = system_machine();
    const Wait two{2, std::nullopt};
    const Wait answer{answer_wait(), std::nullopt};
    int before = open_sockets();
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(check("127.0.0.2", answering.port(), answer, machine).packet.stratum, 1);
        // Refused by the kernel: the loopback network's broadcast address.
        EXPECT_THROW(check("127.255.255.255", silent.port(), two, machine), RequestUnsent);
        // A time limit of 0 is the caller's failure.
        EXPECT_THROW(check("127.0.0.2", silent.port(), Wait{0, std::nullopt}, machine),
                     std::invalid_argument);
        // A deadline already past: the request goes out, the wait ends.
        EXPECT_THROW(check("127.0.0.2", silent.port(), Wait{2, SteadyClock::now()}, machine),
                     TimeoutError);
    }
    // These two wait for the deadline.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(failure_of([&] {
                      check("127.0.0.2", truncating.port(), Wait{1, std::nullopt}, machine);
                  }),
                  "reply of 20 bytes is shorter than the 48-byte NTP header");
        EXPECT_THROW(check("127.0.0.2", silent.port(), Wait{1, std::nullopt}, machine),
                     TimeoutError);
    }
    EXPECT_EQ(open_sockets(), before);
}

// Our clock's reading for the request comes before the server has the
// request, and the arrival after the server has answered: the reply's
// origin time stamp (random bits) plays no part in either.
TEST(Check, TheRequestsTimeIsOurOwnReading) {
    FakeServer server("127.0.0.2", 0, FakeServer::on_our_clock());
    double before = wall_clock();
    Reply reply =
        check("127.0.0.2", server.port(), Wait{answer_wait(), std::nullopt}, system_machine());
    double after = wall_clock();
    EXPECT_GE(reply.request_time, before);
    EXPECT_LE(reply.request_time, server.last_arrival());
    EXPECT_GE(reply.arrive_time, server.last_arrival());
    EXPECT_LE(reply.arrive_time, after);
    EXPECT_EQ(reply.server, (Endpoint{0x7F000002, server.port()}));
}

}  // namespace
