/* The floor that the benchmark sets ntpcheck beside: a minimal NTP client
 * in C that makes one exchange as ntpcheck does (the same warm-ups before
 * the clock reading, the kernel's receive time stamp as the arrival time)
 * and prints what the summary prints, and nothing else: no command line
 * beyond ADDRESS PORT, no name lookup, no check of the reply.
 *
 *   ntpcheck_minimal_client ADDRESS PORT
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define NTP_DELTA 2208988800.0

static void put32(unsigned char* at, uint32_t v) {
    at[0] = (unsigned char)(v >> 24);
    at[1] = (unsigned char)(v >> 16);
    at[2] = (unsigned char)(v >> 8);
    at[3] = (unsigned char)v;
}

static uint32_t get32(const unsigned char* at) {
    return (uint32_t)at[0] << 24 | (uint32_t)at[1] << 16 | (uint32_t)at[2] << 8 | at[3];
}

static double stamp(const unsigned char* at) {
    return (double)get32(at) + (double)get32(at + 4) / 4294967296.0 - NTP_DELTA;
}

static double seconds(const struct timespec* t) {
    return (double)t->tv_sec + (double)t->tv_nsec / 1e9;
}

/* DD.MM.YYYY HH:MM:SS.ffffff in the local time zone. */
static void print_time(const char* label, double value) {
    time_t whole = (time_t)value;
    long micro = (long)((value - (double)whole) * 1e6 + 0.5);
    if (micro >= 1000000) {
        micro -= 1000000;
        ++whole;
    }
    struct tm local;
    localtime_r(&whole, &local);
    char text[32];
    strftime(text, sizeof text, "%d.%m.%Y %H:%M:%S", &local);
    printf("%s\t%s.%06ld\n", label, text, micro);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: ntpcheck_minimal_client ADDRESS PORT\n");
        return 2;
    }
    struct sockaddr_in peer;
    memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    peer.sin_port = htons((uint16_t)atoi(argv[2]));
    if (inet_pton(AF_INET, argv[1], &peer.sin_addr) != 1)
        return 1;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);

    /* The warm-ups: the encoding, the route lookup, the receive path and
     * the clock met once before the reading for the request. */
    unsigned char request[48], reply[48];
    memset(request, 0, sizeof request);
    request[0] = 0x1B;
    int route = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    connect(route, (const struct sockaddr*)&peer, sizeof peer);
    close(route);
    recv(fd, reply, sizeof reply, MSG_DONTWAIT);
    struct timespec sent, now;
    clock_gettime(CLOCK_REALTIME, &sent); /* the clock's first reading */

    clock_gettime(CLOCK_REALTIME, &sent);
    put32(request + 40, (uint32_t)((int64_t)sent.tv_sec + (int64_t)NTP_DELTA));
    put32(request + 44, (uint32_t)(((uint64_t)sent.tv_nsec << 32) / 1000000000u));
    if (sendto(fd, request, sizeof request, 0, (const struct sockaddr*)&peer, sizeof peer) < 0)
        return 1;
    struct pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, 5000) != 1)
        return 1;
    char control[CMSG_SPACE(sizeof(struct timespec))];
    struct iovec vector = {reply, sizeof reply};
    struct msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (recvmsg(fd, &message, 0) < 48)
        return 1;
    clock_gettime(CLOCK_REALTIME, &now);
    double arrive = seconds(&now);
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&message); c != NULL; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            struct timespec kernel;
            memcpy(&kernel, CMSG_DATA(c), sizeof kernel);
            if (seconds(&kernel) >= seconds(&sent) && seconds(&kernel) <= arrive)
                arrive = seconds(&kernel);
        }
    }
    close(fd);
    double originate = stamp(reply + 24), receive = stamp(reply + 32);
    double transmit = stamp(reply + 40);
    print_time("NTP:", transmit);
    print_time("Local:", originate);
    printf("Смещение относительно хоста: %.17g\n",
           ((receive - originate) + (transmit - arrive)) / 2);
    return 0;
}
