// The first line of the chain table (-r), as every test expects it, byte
// for byte: the in-process tests of the reports and of the walk and the
// end-to-end tests alike. No sockets, no GoogleTest.
#pragma once

#include <string>

// Without its line feed.
inline const std::string CHAIN_HEADER =
    "Сервер          | Stratum | Эталон          | Смещение             | Точность";
