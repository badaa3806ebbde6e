/*
 * Runs the NTS check in sequence: initialise GnuTLS, resolve the host, exchange keys, then make up
 * to two time exchanges with the negotiated server. The keys and the first cookie come from the
 * key exchange, and the cookie for the second exchange comes from the first reply. Certificate,
 * first reply and second exchange each give a finding, and the worst of them sets the status.
 * Exceptions end in nts_check, which turns them into findings.
 */
#include "plugin/nts_check.h"

#include <cmath>

#include "core/failures.h"
#include "plugin/nts/exchange.h"
#include "plugin/nts/ke.h"
#include "plugin/nts/siv.h"

namespace {

constexpr double SECONDS_A_DAY = 86400;

// Takes negative counts as well, for a certificate already expired: "-1 day", "0 days", "2 days".
std::string days_text(long long days) {
    return std::to_string(days) + (days == 1 || days == -1 ? " day" : " days");
}

// The NTS metrics, in the order of their performance data.
struct NtsMetrics {
    Metric ke_time, cookies, certificate_days;
};

// The certificate's days left alert below the thresholds: the range
// "DAYS:" (below DAYS) of each.
NtsMetrics nts_metrics(const KeyExchange& ke, long long days, const PluginOptions& options) {
    using Unit = Metric::Unit;
    // A threshold of 30 becomes the range "30:", so 29 days left alert and 30 do not.
    auto below = [](long long threshold) { return parse_range(std::to_string(threshold) + ":"); };
    // The first two metrics carry no thresholds and no words; they are there for the performance
    // data alone. Only certificate_days is evaluated.
    return {
        {"nts_ke_time", ke.seconds, Unit::seconds, std::nullopt, std::nullopt, 0, std::nullopt, "",
         false},
        {"cookies", static_cast<double>(ke.response.cookies.size()), Unit::count, std::nullopt,
         std::nullopt, 0, static_cast<double>(MAX_COOKIES), "", false},
        {"certificate_days", static_cast<double>(days), Unit::count,
         below(options.certificate_warning), below(options.certificate_critical), std::nullopt,
         std::nullopt, "certificate expires in " + days_text(days), false},
    };
}

std::string where(const std::string& server, std::uint16_t port) {
    return server + ":" + std::to_string(port);
}

// What an exchange that brought no authenticated reply ends with.
Finding no_reply_finding(const NtsOutcome& outcome, const std::string& server, std::uint16_t port,
                         long long timeout) {
    if (std::holds_alternative<NtsNak>(outcome))
        return {Status::critical, "NTS NAK (kiss code " + std::string(NTS_NAK_KISS) + ") from " +
                                      where(server, port) + ": the cookie was refused"};
    // std::get throws if outcome holds a reply, so callers must have ruled out NtsReply before
    // they come here.
    const auto& none = std::get<NtsNoReply>(outcome);
    std::string text = "no authenticated reply from " + where(server, port) + " within " +
                       std::to_string(timeout) + " s";
    // Tells a server that answered without valid authentication from one that stayed silent.
    if (none.unauthenticated)
        text += " (an unauthenticated reply came: " + *none.unauthenticated + ")";
    else
        text += " (no reply at all)";
    return {Status::critical, text};
}

std::string verbose_nts_line(const KeyExchange& ke, const std::string& server, std::uint16_t port) {
    const auto& cookies = ke.response.cookies;
    std::string line = "NTS: " + ke.tls_version + ", " + ke.cipher + ", AEAD " +
                       std::to_string(ke.response.aead) + " (AEAD_AES_SIV_CMAC_256), " +
                       std::to_string(cookies.size()) + " cookies of " +
                       std::to_string(cookies.empty() ? 0 : cookies.front().size()) +
                       " bytes, NTP server " + server + " port " + std::to_string(port);
    if (!ke.response.warnings.empty()) {
        line += ", warnings";
        for (std::uint16_t code : ke.response.warnings) {
            line += ' ';
            line += std::to_string(code);
        }
    }
    const CertificateFacts& certificate = ke.certificate;
    // The subject and issuer are text from the certificate, so the whole line goes through ascii,
    // which turns control characters, bytes beyond ASCII and '|' into '?'.
    return ascii(line + ", certificate subject " + certificate.subject + ", issuer " +
                 certificate.issuer + ", notAfter " + certificate.not_after);
}

NtsChecked after_key_exchange(const PluginOptions& options, const KeyExchange& ke,
                              std::uint32_t host_address, SteadyClock::time_point until,
                              Network& network, Clocks& clocks) {
    NtsChecked out;
    // The key exchange may send the client to another NTP server or port; where it names none, the
    // host and port of the options stand.
    const std::string server = ke.response.server.value_or(options.host);
    const auto port = static_cast<std::uint16_t>(
        ke.response.port.value_or(static_cast<std::uint16_t>(options.port)));
    // Rounded down, not towards zero: 36 hours left count as 1 day, and a certificate that expired
    // 12 hours ago as -1, where truncation would give 0.
    const auto days = static_cast<long long>(std::floor(
        (static_cast<double>(ke.certificate.earliest_expiry) - wall_clock()) / SECONDS_A_DAY));
    const NtsMetrics metrics = nts_metrics(ke, days, options);
    const Finding certificate = evaluate(metrics.certificate_days);
    const std::string nts_data = performance(metrics.ke_time) + " " + performance(metrics.cookies) +
                                 " " + performance(metrics.certificate_days);
    // Added before any time exchange, so that -v shows the key exchange even when no reply
    // follows.
    if (options.verbose > 0)
        out.lines.push_back(verbose_nts_line(ke, server, port));

    // The host's address is already known; only a different server name costs another lookup,
    // within the same deadline.
    Endpoint peer{server == options.host ? host_address : network.resolve(server, until), port};
    AesSiv c2s(ke.c2s.bytes);
    AesSiv s2c(ke.s2c.bytes);
    NtsOutcome first =
        nts_exchange(server, peer, ke.response.cookies.front(), c2s, s2c, until, network, clocks);
    auto* reply = std::get_if<NtsReply>(&first);
    if (reply == nullptr) {
        Finding failed = no_reply_finding(first, server, port, options.timeout);
        // The certificate's status need not be weighed here: no_reply_finding gives CRITICAL in
        // each case, and evaluate gives nothing worse. Its words are still added.
        out.finding = {failed.status, "NTS, " + failed.text + ", " + certificate.text};
        out.performance = nts_data;
        return out;
    }
    Judged judged = judge_reply(reply->reply, options);
    if (options.verbose > 0)
        out.lines.push_back(verbose_line(server, reply->reply));
    // OK with no text stands for a second exchange that went well, and adds nothing to the line.
    Finding second{Status::ok, ""};
    if (reply->cookies.empty()) {
        second = {Status::critical, "the reply returned no cookie for a second exchange"};
    } else {
        // Uses a cookie from the first reply, not a spare one of the key exchange, so it shows
        // whether the server accepts the cookies it hands out.
        NtsOutcome again =
            nts_exchange(server, peer, reply->cookies.front(), c2s, s2c, until, network, clocks);
        // The second reply is shown with -v but not judged: its offset or stratum changes neither
        // status nor performance data.
        if (auto* next = std::get_if<NtsReply>(&again)) {
            if (options.verbose > 0)
                out.lines.push_back(verbose_line(server, next->reply));
        } else {
            Finding failed = no_reply_finding(again, server, port, options.timeout);
            second = {failed.status, "second exchange: " + failed.text};
        }
    }
    // With a good reply, a certificate in its warning range and a good second exchange, this gives
    // WARNING.
    Status status = worst(judged.finding.status, worst(certificate.status, second.status));
    std::string text = "NTS, " + judged.finding.text + ", " + certificate.text;
    if (!second.text.empty())
        text += ", " + second.text;
    out.finding = {status, text};
    // judge_reply returns no performance data for a kiss; joining regardless would start the data
    // with a blank.
    out.performance = judged.performance.empty() ? nts_data : judged.performance + " " + nts_data;
    // Holds even if the second exchange failed, since the first reply was authenticated.
    // plugin_run goes on to the chain walk only when this is set.
    out.authenticated = true;
    return out;
}

}  // namespace

NtsChecked nts_check(const PluginOptions& options, SteadyClock::time_point until, Network& network,
                     Clocks& clocks) {
    const auto ke_port = static_cast<std::uint16_t>(options.nts_port);
    try {
        // Comes before the key exchange and the ciphers, which need GnuTLS ready, and inside the
        // try, so that a failure becomes a finding.
        initialise_gnutls();
        std::uint32_t address = network.resolve(options.host, until);
        // The inner try gives a KeFailure its own words and CRITICAL. KeFailure is a
        // std::runtime_error, so without it the last handler below would report UNKNOWN.
        try {
            KeyExchange ke =
                nts_key_exchange(options.host, address, ke_port, options.ca_file, until, clocks);
            return after_key_exchange(options, ke, address, until, network, clocks);
        } catch (const KeFailure& failure) {
            return {{Status::critical, "NTS key exchange with " + where(options.host, ke_port) +
                                           " failed: " + failure.what()},
                    "",
                    {},
                    false};
        }
    } catch (const ServerFailure& failure) {
        // Has to stand before the handler for std::exception, since handlers are tried in order
        // and that one reports UNKNOWN.
        return {{Status::critical, failure.what()}, "", {}, false};
    } catch (const std::exception& failure) {
        return {{Status::unknown, failure.what()}, "", {}, false};
    }
}
