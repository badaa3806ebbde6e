// NTS Key Establishment (RFC 8915, section 4) over TLS 1.3 with GnuTLS:
// a TCP connection to the host's NTS-KE port, the handshake with ALPN
// "ntske/1" and the server's certificate verified, the request, the
// response read whole (records.h), and the two keys from the TLS exporter.
// Every wait is bounded by one deadline on the monotonic clock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/clocks.h"
#include "plugin/nts/records.h"

// RFC 8915, section 6: the NTS-KE port.
inline constexpr long long NTS_KE_PORT = 4460;

// A key of AEAD_AES_SIV_CMAC_256, wiped when it goes.
struct NtsKey {
    std::array<std::uint8_t, AEAD_AES_SIV_CMAC_256_KEY_SIZE> bytes{};
    NtsKey() = default;
    NtsKey(const NtsKey&) = delete;
    NtsKey& operator=(const NtsKey&) = delete;
    NtsKey(NtsKey&& other) noexcept;
    NtsKey& operator=(NtsKey&&) = delete;
    ~NtsKey();
};

// The server's certificate as the check reports it.
struct CertificateFacts {
    // The earliest notAfter of the chain the server sent, as a Unix time.
    long long earliest_expiry = 0;
    std::string subject, issuer;  // of the server's own certificate
    std::string not_after;        // its notAfter, "2027-01-18 06:00:00 UTC"
};

struct KeyExchange {
    KeResponse response;
    NtsKey c2s, s2c;
    double seconds = 0;  // from the connection's start to the response's end
    std::string tls_version, cipher;
    CertificateFacts certificate;
};

// The key exchange could not complete: text says why ("connection
// refused", "certificate expired", "error record 1 (bad request)").
class KeFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The key exchange with host (its name, for the certificate and SNI) at
// address (IPv4, first byte most significant) and port, against the
// system's trust store or the PEM certificates of ca_file. Throws
// KeFailure, and std::runtime_error where this machine cannot make it.
KeyExchange nts_key_exchange(const std::string& host, std::uint32_t address, std::uint16_t port,
                             const std::optional<std::string>& ca_file,
                             SteadyClock::time_point until, Clocks& clocks);

// Whether ca_file holds at least one PEM certificate GnuTLS can read.
bool readable_certificates(const std::string& ca_file);
