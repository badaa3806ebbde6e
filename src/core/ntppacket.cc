/*
 * Converts the NTP header between its wire bytes and an NTPPacket record, and its codes into text.
 * On the way out, pack() passes each numeric field through a range check, then writes fixed-point
 * words built with get_fraction(). On the way in, unpack() checks the length once, then fills the
 * record, choosing the text of the reference identifier by stratum. Apart from the record itself
 * the functions share only constant tables, so they need no order of calls among themselves.
 */
#include "core/ntppacket.h"

#include <cmath>
#include <cstdint>

#include "core/bytes.h"

// unpack() indexes this with a two-bit value and MODE_TABLE with a three-bit one, so their sizes
// of 4 and 8 cover whatever byte arrives.
const std::array<std::string_view, 4> LEAP_TABLE = {
    "Нет предупреждений",
    "Последняя минута суток содержит 61 секунду",
    "Последняя минута суток содержит 59 секунд",
    "Неизвестно (часы не синхронизированы)",
};

// clang-format off
const std::array<std::string_view, 8> MODE_TABLE = {
    "Зарезервировано",
    "Симметричный активный",
    "Симметричный пассивный",
    "Клиент",
    "Сервер",
    "Широковещательный сервер",
    "Широковещательный клиент",
    "Зарезервировано",
};
// clang-format on

std::optional<ReferenceSource> named_reference_source(std::uint32_t word) {
    std::string key = ref_id_key(word);
    // Both sides are four bytes long with their zero bytes counted: 0x47505300 gives "GPS\0",
    // matches that key and is named "GPS". A key without a zero byte, such as "GOES", keeps its
    // whole length, because find() then returns npos.
    for (const auto& entry : REF_ID_TABLE)
        if (entry.key == key)
            return ReferenceSource{key.substr(0, key.find('\0')), entry.description};
    return std::nullopt;
}

std::string_view ref_description_of(std::uint32_t word) {
    // The view outlives source: it points at the table's string literals, not into the local
    // object.
    if (auto source = named_reference_source(word))
        return source->description;
    return UNKNOWN_REF_DESCRIPTION;
}

std::string ref_id_key(std::uint32_t word) {
    std::string bytes;
    // Zero bytes are appended too, so the result has four characters whatever the word.
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes += static_cast<char>((word >> shift) & 0xFF);
    return bytes;
}

std::string dotted_address(std::uint32_t word) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (shift < 24)
            text += '.';
        text += std::to_string((word >> shift) & 0xFF);
    }
    return text;
}

std::optional<ReferenceSource> reference_clock(std::uint32_t word) {
    if ((word >> 16) != REFERENCE_CLOCK_PREFIX)
        return std::nullopt;
    bool local_clock = ((word >> 8) & 0xFF) == LOCAL_CLOCK_TYPE;
    return ReferenceSource{dotted_address(word), local_clock ? ref_description_of(LOCAL_CLOCK_CODE)
                                                             : UNKNOWN_REF_DESCRIPTION};
}

std::int64_t get_fraction(double number, int precision) {
    // trunc() rounds toward zero, so the rest keeps the sign of number: -1.5 leaves -0.5.
    double rest = number - std::trunc(number);
    // Scaling by a power of two is exact.
    double scale = 1;
    // At most one of the two loops runs: a positive precision multiplies, a negative one divides,
    // zero leaves the scale at 1.
    for (int i = 0; i < precision; ++i)
        scale *= 2;
    for (int i = 0; i > precision; --i)
        scale /= 2;
    // The rest is below 1 in magnitude, so for a non-negative number and 32 bits the result stays
    // below 2^32 and fits a fraction word.
    return static_cast<std::int64_t>(rest * scale);
}

ShortPacketError::ShortPacketError(std::size_t size)
    : std::runtime_error("reply of " + std::to_string(size) +
                         " bytes is shorter than the 48-byte NTP header") {}

NTPPacket::NTPPacket(int version, int association_mode, double transmit_time)
    : version_number(version),
      mode(association_mode),
      transmit(transmit_time + static_cast<double>(NTP_DELTA)) {}

namespace {

constexpr std::int64_t NANOSECONDS_PER_SECOND = 1000000000;

// Callers put the check before the cast or shift it protects; the field name goes into the
// exception's text.
void require(bool fits, const char* field) {
    if (!fits)
        throw std::out_of_range(std::string(field) + " does not fit its NTP field");
}

// The 16.16 fixed-point word of a non-negative number of seconds.
std::uint32_t short_format(double seconds, const char* field) {
    // A NaN fails both comparisons and is rejected as well. The upper bound keeps the whole
    // seconds within 16 bits; 1.5 becomes 0x00018000.
    require(seconds >= 0 && seconds < SHORT_SCALE, field);
    auto whole = static_cast<std::uint32_t>(seconds);
    return (whole << SHORT_FRACTION_BITS) |
           static_cast<std::uint32_t>(get_fraction(seconds, SHORT_FRACTION_BITS));
}

// A time stamp of era 0 or era 1: its seconds word is the NTP time modulo
// 2^32, so that times past 2036-02-07 06:28:15 UTC go out in era 1.
void put_timestamp(std::span<std::uint8_t> out, std::size_t offset, double value,
                   const char* field) {
    // Checked first, because converting a double outside the integer's range is undefined
    // behaviour.
    require(value >= 0 && value < 2.0 * static_cast<double>(ERA_SECONDS), field);
    auto seconds = static_cast<std::int64_t>(value);
    // 4294967297.5 is second 1 of era 1 and goes out as seconds 1, fraction 0x80000000.
    put_wire_timestamp(out, offset,
                       {static_cast<std::uint32_t>(seconds % ERA_SECONDS),
                        static_cast<std::uint32_t>(get_fraction(value, TIMESTAMP_FRACTION_BITS))});
}

double short_value(std::uint32_t word) {
    return static_cast<double>(word >> SHORT_FRACTION_BITS) +
           static_cast<double>(word & SHORT_FRACTION_MASK) / SHORT_SCALE;
}

// The seconds word in the era that puts it nearest the NTP time near: of
// the times congruent to it modulo 2^32, the one in [near - 2^31,
// near + 2^31). Both words 0 mean "not set" and stay at the origin of
// era 0.
double timestamp_value(std::span<const std::uint8_t> in, std::size_t offset, std::int64_t near) {
    std::uint32_t seconds = get_be32(in, offset);
    std::uint32_t fraction = get_be32(in, offset + FRACTION_AT);
    std::int64_t whole = seconds;
    if (seconds != 0 || fraction != 0) {
        std::int64_t start = near - ERA_SECONDS / 2;
        // The remainder of a negative number is negative in C++, hence the added era and second
        // modulo. With near at 2^32, start is 2^31: seconds word 1 gives a remainder of 1 - 2^31,
        // then 2^31 + 1, and whole becomes 2^32 + 1.
        whole = start + ((whole - start) % ERA_SECONDS + ERA_SECONDS) % ERA_SECONDS;
    }
    double ntp = static_cast<double>(whole) + static_cast<double>(fraction) / TIMESTAMP_SCALE;
    return ntp - static_cast<double>(NTP_DELTA);
}

bool is_zero(std::span<const std::uint8_t> in, std::size_t offset) {
    return get_be32(in, offset) == 0 && get_be32(in, offset + FRACTION_AT) == 0;
}

// Each byte as the character of the same code (0 to 255), in UTF-8.
void append_latin1(std::string& out, std::uint8_t byte) {
    if (byte < 0x80) {
        out += static_cast<char>(byte);
    } else {
        // Two UTF-8 bytes: the top two bits go into the first, the low six into the second, so
        // 0xE9 becomes 0xC3 0xA9.
        out += static_cast<char>(0xC0 | (byte >> 6));
        out += static_cast<char>(0x80 | (byte & 0x3F));
    }
}

}  // namespace

WireTimestamp wire_timestamp(std::int64_t unix_seconds, std::int64_t nanoseconds) {
    // Nanoseconds count forward from unix_seconds even before 1970: a quarter second before the
    // epoch is -1 and 750000000.
    require(nanoseconds >= 0 && nanoseconds < NANOSECONDS_PER_SECOND, "nanoseconds");
    std::int64_t ntp_seconds = unix_seconds + NTP_DELTA;
    require(ntp_seconds >= 0 && ntp_seconds < 2 * ERA_SECONDS, "clock reading");
    // Nanoseconds stay below 2^30, so the shifted value is below 2^62 and cannot overflow. Half a
    // second, 500000000, gives exactly 2^31.
    auto fraction = (static_cast<std::uint64_t>(nanoseconds) << TIMESTAMP_FRACTION_BITS) /
                    static_cast<std::uint64_t>(NANOSECONDS_PER_SECOND);
    return {static_cast<std::uint32_t>(ntp_seconds % ERA_SECONDS),
            static_cast<std::uint32_t>(fraction)};
}

void put_wire_timestamp(std::span<std::uint8_t> out, std::size_t offset, WireTimestamp stamp) {
    put_be32(out, offset, stamp.seconds);
    put_be32(out, offset + FRACTION_AT, stamp.fraction);
}

// Expects the four time stamps on the NTP scale. A record filled by unpack() holds Unix values, so
// NTP_DELTA must be added before it is packed. The text fields and is_set are not consulted.
std::array<std::uint8_t, NTP_PACKET_SIZE> NTPPacket::pack() const {
    // An oversized value here would spill into its neighbours' bits when the first byte is put
    // together.
    require(leap_indicator >= 0 && leap_indicator <= 3, "leap indicator");
    require(version_number >= 0 && version_number <= 7, "version number");
    require(mode >= 0 && mode <= 7, "mode");
    require(stratum >= 0 && stratum <= 255, "stratum");
    require(pool >= -128 && pool <= 127, "poll");
    require(precision >= -128 && precision <= 127, "precision");

    std::array<std::uint8_t, NTP_PACKET_SIZE> out{};
    // A default request gives 0 << 6 | 3 << 3 | 3, which is 0x1B.
    out[0] = static_cast<std::uint8_t>(leap_indicator << 6 | version_number << 3 | mode);
    out[1] = static_cast<std::uint8_t>(stratum);
    // The cast keeps the two's complement bits: -6 is written as 0xFA.
    out[2] = static_cast<std::uint8_t>(pool);
    out[3] = static_cast<std::uint8_t>(precision);
    put_be32(out, ROOT_DELAY_AT, short_format(root_delay, "root delay"));
    put_be32(out, ROOT_DISPERSION_AT, short_format(root_dispersion, "root dispersion"));
    put_be32(out, REFERENCE_ID_AT, ref_id_word);
    put_timestamp(out, REFERENCE_AT, reference, "reference time stamp");
    put_timestamp(out, ORIGIN_AT, originate, "origin time stamp");
    put_timestamp(out, RECEIVE_AT, receive, "receive time stamp");
    put_timestamp(out, TRANSMIT_AT, transmit, "transmit time stamp");
    return out;
}

NTPPacket& NTPPacket::unpack(std::span<const std::uint8_t> data, std::int64_t near) {
    // Must come before the first assignment, so that a short reply leaves the record untouched.
    // Bytes past the 48th are ignored.
    if (data.size() < NTP_PACKET_SIZE)
        throw ShortPacketError(data.size());
    std::uint8_t first = data[0];
    // 0x24, for example, splits into leap indicator 0, version 4 and mode 4.
    leap_indicator = first >> 6;
    leap_description = LEAP_TABLE[static_cast<std::size_t>(leap_indicator)];
    version_number = (first >> 3) & 7;
    mode = first & 7;
    mode_description = MODE_TABLE[static_cast<std::size_t>(mode)];
    stratum = data[1];
    // Poll and Precision are signed bytes on the wire (two's complement):
    // the signed value is what is wanted.
    pool = static_cast<std::int8_t>(data[2]);       // NOLINT(bugprone-signed-char-misuse)
    precision = static_cast<std::int8_t>(data[3]);  // NOLINT(bugprone-signed-char-misuse)
    root_delay = short_value(get_be32(data, ROOT_DELAY_AT));
    root_dispersion = short_value(get_be32(data, ROOT_DISPERSION_AT));

    ref_id_word = get_be32(data, REFERENCE_ID_AT);
    // The text is appended byte by byte below, so what an earlier unpack() left must go first. The
    // description stays empty unless the stratum is 1.
    ref_id.clear();
    ref_description.clear();
    // Stratum 0 takes this branch too, so its identifier is shown as four numbers rather than
    // letters.
    if (!names_reference_source(stratum)) {
        ref_id = dotted_address(ref_id_word);
    } else if (auto clock = reference_clock(ref_id_word)) {
        // 0x7F 0x7F is no text: a server on ntpd's local or reference clock
        // (chronyd's "local stratum 1") names it by its pseudo-address.
        ref_id = clock->name;
        ref_description = clock->description;
    } else {
        // A code absent from the table still shows its own letters, with the unknown description.
        ref_description = ref_description_of(ref_id_word);
        for (std::uint8_t byte : data.subspan(REFERENCE_ID_AT, REFERENCE_ID_SIZE))
            if (byte != 0)
                append_latin1(ref_id, byte);
    }

    reference = timestamp_value(data, REFERENCE_AT, near);
    originate = timestamp_value(data, ORIGIN_AT, near);
    receive = timestamp_value(data, RECEIVE_AT, near);
    transmit = timestamp_value(data, TRANSMIT_AT, near);
    // Read from the raw words, since the doubles above no longer say whether a stamp was zero on
    // the wire. The values follow the member order of StampsSet.
    is_set = {!is_zero(data, REFERENCE_AT), !is_zero(data, ORIGIN_AT), !is_zero(data, RECEIVE_AT),
              !is_zero(data, TRANSMIT_AT)};
    return *this;
}
