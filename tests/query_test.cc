// check() in-process: the socket is closed on every way out.
#include "query.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "fake_server.h"

namespace {

int open_descriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (readdir(dir) != nullptr)
        ++count;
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

    int before = open_descriptors();
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(check("127.0.0.2", answering.port(), 2).packet.stratum, 1);
        EXPECT_THROW(check("127.0.0.2", 70000, 2), std::runtime_error);
        EXPECT_THROW(check("127.0.0.2", 0, 2), std::runtime_error);
        EXPECT_THROW(check("127.0.0.2", silent.port(), -1), std::runtime_error);
        EXPECT_THROW(check("127.0.0.2", silent.port(), 0), std::runtime_error);
    }
    // These two wait for the deadline.
    for (int i = 0; i < 2; ++i) {
        EXPECT_THROW(check("127.0.0.2", truncating.port(), 1), ShortPacketError);
        EXPECT_THROW(check("127.0.0.2", silent.port(), 1), TimeoutError);
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST(Check, ArrivalTimeIsTheReplysAndOriginateIsEchoed) {
    FakeServer server("127.0.0.2", 0, FakeServer::answer(NtpReply{}, true));
    double before = wall_clock();
    Reply reply = check("127.0.0.2", server.port(), 2);
    double after = wall_clock();
    EXPECT_GE(reply.packet.originate, before - 1e-6);
    EXPECT_LE(reply.packet.originate, reply.arrive_time);
    EXPECT_LE(reply.arrive_time, after);
}

}  // namespace
