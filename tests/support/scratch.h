// A folder of a test's own files, removed with it.
#pragma once

#include <string>

#include "core/fd.h"

// A fresh folder for a test's files (a daemon's), removed with the object,
// in the scratch root: the build tree's (NTPCHECK_SCRATCH_DIR), or the
// folder that the environment's NTPCHECK_SCRATCH_ROOT names. Beside the
// folder NAME is its lock, NAME.lock, which the object holds locked
// (flock) for as long as it lives, and the kernel releases when its
// process ends, however it ends: a folder whose lock is free has no owner
// any more. The first one a process makes sweeps the root of such folders
// (those of tests killed at their time limit), so nothing stays there for
// long; no folder whose owner lives is ever swept.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    Fd lock_;
};

// Removes from root each folder whose lock no process holds, and its lock.
void sweep_scratch(const std::string& root);
