// A folder of a test's own files, removed with it.
#pragma once

#include <string>

// A fresh folder for a test's files (a daemon's), removed with the object, in the
// build tree (NTPCHECK_SCRATCH_DIR), named by the test process's id: the
// first one a test process makes removes those of processes that are gone
// (killed at their time limit), so nothing is left outside the build tree
// and nothing stays there for long.
class ScratchDir {
public:
    // again: look for folders of processes that are gone even if this
    // process has looked before.
    enum class Sweep { once, again };
    explicit ScratchDir(Sweep sweep = Sweep::once);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};
