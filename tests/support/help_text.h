// ntpcheck's help and its usage line, as every test expects them, byte for
// byte: the in-process tests of the command line and the end-to-end ones
// alike. No sockets, no GoogleTest.
#pragma once

#include <string>

inline const std::string USAGE = "usage: ntpcheck [-h] [-p PORT] [-w WAIT] [-v] [-r] host\n";

inline const std::string HELP =
    USAGE +
    "\n"
    "NTP check\n"
    "\n"
    "positional arguments:\n"
    "  host                  IP адрес NTP сервера\n"
    "\n"
    "options:\n"
    "  -h, --help            показать эту справку и выйти\n"
    "  -p PORT, --port PORT  Номер порта\n"
    "  -w WAIT, --wait WAIT  Время ожидания ответа в секундах\n"
    "  -v, --verbose         Вывести подробную информацию\n"
    "  -r, --recursive       Проверка по цепочке всех эталонных серверов, вплоть до Stratum 1\n";
