#include "scratch.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;

// The folders of test processes that are gone: "PID-XXXXXX" whose PID no
// longer runs.
void remove_orphaned_folders(const fs::path& scratch) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(scratch, ignored)) {
        std::string name = entry.path().filename().string();
        auto dash = name.find('-');
        if (dash == std::string::npos)
            continue;
        pid_t owner = static_cast<pid_t>(std::atol(name.substr(0, dash).c_str()));
        if (owner > 0 && owner != getpid() && kill(owner, 0) != 0 && errno == ESRCH)
            fs::remove_all(entry.path(), ignored);
    }
}

}  // namespace

ScratchDir::ScratchDir(Sweep sweep) {
    static const fs::path scratch = [] {
        fs::path dir = NTPCHECK_SCRATCH_DIR;
        std::error_code ignored;
        fs::create_directories(dir, ignored);
        remove_orphaned_folders(dir);
        return dir;
    }();
    if (sweep == Sweep::again)
        remove_orphaned_folders(scratch);
    std::string name = (scratch / (std::to_string(getpid()) + "-XXXXXX")).string();
    if (mkdtemp(name.data()) == nullptr)
        throw std::runtime_error("cannot make a folder for a daemon in " + scratch.string());
    path_ = name;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}
