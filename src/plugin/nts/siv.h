// AEAD_AES_SIV_CMAC_256 (RFC 5297) through GnuTLS, as the Aead of one
// direction's key. The key is kept in GnuTLS's cipher handle only and
// wiped there when the handle goes.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>

#include "plugin/nts/fields.h"

// Throws std::runtime_error where GnuTLS cannot make the cipher.
class AesSiv final : public Aead {
public:
    explicit AesSiv(std::span<const std::uint8_t> key);
    ~AesSiv() override;
    AesSiv(const AesSiv&) = delete;
    AesSiv& operator=(const AesSiv&) = delete;

    std::vector<std::uint8_t> seal(std::span<const std::uint8_t> nonce,
                                   std::span<const std::uint8_t> associated_data,
                                   std::span<const std::uint8_t> plaintext) override;
    std::optional<std::vector<std::uint8_t>> open(
        std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> associated_data,
        std::span<const std::uint8_t> ciphertext) override;

private:
    void* handle_ = nullptr;  // gnutls_aead_cipher_hd_t
};

// Initialises GnuTLS (gnutls_global_init), which the plugin's executable
// keeps from initialising itself as it loads; throws std::runtime_error
// where it cannot ("cannot initialise GnuTLS: ...").
void initialise_gnutls();

// Fills bytes with key-quality random bits (gnutls_rnd); throws
// std::runtime_error where there are none.
void random_fill(std::span<std::uint8_t> bytes);

// Overwrites bytes with zeros in a way the compiler keeps.
void wipe(std::span<std::uint8_t> bytes);
