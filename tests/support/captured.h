// An Output over a memory stream, for the in-process tests of what the
// reports and the loop print: everything written, as the stream has it.
#pragma once

#include <string>

#include "in_process.h"
#include "ntpcheck/reports.h"

class Captured {
public:
    explicit Captured(bool terminal = false) : out_(stream_.file(), terminal) {}

    Output& out() { return out_; }
    std::string text() { return stream_.text(); }

private:
    MemoryStream stream_;
    Output out_;
};
