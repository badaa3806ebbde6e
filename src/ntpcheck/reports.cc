/*
 * Turns replies, verdicts and the end of a chain walk into the Russian text of the reports. Each
 * print function builds its text and passes it to Output::write(), the one place that touches the
 * stream and notices a failed write. What to say about a reply's time follows from its Verdict,
 * while the raw header fields come from the packet. The chain table's header, rows and closing
 * source row all go through chain_line(), so their columns agree.
 */
#include "ntpcheck/reports.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <variant>

#include "core/text.h"

// Adds the final newline itself: a text that already ends in one, as in print_detailed(), leaves a
// blank line after it.
void Output::write(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream_);
    std::fputc('\n', stream_);
    // The results of fwrite and fputc are not checked above because the stream's error flag keeps
    // their failure for ferror. Flushing on each call makes a full disk or closed pipe show up at
    // this report, not at exit.
    if (std::fflush(stream_) != 0 || std::ferror(stream_))
        throw std::runtime_error(std::string("cannot write the report: ") + std::strerror(errno));
}

std::string Output::shown(std::string_view text) const {
    // Off a terminal the bytes go out unchanged; only a terminal gets the printable() form.
    if (!terminal_)
        return std::string(text);
    return printable(text);
}

namespace {

// "SERVER - what".
void print_server_line(Output& out, std::string_view server, std::string_view what) {
    out.write(out.shown(server) + " - " + std::string(what));
}

// What the summary and the walk say of an unsynchronised server: by its
// own word, its stratum; else its root distance.
std::string unsynchronised_text(const Unsynchronised& server) {
    // The server's own word comes first, even if its root distance is too large as well. A leap
    // alarm alone also takes the stratum wording, so an alarmed server of stratum 2 reads
    // "(stratum 2)".
    if (!server.declared())
        return "Сервер не синхронизирован (корневое расстояние " +
               real_text(server.measured.root_distance) + " с).";
    return "Сервер не синхронизирован (stratum " + integer_text(server.measured.stratum) + ").";
}

// The offset of a reply that carries time; a kiss has none.
std::optional<double> offset_of(const Verdict& verdict) {
    // measured() gives nullptr for a kiss, and each caller picks its own substitute for the
    // missing offset: 0 in the summary, "нет" in a chain row.
    if (const Measured* numbers = measured(verdict))
        return numbers->offset;
    return std::nullopt;
}

}  // namespace

void print_timeout(Output& out, std::string_view server) {
    print_server_line(out, server, "Ошибка подключения.");
}

void print_summary(Output& out, std::string_view server, const NTPPacket& reply,
                   double request_time, const Verdict& verdict) {
    out.write("NTP:\t" + time_text(reply.transmit) + "\nLocal:\t" + time_text(request_time) +
              "\nСмещение относительно хоста: " + real_text(offset_of(verdict).value_or(0)));
    // The times and offset above are printed in any case; this line only adds the warning below
    // them.
    if (const auto* unsynchronised = std::get_if<Unsynchronised>(&verdict))
        print_server_line(out, server, unsynchronised_text(*unsynchronised));
}

void print_kiss(Output& out, std::string_view server, std::string_view code) {
    print_server_line(out, server, "Код KoD: " + std::string(code) + ".");
}

void print_detailed(Output& out, std::string_view server, long long port, const NTPPacket& reply,
                    double request_time, double arrive_time, const Verdict& verdict) {
    out.write("NTP-сервер: " + out.shown(server) + ":" + integer_text(port) +
              "\nStratum: " + integer_text(reply.stratum));

    const auto* kiss = std::get_if<Kiss>(&verdict);
    // Testing for the kiss first keeps the fallback 0 from being printed as if it had been
    // measured.
    std::string offset =
        kiss ? "нет (Код KoD: " + kiss->code + ")" : real_text(offset_of(verdict).value_or(0));
    std::string source = "Эталон: " + out.shown(reply.ref_id);
    if (names_reference_source(reply.stratum))
        source += " (" + reply.ref_description + ")";
    out.write(source + "\n");

    // The first six labels are padded by hand to one width, counted in characters and not in
    // bytes, so a longer label means padding all six again.
    out.write("Локальное время запроса:           " + time_text(request_time) +
              "\nВремя NTP получения запроса:       " + time_text(reply.receive) +
              "\nВремя NTP отправки ответа:         " + time_text(reply.transmit) +
              "\nЛокальное время получения ответа:  " + time_text(arrive_time) +
              "\nСмещение относительно хоста:       " + offset +
              "\nВременная метка эталона:           " + time_text(reply.reference) +
              "\nТочность: " + integer_text(reply.precision) +
              "\nКорневая задержка: " + real_text(reply.root_delay) +
              "\nКорневая дисперсия: " + real_text(reply.root_dispersion) +
              "\nВерсия протокола: " + integer_text(reply.version_number) +
              "\nИндикатор високосной секунды: " + reply.leap_description + "\n");
}

namespace {

// The chain table's columns: server, stratum, reference and offset. The
// last text of a line (the precision of a row, the title "Точность", the
// description of a reference source) stands after them unpadded.
enum class Align { left, center };
struct Column {
    std::size_t width;
    Align align;
};
constexpr std::array<Column, 4> CHAIN_COLUMNS = {{
    {15, Align::left},
    {7, Align::center},
    {15, Align::left},
    {20, Align::left},
}};
constexpr std::string_view SEPARATOR = " | ";

// The texts laid out in the columns from the first on and joined by the
// separator; the last text is never padded.
std::string chain_line(std::initializer_list<std::string> texts) {
    std::string line;
    std::size_t column = 0;
    for (const std::string& text : texts) {
        if (column > 0)
            line += SEPARATOR;
        bool last = column + 1 == texts.size();
        // A row has five texts: the first four are padded and the fifth lies past the array, so
        // the size test must come before CHAIN_COLUMNS is indexed. A source row has three, and its
        // description, though in the 15-wide reference column, is last and stays unpadded.
        if (last || column >= CHAIN_COLUMNS.size())
            line += text;
        else if (CHAIN_COLUMNS[column].align == Align::left)
            line += align_left(text, CHAIN_COLUMNS[column].width);
        else
            line += align_center(text, CHAIN_COLUMNS[column].width);
        ++column;
    }
    return line;
}

}  // namespace

void print_chain_header(Output& out) {
    out.write(chain_line({"Сервер", "Stratum", "Эталон", "Смещение", "Точность"}));
}

void print_chain_row(Output& out, std::string_view server, const NTPPacket& reply,
                     const Verdict& verdict) {
    std::optional<double> offset = offset_of(verdict);
    out.write(chain_line({out.shown(server), integer_text(reply.stratum), out.shown(reply.ref_id),
                          offset ? real_text(*offset) : "нет", integer_text(reply.precision)}));
}

void print_chain_source(Output& out, const Source& source) {
    // "0" is fixed text: a reference source sits one step above a stratum-1 server and sent no
    // reply to take a stratum from.
    out.write(chain_line({out.shown(source.name), "0", source.description}));
}

void print_chain_stop(Output& out, const Stop& stop) {
    std::string stratum = "(stratum " + integer_text(stop.stratum) + ").";
    std::string line;
    // Cases that break share the last line, which opens with stop.server; the others print their
    // own and return. There is no default, so a new Why without a case would print the server with
    // nothing after the dash.
    switch (stop.why) {
    case Stop::Why::kiss: print_kiss(out, stop.server, stop.kiss); return;
    case Stop::Why::no_reference: line = "Эталон не указан " + stratum; break;
    case Stop::Why::unsynchronised: line = unsynchronised_text(stop.unsynchronised); break;
    case Stop::Why::reserved_or_group:
        line = "Эталон " + stop.next + " не запрашивается: зарезервированный или групповой адрес.";
        break;
    case Stop::Why::server_loopback:
        line = "Эталон " + stop.next + " не запрашивается: адрес обратной петли сервера.";
        break;
    case Stop::Why::no_route:
        line = "Эталон " + stop.next + " не запрашивается: нет маршрута.";
        break;
    case Stop::Why::prohibited:
        line = "Эталон " + stop.next + " не запрашивается: отправка запрещена.";
        break;
    // The subject here is the server named, not the one that answered: if A names B and B names A,
    // the line opens with A.
    case Stop::Why::loop: print_server_line(out, stop.next, "Цикл в цепочке эталонов."); return;
    case Stop::Why::too_long:
        print_server_line(out, stop.next,
                          "Цепочка эталонов длиннее " +
                              integer_text(static_cast<long long>(MAX_CHAIN_SERVERS)) +
                              " серверов.");
        return;
    }
    // For an upstream that is not queried, the line opens with the server that named it, and the
    // upstream's address stands inside the text.
    print_server_line(out, stop.server, line);
}
