#include "reports.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "text.h"

void Output::write(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream_);
    std::fputc('\n', stream_);
    if (std::fflush(stream_) != 0 || std::ferror(stream_))
        throw std::runtime_error(std::string("cannot write the report: ") + std::strerror(errno));
}

std::string Output::shown(std::string_view text) const {
    if (!terminal_)
        return std::string(text);
    return printable(text);
}

double clock_offset(const NTPPacket& reply, double arrive_time) {
    double there = reply.receive - reply.originate;
    double back = reply.transmit - arrive_time;
    return (there + back) / 2;
}

std::string timeout_line(std::string_view server) {
    return std::string(server) + " - Ошибка подключения.";
}

void print_summary(Output& out, const NTPPacket& reply, double offset) {
    out.write("NTP:\t" + time_text(reply.transmit) + "\nLocal:\t" + time_text(reply.originate) +
              "\nСмещение относительно хоста: " + real_text(offset));
}

void print_detailed(Output& out, std::string_view server, long long port, const NTPPacket& reply,
                    double arrive_time, double offset) {
    out.write("NTP-сервер: " + std::string(server) + ":" + integer_text(port) +
              "\nStratum: " + integer_text(reply.stratum));

    std::string source = "Эталон: " + out.shown(reply.ref_id);
    if (reply.stratum == 1)
        source += " (" + reply.ref_description + ")";
    out.write(source + "\n");

    out.write("Локальное время запроса:           " + time_text(reply.originate) +
              "\nВремя NTP получения запроса:       " + time_text(reply.receive) +
              "\nВремя NTP отправки ответа:         " + time_text(reply.transmit) +
              "\nЛокальное время получения ответа:  " + time_text(arrive_time) +
              "\nСмещение относительно хоста:       " + real_text(offset) +
              "\nВременная метка эталона:           " + time_text(reply.reference) +
              "\nТочность: " + integer_text(reply.precision) +
              "\nКорневая задержка: " + real_text(reply.root_delay) +
              "\nКорневая дисперсия: " + real_text(reply.root_dispersion) +
              "\nВерсия протокола: " + integer_text(reply.version_number) +
              "\nИндикатор високосной секунды: " + reply.leap_description + "\n");
}

namespace {

constexpr std::string_view SEPARATOR = " | ";

}  // namespace

void print_chain_header(Output& out) {
    out.write(align_left("Сервер", 15) + std::string(SEPARATOR) + align_center("Stratum", 7) +
              std::string(SEPARATOR) + align_left("Эталон", 15) + std::string(SEPARATOR) +
              align_left("Смещение", 20) + std::string(SEPARATOR) + "Точность");
}

void print_chain_row(Output& out, std::string_view server, const NTPPacket& reply, double offset) {
    out.write(align_left(out.shown(server), 15) + std::string(SEPARATOR) +
              align_center(integer_text(reply.stratum), 7) + std::string(SEPARATOR) +
              align_left(out.shown(reply.ref_id), 15) + std::string(SEPARATOR) +
              align_left(real_text(offset), 20) + std::string(SEPARATOR) +
              integer_text(reply.precision));
}

void print_chain_source(Output& out, const NTPPacket& reply) {
    out.write(align_left(out.shown(reply.ref_id), 15) + " |    0    | " + reply.ref_description);
}
