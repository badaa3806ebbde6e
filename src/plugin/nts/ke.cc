/*
 * Carries out an NTS key exchange with one IPv4 server: a TCP connection, a TLS handshake, checks
 * of the certificate and the ALPN protocol, one request, the response read until it is complete,
 * and then two keys from the TLS exporter. Socket and session are non-blocking; connected and
 * driven do their waiting in ready, against one deadline that all stages share. Failures of the
 * connection, of TLS or of the response are thrown as KeFailure, those of local setup as
 * std::runtime_error.
 */
#include "plugin/nts/ke.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/fd.h"
#include "plugin/nts/siv.h"

namespace {

// RFC 8915, section 4: the ALPN protocol id and the exporter's label.
constexpr std::string_view NTSKE_ALPN = "ntske/1";
constexpr std::string_view EXPORTER_LABEL = "EXPORTER-network-time-security";
// RFC 8915, section 5.1: the exporter's context, the protocol id
// (NTPv4), the AEAD algorithm and 0 for the client-to-server key, 1 for
// the server-to-client one.
constexpr std::uint8_t C2S = 0x00;
constexpr std::uint8_t S2C = 0x01;
// TLS 1.3 and nothing older (RFC 8915, section 3).
constexpr const char* PRIORITIES = "NORMAL:-VERS-ALL:+VERS-TLS1.3";

// GnuTLS handles are themselves pointer types, so with remove_pointer_t a unique_ptr can own one,
// and these deleters release it on each way out, exceptions included.
struct SessionDeleter {
    void operator()(gnutls_session_t session) const { gnutls_deinit(session); }
};
struct CredentialsDeleter {
    void operator()(gnutls_certificate_credentials_t credentials) const {
        gnutls_certificate_free_credentials(credentials);
    }
};
using Session = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, SessionDeleter>;
using Credentials =
    std::unique_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>, CredentialsDeleter>;

// The longest one poll() waits, in milliseconds; a longer wait polls again.
constexpr long long MAX_POLL_MILLISECONDS = 1'000'000;

// Rounds up, so that 0 means the deadline has been reached: 0.4 ms left gives 1, where rounding
// down would report a timeout early. A deadline already past is negative and becomes 0.
int milliseconds_left(SteadyClock::time_point until, Clocks& clocks) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clocks.steady()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, MAX_POLL_MILLISECONDS));
}

// Waits until fd is ready for events, or until: false at the deadline.
bool ready(int fd, short events, SteadyClock::time_point until, Clocks& clocks) {
    while (true) {
        int left = milliseconds_left(until, clocks);
        if (left == 0)
            return false;
        pollfd one{fd, events, 0};
        // A timeout (0) and an interruption by a signal both go round again, and the time left is
        // worked out afresh, so neither stretches the deadline.
        int n = poll(&one, 1, left);
        // poll also reports an error or a hang-up as a positive count, whatever events asked for.
        // That counts as ready, and the caller's next operation on the socket finds out what
        // happened.
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            throw std::runtime_error(std::string("poll failed: ") + std::strerror(errno));
    }
}

// The argument completes the sentence, as in "timed out connecting". As it does not return,
// callers need no branch after it.
[[noreturn]] void timed_out(const char* during) {
    throw KeFailure(std::string("timed out ") + during);
}

// Takes address and port in host byte order and returns a connected socket that is still
// non-blocking, as driven needs it.
Fd connected(std::uint32_t address, std::uint16_t port, SteadyClock::time_point until,
             Clocks& clocks) {
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        throw std::runtime_error(std::string("cannot open a TCP socket: ") + std::strerror(errno));
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(address);
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        if (errno != EINPROGRESS)
            throw KeFailure(std::string("cannot connect: ") + std::strerror(errno));
        // Writable means only that the attempt has ended, well or badly; SO_ERROR below tells
        // which. Without that query a refused connection would pass for an open one.
        if (!ready(fd.get(), POLLOUT, until, clocks))
            timed_out("connecting");
        int error = 0;
        socklen_t size = sizeof error;
        getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0)
            throw KeFailure(std::string("cannot connect: ") + std::strerror(error));
    }
    return fd;
}

// Drives a non-blocking GnuTLS call until it completes or until passes.
template <typename Call>
long long driven(gnutls_session_t session, int fd, SteadyClock::time_point until, Clocks& clocks,
                 const char* during, Call call) {
    // The call is repeated after each wait, so it must be one that can be made again with the same
    // arguments. Any other result, an error included, goes back to the caller to interpret.
    while (true) {
        long long result = call();
        if (result != GNUTLS_E_AGAIN && result != GNUTLS_E_INTERRUPTED)
            return result;
        // GnuTLS says which way it was blocked, 1 for writing. The operation's name is no guide: a
        // handshake both sends and receives, and waiting for the wrong event could last until the
        // deadline.
        short events = gnutls_record_get_direction(session) == 1 ? POLLOUT : POLLIN;
        if (!ready(fd, events, until, clocks))
            timed_out(during);
    }
}

// Why the certificate failed, by GnuTLS's verification status.
std::string certificate_reason(unsigned status, const std::string& host) {
    // Several bits can be set at once, and the order of these tests picks the one reported: a
    // certificate both expired and of an unknown signer reads "certificate expired".
    if ((status & GNUTLS_CERT_NOT_ACTIVATED) != 0)
        return "certificate not yet valid";
    if ((status & GNUTLS_CERT_EXPIRED) != 0)
        return "certificate expired";
    if ((status & (GNUTLS_CERT_SIGNER_NOT_FOUND | GNUTLS_CERT_SIGNER_NOT_CA)) != 0)
        return "certificate untrusted";
    if ((status & GNUTLS_CERT_UNEXPECTED_OWNER) != 0)
        return "certificate does not name " + host;
    // Whatever the tests above do not name is put in GnuTLS's own words; if it cannot supply them,
    // the general reason stands alone.
    gnutls_datum_t text{};
    std::string reason = "certificate refused";
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
        reason += ": " + std::string(reinterpret_cast<const char*>(text.data), text.size);
        gnutls_free(text.data);
    }
    return reason;
}

// Takes over the datum's memory and frees it, so a datum may be passed here only once for each
// time GnuTLS fills it.
std::string datum_text(gnutls_datum_t& datum) {
    std::string text(reinterpret_cast<const char*>(datum.data), datum.size);
    gnutls_free(datum.data);
    return text;
}

// The text takes 23 characters and its terminator, within the 32. A value of 0 gives "1970-01-01
// 00:00:00 UTC", which is what a server certificate with an unreadable expiry shows.
std::string utc_text(long long seconds) {
    auto t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

// The certificate's notAfter, read from GnuTLS's one-line description of
// it ("..., expires `YYYY-MM-DD HH:MM:SS UTC', ..."), the last such field
// of it, after the subject's and the issuer's names. Not from
// gnutls_x509_crt_get_expiration_time, whose time_t is the library's own:
// 32 bits where GnuTLS was built so (Debian 12's 32-bit architectures)
// while this program's is 64, and the value read across them is garbage.
std::optional<long long> expiry_of(gnutls_x509_crt_t certificate) {
    gnutls_datum_t line{};
    if (gnutls_x509_crt_print(certificate, GNUTLS_CRT_PRINT_ONELINE, &line) != 0)
        return std::nullopt;
    const std::string text = datum_text(line);
    constexpr std::string_view FIELD = ", expires `";
    const std::size_t at = text.rfind(FIELD);
    if (at == std::string::npos)
        return std::nullopt;
    std::tm parts{};
    char zone[4] = {};
    char close = 0;
    // All eight conversions must succeed. The zone takes at most three characters, which with the
    // terminator fill zone, and the last conversion must then meet the closing quote, so a longer
    // zone name is refused.
    if (std::sscanf(text.c_str() + at + FIELD.size(), "%4d-%2d-%2d %2d:%2d:%2d %3s%c",
                    &parts.tm_year, &parts.tm_mon, &parts.tm_mday, &parts.tm_hour, &parts.tm_min,
                    &parts.tm_sec, zone, &close) != 8 ||
        std::string_view(zone) != "UTC" || close != '\'')
        return std::nullopt;
    // std::tm counts years from 1900 and months from 0, so May 2031 becomes 131 and 4. timegm then
    // reads the fields as UTC, whatever the local time zone.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return static_cast<long long>(timegm(&parts));
}

CertificateFacts certificate_facts(gnutls_session_t session) {
    CertificateFacts facts;
    unsigned count = 0;
    // The chain belongs to the session and is not freed here. Its first entry is the server's own
    // certificate, the one that subject, issuer and not_after describe; earliest_expiry is taken
    // over the whole chain.
    const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
    bool first = true;
    for (unsigned i = 0; chain != nullptr && i < count; ++i) {
        gnutls_x509_crt_t certificate = nullptr;
        if (gnutls_x509_crt_init(&certificate) < 0)
            continue;
        if (gnutls_x509_crt_import(certificate, &chain[i], GNUTLS_X509_FMT_DER) == 0) {
            // A certificate whose notAfter cannot be read counts as expired.
            long long expiry = expiry_of(certificate).value_or(0);
            // The flag makes the first certificate that parses set the value, so the field's
            // initial value never takes part in the comparison. Expiries of 300, 200 and 400 leave
            // 200; one that cannot be read counts as 0.
            if (first || expiry < facts.earliest_expiry)
                facts.earliest_expiry = expiry;
            if (i == 0) {
                gnutls_datum_t dn{};
                if (gnutls_x509_crt_get_dn3(certificate, &dn, 0) == 0)
                    facts.subject = datum_text(dn);
                if (gnutls_x509_crt_get_issuer_dn3(certificate, &dn, 0) == 0)
                    facts.issuer = datum_text(dn);
                facts.not_after = utc_text(expiry);
            }
            first = false;
        }
        gnutls_x509_crt_deinit(certificate);
    }
    return facts;
}

// The two keys of a session differ only through the last byte of the context. The exporter writes
// straight into key, so no temporary copy is left to wipe.
void export_key(gnutls_session_t session, std::uint8_t direction, NtsKey& key) {
    const std::uint8_t context[] = {NTPV4_PROTOCOL_ID >> 8, NTPV4_PROTOCOL_ID & 0xFF,
                                    AEAD_AES_SIV_CMAC_256 >> 8, AEAD_AES_SIV_CMAC_256 & 0xFF,
                                    direction};
    if (int error = gnutls_prf_rfc5705(session, EXPORTER_LABEL.size(), EXPORTER_LABEL.data(),
                                       sizeof context, reinterpret_cast<const char*>(context),
                                       key.bytes.size(), reinterpret_cast<char*>(key.bytes.data()));
        error < 0)
        throw KeFailure(std::string("no keys from the TLS exporter: ") + gnutls_strerror(error));
}

bool is_address(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
           inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

Credentials trust(const std::optional<std::string>& ca_file) {
    gnutls_certificate_credentials_t made = nullptr;
    if (gnutls_certificate_allocate_credentials(&made) < 0)
        throw std::runtime_error("cannot allocate TLS credentials");
    // Ownership is taken before loading, so the throw below frees the credentials as well.
    Credentials credentials(made);
    int loaded = ca_file ? gnutls_certificate_set_x509_trust_file(made, ca_file->c_str(),
                                                                  GNUTLS_X509_FMT_PEM)
                         : gnutls_certificate_set_x509_system_trust(made);
    // On success the loaders return the number of certificates, so 0, a source that holds none, is
    // refused along with the negative errors.
    if (loaded <= 0)
        throw std::runtime_error(ca_file ? "no certificate in " + *ca_file
                                         : std::string("no system trust store"));
    return credentials;
}

}  // namespace

// The bytes are an array within the object, so a move has to copy them; wiping the source leaves
// the key in one place only.
NtsKey::NtsKey(NtsKey&& other) noexcept : bytes(other.bytes) {
    wipe(other.bytes);
}

NtsKey::~NtsKey() {
    wipe(bytes);
}

// Performs the same load as the exchange does and discards the result, so the file is judged by
// the same rule in both places.
bool readable_certificates(const std::string& ca_file) {
    try {
        (void)trust(ca_file);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

KeyExchange nts_key_exchange(const std::string& host, std::uint32_t address, std::uint16_t port,
                             const std::optional<std::string>& ca_file,
                             SteadyClock::time_point until, Clocks& clocks) {
    // Taken before the trust store is loaded, so the seconds reported cover that load, the
    // connection, the handshake and the response, but not the key export.
    const auto started = clocks.steady();
    Credentials credentials = trust(ca_file);
    Fd fd = connected(address, port, until, clocks);

    gnutls_session_t made = nullptr;
    if (gnutls_init(&made, GNUTLS_CLIENT | GNUTLS_NONBLOCK) < 0)
        throw std::runtime_error("cannot make a TLS session");
    // Declared after credentials and fd, so it is destroyed before them: the session refers to
    // both and does not own them.
    Session session(made);
    if (gnutls_priority_set_direct(made, PRIORITIES, nullptr) < 0 ||
        gnutls_credentials_set(made, GNUTLS_CRD_CERTIFICATE, credentials.get()) < 0)
        throw std::runtime_error("cannot set up the TLS session");
    // SNI for a name; an address is not sent (RFC 6066, section 3).
    if (!is_address(host))
        gnutls_server_name_set(made, GNUTLS_NAME_DNS, host.data(), host.size());
    gnutls_datum_t alpn{
        const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(NTSKE_ALPN.data())),
        static_cast<unsigned>(NTSKE_ALPN.size())};
    // With flags of 0 a server that selects no protocol does not fail the handshake, hence the
    // check of the selected protocol further down.
    gnutls_alpn_set_protocols(made, &alpn, 1, 0);
    gnutls_transport_set_int(made, fd.get());

    long long handshake = driven(made, fd.get(), until, clocks, "in the TLS handshake",
                                 [&] { return gnutls_handshake(made); });
    if (handshake < 0)
        throw KeFailure(std::string("TLS handshake failed: ") +
                        gnutls_strerror(static_cast<int>(handshake)));
    // The handshake does not check the certificate here, so this must come before any request is
    // sent. The return value tells only whether verification could run; its verdict is in status,
    // and both have to be 0.
    unsigned status = 0;
    if (gnutls_certificate_verify_peers3(made, host.c_str(), &status) < 0)
        throw KeFailure("certificate not verified: the server sent none");
    if (status != 0)
        throw KeFailure(certificate_reason(status, host));
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(made, &selected) < 0 ||
        std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) != NTSKE_ALPN)
        throw KeFailure("the server did not negotiate " + std::string(NTSKE_ALPN));

    const std::vector<std::uint8_t> request = ke_request();
    std::size_t sent = 0;
    // One call may take only part of the request. sent moves on only after a success, so a repeat
    // within driven passes the same bytes again, as GnuTLS requires.
    while (sent < request.size()) {
        long long n = driven(made, fd.get(), until, clocks, "sending the request", [&] {
            return static_cast<long long>(
                gnutls_record_send(made, request.data() + sent, request.size() - sent));
        });
        if (n < 0)
            throw KeFailure(std::string("cannot send the request: ") +
                            gnutls_strerror(static_cast<int>(n)));
        sent += static_cast<std::size_t>(n);
    }

    std::vector<std::uint8_t> response;
    std::array<std::uint8_t, 4096> chunk{};
    KeyExchange result;
    while (true) {
        // Everything received so far is parsed again on each round, so a record split between two
        // reads needs no special handling. The first round sees an empty response.
        KeParse parsed = parse_ke_response(response);
        if (auto* fault = std::get_if<KeFault>(&parsed))
            throw KeFailure(fault->text);
        if (auto* complete = std::get_if<KeResponse>(&parsed)) {
            result.response = std::move(*complete);
            break;
        }
        long long n = driven(made, fd.get(), until, clocks, "reading the response", [&] {
            return static_cast<long long>(gnutls_record_recv(made, chunk.data(), chunk.size()));
        });
        // A complete response has already left the loop, so an end of the stream seen here, with
        // or without a close_notify, means that it was cut short.
        if (n == 0 || n == GNUTLS_E_PREMATURE_TERMINATION)
            throw KeFailure("the response ended before its end of message record");
        if (n < 0)
            throw KeFailure(std::string("cannot read the response: ") +
                            gnutls_strerror(static_cast<int>(n)));
        response.insert(response.end(), chunk.begin(), chunk.begin() + n);
    }
    result.seconds = std::chrono::duration<double>(clocks.steady() - started).count();
    // The exporter draws on the secrets of this TLS session, so the keys have to be taken while it
    // still exists, and the two calls must differ in direction.
    export_key(made, C2S, result.c2s);
    export_key(made, S2C, result.s2c);
    result.tls_version = gnutls_protocol_get_name(gnutls_protocol_get_version(made));
    result.cipher = gnutls_cipher_get_name(gnutls_cipher_get(made));
    result.certificate = certificate_facts(made);
    // A close_notify where it goes at once; the server closes anyway.
    gnutls_bye(made, GNUTLS_SHUT_WR);
    return result;
}
