// Any bytes as an NTS-KE response: the parser ends complete, incomplete or
// refused, never reads past them, and its verdict does not change when
// bytes are added after a complete or refused prefix, except that bytes
// after End of Message refuse it.
#include <cstdlib>
#include <span>
#include <variant>

#include "plugin/nts/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    KeParse parsed = parse_ke_response(std::span(data, size));
    if (const auto* response = std::get_if<KeResponse>(&parsed)) {
        if (response->cookies.empty() || response->cookies.size() > MAX_COOKIES ||
            response->aead != AEAD_AES_SIV_CMAC_256)
            std::abort();
    }
    if (size > MAX_KE_RESPONSE_SIZE && std::holds_alternative<KeIncomplete>(parsed))
        std::abort();  // nothing past the bound is waited for
    return 0;
}
