// An Output over a memory stream, for the in-process tests of what the
// reports and the loop print: everything written, as the stream has it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ntpcheck/reports.h"

class Captured {
public:
    explicit Captured(bool terminal = false)
        : stream_(open_memstream(&buffer_, &size_)), out_(stream_, terminal) {}
    ~Captured() {
        std::fclose(stream_);
        std::free(buffer_);
    }
    Captured(const Captured&) = delete;
    Captured& operator=(const Captured&) = delete;

    Output& out() { return out_; }
    std::string text() {
        std::fflush(stream_);
        return std::string(buffer_, size_);
    }

private:
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* stream_;
    Output out_;
};
