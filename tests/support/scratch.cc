#include "scratch.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOCK_SUFFIX = ".lock";

std::string scratch_root() {
    const char* chosen = std::getenv("NTPCHECK_SCRATCH_ROOT");
    return chosen != nullptr && *chosen != 0 ? chosen : NTPCHECK_SCRATCH_DIR;
}

// Whether the open file fd is still the one named path: a sweep that
// took its lock first has unlinked it.
bool still_named(int fd, const std::string& path) {
    struct stat open_file {};
    struct stat named {};
    return fstat(fd, &open_file) == 0 && stat(path.c_str(), &named) == 0 &&
           open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

std::string folder_of(const std::string& lock) {
    return lock.substr(0, lock.size() - LOCK_SUFFIX.size());
}

}  // namespace

void sweep_scratch(const std::string& root) {
    std::error_code error;
    for (fs::directory_iterator entry(root, error); !error && entry != fs::directory_iterator();
         entry.increment(error)) {
        const std::string lock = entry->path().string();
        if (!lock.ends_with(LOCK_SUFFIX))
            continue;
        // Taken only where no owner holds it, and only while it is still
        // the file of that name (another sweep may have removed it since).
        Fd held(open(lock.c_str(), O_RDONLY | O_CLOEXEC));
        if (!held.valid() || flock(held.get(), LOCK_EX | LOCK_NB) != 0 ||
            !still_named(held.get(), lock))
            continue;
        std::error_code ignored;
        fs::remove_all(folder_of(lock), ignored);
        unlink(lock.c_str());
    }
}

ScratchDir::ScratchDir() {
    static const std::string root = [] {
        std::string dir = scratch_root();
        std::error_code ignored;
        fs::create_directories(dir, ignored);
        sweep_scratch(dir);
        return dir;
    }();
    // The lock first, then the folder: a folder is never there without
    // its lock held.
    for (;;) {
        std::string lock = root + "/" + std::to_string(getpid()) + "-XXXXXX";
        lock += LOCK_SUFFIX;
        lock_ = Fd(mkostemps(lock.data(), static_cast<int>(LOCK_SUFFIX.size()), O_CLOEXEC));
        if (!lock_.valid() || flock(lock_.get(), LOCK_EX) != 0)
            throw std::runtime_error("cannot make a lock for a folder in " + root + ": " +
                                     std::strerror(errno));
        // A sweep that opened the new file before it was locked took it
        // for an orphan's and removed it: another name, then.
        if (!still_named(lock_.get(), lock))
            continue;
        path_ = folder_of(lock);
        if (mkdir(path_.c_str(), 0700) != 0)
            throw std::runtime_error("cannot make a folder in " + root + ": " +
                                     std::strerror(errno));
        return;
    }
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    unlink((path_ + std::string(LOCK_SUFFIX)).c_str());
}
