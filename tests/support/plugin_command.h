// The built check_ntp_server as the end-to-end tests start it: header
// only, since the executable's path (NTPCHECK_PLUGIN_EXE) and the
// emulator's words (NTPCHECK_EMULATOR, in a cross build) are the
// end-to-end tests' own definitions.
#pragma once

#include <string>
#include <vector>

// The plugin's command with args: in a cross build behind the emulator's
// words.
inline std::vector<std::string> plugin_command(const std::vector<std::string>& args) {
#ifdef NTPCHECK_EMULATOR
    std::vector<std::string> argv{NTPCHECK_EMULATOR};
#else
    std::vector<std::string> argv;
#endif
    argv.emplace_back(NTPCHECK_PLUGIN_EXE);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}
