// Where the tests of a cross build run the program: a native, static
// stand-in at the path the tests take for the executable, which runs the
// cross-built one under qemu's user-mode emulation with the same arguments,
// the same name (argv[0], which the usage line shows) and the same
// environment. Static, so that a library the tests preload reaches the
// emulated program's loader alone, and no loader of this host reports it
// as foreign. scripts/test --arch builds it with the host's compiler:
//
//   NTPCHECK_EMULATOR   the emulator's words, a C list of strings:
//                       "qemu-aarch64-static", "-L", "/usr/aarch64-linux-gnu"
//   NTPCHECK_TARGET     the cross-built executable
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    std::vector<const char*> args{NTPCHECK_EMULATOR};
    args.push_back("-0");
    args.push_back(argc > 0 ? argv[0] : NTPCHECK_TARGET);
    args.push_back(NTPCHECK_TARGET);
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp(args[0], const_cast<char* const*>(args.data()));
    std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
    return 127;
}
