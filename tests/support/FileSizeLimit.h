// While it lives, files of this process may grow to at most Bytes, as on a
// full disk: a write past it fails with EFBIG (SIGXFSZ is ignored meanwhile).
#pragma once

#include <csignal>
#include <sys/resource.h>

namespace kolbrex::test {

class TFileSizeLimit {
public:
    explicit TFileSizeLimit(rlim_t Bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &Before);
        OldSignal = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit Small = Before;
        Small.rlim_cur = Bytes;
        ::setrlimit(RLIMIT_FSIZE, &Small);
    }
    ~TFileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &Before);
        std::signal(SIGXFSZ, OldSignal);
    }
    TFileSizeLimit(const TFileSizeLimit&) = delete;
    TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;

private:
    struct rlimit Before {};
    void (*OldSignal)(int) = nullptr;
};

} // namespace kolbrex::test
