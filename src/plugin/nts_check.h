// The plugin's --nts check: NTS-KE with the host (nts/ke.h), an exchange
// over NTS with the NTP server it negotiated (nts/exchange.h), judged by
// the plugin's rules as any reply is, and a second exchange on a cookie
// the first returned. Its texts, metrics and -v line.
#pragma once

#include <string>
#include <vector>

#include "core/clocks.h"
#include "core/network.h"
#include "plugin/cmdline.h"
#include "plugin/plugin.h"

struct NtsChecked {
    Finding finding;
    std::string performance;
    std::vector<std::string> lines;  // of -v
    bool authenticated = false;      // whether an authenticated reply came
};

// The check of options.host within until; what this machine cannot do is
// UNKNOWN, what the server does wrong CRITICAL.
NtsChecked nts_check(const PluginOptions& options, SteadyClock::time_point until, Network& network,
                     Clocks& clocks);
