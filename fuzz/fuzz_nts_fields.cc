// Any datagram as a reply over NTS: its fields read within its bytes, and
// it is authenticated only where its authenticator verifies under the key,
// which a fuzzer's bytes cannot forge.
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "plugin/nts/fields.h"

namespace {

// An AEAD under which nothing verifies: every reply must stay
// unauthenticated.
class Refusing final : public Aead {
public:
    std::vector<std::uint8_t> seal(std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                                   std::span<const std::uint8_t>) override {
        return {};
    }
    std::optional<std::vector<std::uint8_t>> open(
        std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> associated_data,
        std::span<const std::uint8_t> ciphertext) override {
        if (nonce.empty() || ciphertext.size() < SIV_TAG_SIZE || associated_data.size() < 48)
            std::abort();  // what reaches the cipher has the shape it needs
        return std::nullopt;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto bytes = std::span(data, size);
    auto parsed = parse_extension_fields(bytes, 0);
    if (const auto* fields = std::get_if<std::vector<ExtensionField>>(&parsed))
        for (const ExtensionField& field : *fields)
            if (field.body.data() < data || field.body.data() + field.body.size() > data + size)
                std::abort();
    const std::vector<std::uint8_t> identifier(UNIQUE_IDENTIFIER_SIZE, 0xA5);
    Refusing key;
    NtsReplyFields read = read_nts_reply(bytes, identifier, key);
    if (read.authenticated || !read.cookies.empty())
        std::abort();
    return 0;
}
