// check_ntp_server --nts end to end against a real chronyd serving NTS,
// with a CA and certificates the test makes with GnuTLS's certtool, in a
// network namespace of the test's own: a good server, a certificate that
// alerts, each certificate the handshake refuses, the key exchange's port
// closed, and an NTP server that the key exchange names but that does
// not answer; a key exchange server of the test's own for each response
// that cannot be used; ntpsec's ntpd beside chronyd.
#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "chrony.h"
#include "core/fd.h"
#include "daemon.h"
#include "peers.h"
#include "plugin_command.h"
#include "process.h"
#include "scratch.h"

namespace {

constexpr std::uint16_t NTP_TEST_PORT = 11123;
constexpr std::uint16_t KE_TEST_PORT = 14460;

// Adds to failures, under name, what r did unless it was CRITICAL with
// line alone.
void note_unless_critical(std::vector<std::string>& failures, const std::string& name,
                          const ProcessResult& r, const std::string& line) {
    if (r.status != 2 || r.out != line || !r.err.empty())
        failures.push_back(name + ": status " + std::to_string(r.status) + ", out '" + r.out +
                           "', err '" + r.err + "'");
}

bool run(const std::string& command) {
    return std::system((command + " > /dev/null 2>&1").c_str()) == 0;
}

// A CA of its own in dir (NAME.key, NAME.pem) and certificates it signs.
bool make_ca(const std::string& dir, const std::string& name) {
    std::ofstream(dir + "/" + name + ".tmpl") << "cn = \"" << name << "\"\nca\ncert_signing_key\n"
                                              << "expiration_days = 3650\n";
    return run("certtool --generate-privkey --key-type=ecdsa --outfile " + dir + "/" + name +
               ".key") &&
           run("certtool --generate-self-signed --load-privkey " + dir + "/" + name +
               ".key --template " + dir + "/" + name + ".tmpl --outfile " + dir + "/" + name +
               ".pem");
}

// A server certificate NAME.pem (key NAME.key) signed by ca, whose
// template lines say its names and dates.
bool make_certificate(const std::string& dir, const std::string& name, const std::string& ca,
                      const std::string& lines) {
    std::ofstream(dir + "/" + name + ".tmpl")
        << "cn = \"ntp.test\"\ntls_www_server\nsigning_key\nencryption_key\n"
        << lines;
    return run("certtool --generate-privkey --key-type=ecdsa --outfile " + dir + "/" + name +
               ".key") &&
           run("certtool --generate-certificate --load-privkey " + dir + "/" + name +
               ".key --load-ca-certificate " + dir + "/" + ca + ".pem --load-ca-privkey " + dir +
               "/" + ca + ".key --template " + dir + "/" + name + ".tmpl --outfile " + dir + "/" +
               name + ".pem");
}

// Whether a TCP connection to address:port is taken.
bool accepts(const std::string& address, std::uint16_t port) {
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    return connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
}

// chronyd serving NTS on 127.0.0.1 with the certificate NAME of dir, its
// own clock at stratum 1; ntp_server, when given, is the NTPv4 server its
// key exchange names.
class NtsChronyd {
public:
    NtsChronyd(const std::string& dir, const std::string& name, const std::string& ntp_server,
               const std::string& address = "127.0.0.1", bool synchronised = true)
        : address_(address) {
        const std::string files = dir + "/" + name + "-" + address;
        std::ofstream conf(files + ".conf");
        conf << "port " << NTP_TEST_PORT << "\nbindaddress " << address << "\ncmdport 0\n"
             << "pidfile " << files << ".pid\nallow 127.0.0.0/8\n"
             << "ntsserverkey " << dir << "/" << name << ".key\n"
             << "ntsservercert " << dir << "/" << name << ".pem\nntsport " << KE_TEST_PORT
             << "\nntsprocesses 0\n";
        if (synchronised)
            conf << "local stratum 1\n";
        if (!ntp_server.empty())
            conf << "ntsntpserver " << ntp_server << "\n";
        conf.close();
        log_ = files + ".log";
        daemon_ = std::make_unique<Daemon>(
            std::vector<std::string>{ChronyServer::binary(), "-n", "-x", "-u", "root", "-f",
                                     files + ".conf", "-L", "0", "-l", log_});
    }
    bool ready() const {
        for (int i = 0; i < 100; ++i) {
            if (accepts(address_, KE_TEST_PORT))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::string log() const { return tail_of(log_); }

private:
    std::string address_;
    std::string log_;
    std::unique_ptr<Daemon> daemon_;
};

}  // namespace

TEST(NtsCheck, EveryEndingAgainstChronyd) {
    if (ChronyServer::binary().empty())
        GTEST_SKIP() << "chronyd is not installed";
    if (!run("command -v certtool"))
        GTEST_SKIP() << "certtool (gnutls-bin) is not installed";
    ScratchDir scratch;
    const std::string& dir = scratch.path();
    ASSERT_TRUE(make_ca(dir, "ca"));
    ASSERT_TRUE(make_ca(dir, "other"));
    const std::string names = "dns_name = \"ntp.test\"\nip_address = \"127.0.0.1\"\n";
    ASSERT_TRUE(make_certificate(dir, "good", "ca", names + "expiration_days = 100\n"));
    ASSERT_TRUE(make_certificate(dir, "soon", "ca", names + "expiration_days = 20\n"));
    ASSERT_TRUE(make_certificate(dir, "expired", "ca",
                                 names + "activation_date = \"2020-01-01 00:00:00\"\n"
                                         "expiration_date = \"2020-06-01 00:00:00\"\n"));
    ASSERT_TRUE(make_certificate(dir, "future", "ca",
                                 names + "activation_date = \"2099-01-01 00:00:00\"\n"
                                         "expiration_date = \"2099-06-01 00:00:00\"\n"));
    ASSERT_TRUE(make_certificate(dir, "untrusted", "other", names + "expiration_days = 100\n"));
    ASSERT_TRUE(make_certificate(dir, "elsewhere", "ca",
                                 "dns_name = \"other.test\"\nip_address = \"127.0.0.9\"\n"
                                 "expiration_days = 100\n"));

    const std::string number = R"([-+]?\d+\.\d{6})";
    const std::string reply = "offset " + number + " s, stratum 1, source 127\\.127\\.1\\.1, " +
                              "root distance " + number + " s";
    const std::string perf = "offset=" + number + "s;60;120;; delay=" + number +
                             "s;;;0; stratum=1;;;0;16 root_distance=" + number +
                             "s;;;0; nts_ke_time=" + number + "s;;;0; cookies=8;;;0;8 ";
    const std::string ke = "NTP CRITICAL: NTS key exchange with 127\\.0\\.0\\.1:14460 failed: ";
    struct Case {
        std::string name;
        std::string certificate;  // empty: no server at all
        std::string ntp_server;
        std::vector<std::string> extra;
        int status;
        std::string line;  // a regular expression of the first line
        // "own keys": the NTP server named is a second chronyd, whose
        // cookie keys are its own; "unsynchronised": a chronyd with no
        // source.
        std::string server_kind{};
    };
    const std::vector<Case> cases = {
        {"good",
         "good",
         "",
         {},
         0,
         "NTP OK: NTS, " + reply + ", certificate expires in 99 days\\|" + perf +
             "certificate_days=99;28:;14:;;"},
        {"expiring within the warning days",
         "soon",
         "",
         {},
         1,
         "NTP WARNING: NTS, " + reply + ", certificate expires in 19 days \\(warning 28:\\)\\|" +
             perf + "certificate_days=19;28:;14:;;"},
        {"expiring within the critical days",
         "soon",
         "",
         {"--certificate-critical", "25"},
         2,
         "NTP CRITICAL: NTS, " + reply + ", certificate expires in 19 days \\(critical 25:\\)\\|" +
             perf + "certificate_days=19;28:;25:;;"},
        {"expired", "expired", "", {}, 2, ke + "certificate expired"},
        {"not yet valid", "future", "", {}, 2, ke + "certificate not yet valid"},
        {"untrusted", "untrusted", "", {}, 2, ke + "certificate untrusted"},
        {"wrong name", "elsewhere", "", {}, 2, ke + "certificate does not name 127\\.0\\.0\\.1"},
        {"key exchange port closed", "", "", {}, 2, ke + "cannot connect: Connection refused"},
        {"NTP server silent after a good key exchange",
         "good",
         "127.0.0.7",
         {},
         2,
         "NTP CRITICAL: NTS, no authenticated reply from 127\\.0\\.0\\.7:11123 within 2 s \\(no "
         "reply at all\\), certificate expires in 99 days\\|nts_ke_time=" +
             number + "s;;;0; cookies=8;;;0;8 certificate_days=99;28:;14:;;"},
        {"a NAK from a server that cannot read the cookie",
         "good",
         "127.0.0.8",
         {},
         2,
         "NTP CRITICAL: NTS, NTS NAK \\(kiss code NTSN\\) from 127\\.0\\.0\\.8:11123: the cookie "
         "was refused, certificate expires in 99 days\\|nts_ke_time=" +
             number + "s;;;0; cookies=8;;;0;8 certificate_days=99;28:;14:;;",
         "own keys"},
        {"unsynchronised",
         "good",
         "",
         {},
         2,
         "NTP CRITICAL: NTS, unsynchronised \\(leap indicator 3, stratum 0\\): offset " + number +
             " s, stratum 0, reference 0\\.0\\.0\\.0, root distance " + number +
             " s, certificate expires in 99 days\\|.*",
         "unsynchronised"},
    };
    auto outcome = in_isolated_network([&] {
        std::vector<std::string> failures;
        for (const Case& c : cases) {
            std::unique_ptr<NtsChronyd> server, second;
            if (c.server_kind == "own keys") {
                second = std::make_unique<NtsChronyd>(dir, c.certificate, "", c.ntp_server);
                if (!second->ready()) {
                    failures.push_back(c.name +
                                       ": the second chronyd never started: " + second->log());
                    continue;
                }
            }
            if (!c.certificate.empty()) {
                server = std::make_unique<NtsChronyd>(dir, c.certificate, c.ntp_server, "127.0.0.1",
                                                      c.server_kind != "unsynchronised");
                if (!server->ready()) {
                    failures.push_back(
                        c.name + ": chronyd never took the key exchange's port: " + server->log());
                    continue;
                }
            }
            std::vector<std::string> args{"-H",
                                          "127.0.0.1",
                                          "-t",
                                          "2",
                                          "--nts",
                                          "--nts-port",
                                          std::to_string(KE_TEST_PORT),
                                          "--ca-file",
                                          dir + "/ca.pem"};
            args.insert(args.end(), c.extra.begin(), c.extra.end());
            ProcessResult r = run_process(plugin_command(args), {"TZ=UTC"});
            std::string first = r.out.substr(0, r.out.find('\n'));
            if (r.status != c.status || !std::regex_match(first, std::regex(c.line)) ||
                !r.err.empty())
                failures.push_back(c.name + ": status " + std::to_string(r.status) + ", out '" +
                                   r.out + "', err '" + r.err + "'" +
                                   (server ? ", log: " + server->log() : ""));
        }
        return failures;
    });
    if (!outcome)
        GTEST_SKIP() << outcome.why_not;
    for (const std::string& failure : *outcome)
        ADD_FAILURE() << failure;
}

namespace {

// A TCP server on 127.0.0.1:KE_TEST_PORT for one connection that speaks no
// TLS: it sends what send gives it, again and again while it is not empty,
// or nothing at all, until the client closes.
class RawKeServer {
public:
    explicit RawKeServer(std::string send) : send_(std::move(send)) {
        listener_ = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int on = 1;
        setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(KE_TEST_PORT);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = bind(listener_.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 &&
                 listen(listener_.get(), 1) == 0;
        if (bound_)
            thread_ = std::thread([this] { serve(); });
    }
    ~RawKeServer() {
        shutdown(listener_.get(), SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
    }
    RawKeServer(const RawKeServer&) = delete;
    RawKeServer& operator=(const RawKeServer&) = delete;
    bool bound() const { return bound_; }

private:
    void serve() {
        Fd client(accept(listener_.get(), nullptr, nullptr));
        if (!client.valid())
            return;
        char buffer[512];
        if (send_.empty()) {
            while (recv(client.get(), buffer, sizeof buffer, 0) > 0) {
            }
            return;
        }
        while (::send(client.get(), send_.data(), send_.size(), MSG_NOSIGNAL) > 0) {
        }
    }

    std::string send_;
    Fd listener_;
    bool bound_ = false;
    std::thread thread_;
};

}  // namespace

// A key exchange server that never answers, or answers with an endless
// stream of bytes that are no TLS: CRITICAL, with the reason, within -t.
TEST(NtsCheck, AKeyExchangeServerThatSpeaksNoTlsIsCritical) {
    const std::string ke = "NTP CRITICAL: NTS key exchange with 127.0.0.1:14460 failed: ";
    const struct {
        std::string name, send, line;
    } cases[] = {
        {"silent", "", ke + "timed out in the TLS handshake\n"},
        {"endless garbage", std::string(4096, 'x'),
         ke + "TLS handshake failed: An unexpected TLS packet was received.\n"},
    };
    auto outcome = in_isolated_network([&] {
        std::vector<std::string> failures;
        for (const auto& c : cases) {
            RawKeServer server(c.send);
            if (!server.bound()) {
                failures.push_back(c.name + ": cannot listen on the key exchange's port");
                continue;
            }
            ProcessResult r =
                run_process(plugin_command({"-H", "127.0.0.1", "-t", "1", "--nts", "--nts-port",
                                            std::to_string(KE_TEST_PORT)}),
                            {"TZ=UTC"});
            note_unless_critical(failures, c.name, r, c.line);
        }
        return failures;
    });
    if (!outcome)
        GTEST_SKIP() << outcome.why_not;
    for (const std::string& failure : *outcome)
        ADD_FAILURE() << failure;
}

// ntpsec's ntpd serving NTS (its key exchange on OpenSSL), in orphan mode
// at stratum 10: the same check, asked again until ntpsec is past its
// start (whose replies are kiss INIT), within a bound.
TEST(NtsCheck, NtpsecServesItToo) {
    if (std::string missing = NtpsecServer::missing(); !missing.empty())
        GTEST_SKIP() << missing;
    if (!run("command -v certtool"))
        GTEST_SKIP() << "certtool (gnutls-bin) is not installed";
    ScratchDir scratch;
    const std::string& dir = scratch.path();
    ASSERT_TRUE(make_ca(dir, "ca"));
    ASSERT_TRUE(make_certificate(dir, "ntpsec", "ca",
                                 "dns_name = \"ntp.test\"\nip_address = \"127.0.0.4\"\n"
                                 "expiration_days = 100\n"));
    const std::string number = R"([-+]?\d+\.\d{6})";
    const std::regex line(
        "NTP OK: NTS, offset " + number +
        " s, stratum 10, upstream 127\\.0\\.0\\.1, root distance " + number +
        " s, certificate expires in 99 days\\|offset=" + number + "s;60;120;; delay=" + number +
        "s;;;0; stratum=10;;;0;16 root_distance=" + number + "s;;;0; nts_ke_time=" + number +
        "s;;;0; cookies=8;;;0;8 certificate_days=99;28:;14:;;\n");
    auto outcome = in_isolated_network(
        [&] {
            NtpsecServer server({.address = "127.0.0.4",
                                 .orphan = true,
                                 .nts_key = dir + "/ntpsec.key",
                                 .nts_certificate = dir + "/ntpsec.pem"});
            ProcessResult r;
            for (int i = 0; i < 30; ++i) {
                r = run_process(plugin_command({"-H", "127.0.0.4", "-t", "2", "--nts", "--ca-file",
                                                dir + "/ca.pem"}),
                                {"TZ=UTC"});
                if (r.status == 0)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
            return std::make_pair(r, server.log());
        },
        {"127.0.0.4"});
    if (!outcome)
        GTEST_SKIP() << outcome.why_not;
    const ProcessResult& r = outcome->first;
    EXPECT_EQ(r.status, 0) << r.out << r.err << outcome->second;
    EXPECT_TRUE(std::regex_match(r.out, line)) << r.out << outcome->second;
    EXPECT_EQ(r.err, "");
}

namespace {

// An NTS-KE server of the test's own over GnuTLS, for one connection: the
// handshake (with ALPN ntske/1 unless told not to), one read of the
// request, then response; with endless, warning records after it for as
// long as the client reads.
class FakeKeServer {
public:
    FakeKeServer(const std::string& dir, std::string response, bool alpn, bool endless)
        : response_(std::move(response)), alpn_(alpn), endless_(endless) {
        gnutls_certificate_allocate_credentials(&credentials_);
        loaded_ = gnutls_certificate_set_x509_key_file(credentials_, (dir + "/good.pem").c_str(),
                                                       (dir + "/good.key").c_str(),
                                                       GNUTLS_X509_FMT_PEM) == 0;
        listener_ = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int on = 1;
        setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(KE_TEST_PORT);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        loaded_ = loaded_ &&
                  bind(listener_.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 &&
                  listen(listener_.get(), 1) == 0;
        if (loaded_)
            thread_ = std::thread([this] { serve(); });
    }
    ~FakeKeServer() {
        shutdown(listener_.get(), SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        gnutls_certificate_free_credentials(credentials_);
    }
    FakeKeServer(const FakeKeServer&) = delete;
    FakeKeServer& operator=(const FakeKeServer&) = delete;
    bool ready() const { return loaded_; }

private:
    void serve() {
        Fd client(accept(listener_.get(), nullptr, nullptr));
        if (!client.valid())
            return;
        gnutls_session_t session = nullptr;
        gnutls_init(&session, GNUTLS_SERVER);
        gnutls_priority_set_direct(session, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_);
        std::string protocol = alpn_ ? "ntske/1" : "other/1";
        gnutls_datum_t name{reinterpret_cast<unsigned char*>(protocol.data()),
                            static_cast<unsigned>(protocol.size())};
        gnutls_alpn_set_protocols(session, &name, 1, 0);
        gnutls_transport_set_int(session, client.get());
        if (gnutls_handshake(session) == 0) {
            char request[256];
            if (gnutls_record_recv(session, request, sizeof request) > 0 &&
                gnutls_record_send(session, response_.data(), response_.size()) >= 0 && endless_) {
                const char warning[] = {0x00, 0x03, 0x00, 0x02, 0x00, 0x01};
                while (gnutls_record_send(session, warning, sizeof warning) > 0) {
                }
            }
        }
        gnutls_deinit(session);
    }

    std::string response_;
    bool alpn_, endless_;
    bool loaded_ = false;
    gnutls_certificate_credentials_t credentials_ = nullptr;
    Fd listener_;
    std::thread thread_;
};

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int value : values)
        out += static_cast<char>(value);
    return out;
}

}  // namespace

// A key exchange server that completes the handshake and then answers
// wrongly: each ending CRITICAL, its reason named, within -t.
TEST(NtsCheck, AKeyExchangeResponseThatCannotBeUsedIsCritical) {
    if (!run("command -v certtool"))
        GTEST_SKIP() << "certtool (gnutls-bin) is not installed";
    ScratchDir scratch;
    const std::string& dir = scratch.path();
    ASSERT_TRUE(make_ca(dir, "ca"));
    ASSERT_TRUE(make_certificate(dir, "good", "ca",
                                 "dns_name = \"ntp.test\"\nip_address = \"127.0.0.1\"\n"
                                 "expiration_days = 100\n"));
    const std::string protocol = bytes({0x80, 0x01, 0x00, 0x02, 0x00, 0x00});
    const std::string aead = bytes({0x80, 0x04, 0x00, 0x02, 0x00, 0x0F});
    const std::string cookie = bytes({0x00, 0x05, 0x00, 0x04, 1, 2, 3, 4});
    const std::string end = bytes({0x80, 0x00, 0x00, 0x00});
    const std::string ke = "NTP CRITICAL: NTS key exchange with 127.0.0.1:14460 failed: ";
    const struct {
        std::string name, response;
        bool alpn, endless;
        std::string line;
    } cases[] = {
        {"no cookie", protocol + aead + end, true, false, ke + "no cookie\n"},
        {"an error record", bytes({0x80, 0x02, 0x00, 0x02, 0x00, 0x02}) + end, true, false,
         ke + "error record 2 (internal server error)\n"},
        {"AEAD refused", protocol + bytes({0x80, 0x04, 0x00, 0x00}) + cookie + end, true, false,
         ke + "AEAD algorithm 15 refused\n"},
        {"an unknown critical record", protocol + aead + bytes({0xC0, 0x00, 0x00, 0x00}) + end,
         true, false, ke + "an unrecognized critical record type 16384\n"},
        {"a record of 65535 bytes", protocol + bytes({0x00, 0x05, 0xFF, 0xFF}) + "xxxx", true,
         false, ke + "a record of 65535 bytes takes the response past 16384 bytes\n"},
        {"records for ever", protocol + aead + cookie, true, true, ke + "more than 256 records\n"},
        {"truncated and closed", protocol + aead + bytes({0x00, 0x05, 0x00, 0x10, 1}), true, false,
         ke + "the response ended before its end of message record\n"},
        {"no ntske/1", protocol + aead + cookie + end, false, false,
         ke + "the server did not negotiate ntske/1\n"},
    };
    auto outcome = in_isolated_network([&] {
        std::vector<std::string> failures;
        for (const auto& c : cases) {
            FakeKeServer server(dir, c.response, c.alpn, c.endless);
            if (!server.ready()) {
                failures.push_back(c.name + ": the fake key exchange server did not start");
                continue;
            }
            ProcessResult r = run_process(
                plugin_command({"-H", "127.0.0.1", "-t", "2", "--nts", "--nts-port",
                                std::to_string(KE_TEST_PORT), "--ca-file", dir + "/ca.pem"}),
                {"TZ=UTC"});
            note_unless_critical(failures, c.name, r, c.line);
        }
        return failures;
    });
    if (!outcome)
        GTEST_SKIP() << outcome.why_not;
    for (const std::string& failure : *outcome)
        ADD_FAILURE() << failure;
}
