/*
 * Wraps GnuTLS's AES-SIV cipher as the Aead interface, with the library's initialisation, random
 * numbers and wiping beside it. An AesSiv owns one cipher handle from constructor to destructor,
 * and seal and open both work through it. Failures to set up, seal or draw random numbers throw,
 * while open answers a message it cannot accept with an empty optional.
 */
#include "plugin/nts/siv.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <string>

namespace {

gnutls_aead_cipher_hd_t cipher(void* handle) {
    return static_cast<gnutls_aead_cipher_hd_t>(handle);
}

}  // namespace

// The handle is stored only once GnuTLS has made it. If this throws, the destructor does not run,
// so there is no half-made handle to release.
AesSiv::AesSiv(std::span<const std::uint8_t> key) {
    // The cast is needed because gnutls_datum_t holds a pointer to non-const bytes.
    gnutls_datum_t datum{const_cast<unsigned char*>(key.data()),
                         static_cast<unsigned int>(key.size())};
    gnutls_aead_cipher_hd_t made = nullptr;
    if (int error = gnutls_aead_cipher_init(&made, GNUTLS_CIPHER_AES_128_SIV, &datum); error < 0)
        throw std::runtime_error(std::string("cannot make the AES-SIV cipher: ") +
                                 gnutls_strerror(error));
    handle_ = made;
}

AesSiv::~AesSiv() {
    gnutls_aead_cipher_deinit(cipher(handle_));
}

std::vector<std::uint8_t> AesSiv::seal(std::span<const std::uint8_t> nonce,
                                       std::span<const std::uint8_t> associated_data,
                                       std::span<const std::uint8_t> plaintext) {
    // The output is the plaintext's length plus the tag, so an empty plaintext still yields
    // SIV_TAG_SIZE bytes.
    std::vector<std::uint8_t> out(plaintext.size() + SIV_TAG_SIZE);
    // Goes in as the room in out and comes back as the number of bytes written, to which out is
    // then cut.
    std::size_t size = out.size();
    if (int error =
            gnutls_aead_cipher_encrypt(cipher(handle_), nonce.data(), nonce.size(),
                                       associated_data.data(), associated_data.size(), SIV_TAG_SIZE,
                                       plaintext.data(), plaintext.size(), out.data(), &size);
        error < 0)
        throw std::runtime_error(std::string("AES-SIV encryption failed: ") +
                                 gnutls_strerror(error));
    out.resize(size);
    return out;
}

std::optional<std::vector<std::uint8_t>> AesSiv::open(std::span<const std::uint8_t> nonce,
                                                      std::span<const std::uint8_t> associated_data,
                                                      std::span<const std::uint8_t> ciphertext) {
    // Nettle asserts on an empty nonce, and nothing shorter than the
    // synthetic IV is a ciphertext.
    if (nonce.empty() || ciphertext.size() < SIV_TAG_SIZE)
        return std::nullopt;
    std::vector<std::uint8_t> out(ciphertext.size());
    std::size_t size = out.size();
    // Failed authentication and any other GnuTLS error look the same to the caller: no plaintext,
    // and nothing of out is handed on.
    if (gnutls_aead_cipher_decrypt(cipher(handle_), nonce.data(), nonce.size(),
                                   associated_data.data(), associated_data.size(), SIV_TAG_SIZE,
                                   ciphertext.data(), ciphertext.size(), out.data(), &size) < 0)
        return std::nullopt;
    out.resize(size);
    return out;
}

void initialise_gnutls() {
    // A static local is initialised once, even with several threads calling. The result is kept,
    // so after a failure each later call throws again without another attempt.
    static const int result = gnutls_global_init();
    if (result < 0)
        throw std::runtime_error(std::string("cannot initialise GnuTLS: ") +
                                 gnutls_strerror(result));
}

void random_fill(std::span<std::uint8_t> bytes) {
    if (int error = gnutls_rnd(GNUTLS_RND_RANDOM, bytes.data(), bytes.size()); error < 0)
        throw std::runtime_error(std::string("no random numbers: ") + gnutls_strerror(error));
}

void wipe(std::span<std::uint8_t> bytes) {
    // A plain memset of memory that is not read again may be dropped by the optimiser.
    gnutls_memset(bytes.data(), 0, bytes.size());
}
