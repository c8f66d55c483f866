#include "peers/folder_keeper.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

namespace bv::test {
namespace {

// Closes every descriptor from 3 on but those in `keep`, so that the child holds no socket or
// pipe of the test's open (a peer waiting for its end would wait for the child too).
void close_all_but(std::array<int, 3> keep) {
    std::sort(keep.begin(), keep.end());
    unsigned from = 3;
    for (const int fd : keep) {
        if (static_cast<unsigned>(fd) > from)
            (void)::close_range(from, static_cast<unsigned>(fd) - 1, 0);
        from = std::max(from, static_cast<unsigned>(fd) + 1);
    }
    (void)::close_range(from, ~0U, 0);
}

}  // namespace

FolderKeeper::FolderKeeper(const std::filesystem::path& folder) {
    int held[2];
    int release[2];
    if (::pipe2(held, O_CLOEXEC) != 0)
        return;
    if (::pipe2(release, O_CLOEXEC) != 0) {
        ::close(held[0]);
        ::close(held[1]);
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls: the test may run other threads.
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
            ::_exit(1);
        close_all_but({fd, held[1], release[0]});
        (void)::write(held[1], "h", 1);
        char byte = 0;
        (void)::read(release[0], &byte, 1);  // until the test closes its end, or ends
        ::_exit(0);
    }
    ::close(held[1]);
    ::close(release[0]);
    release_ = release[1];
    char byte = 0;
    holding_ = pid_ > 0 && ::read(held[0], &byte, 1) == 1;
    ::close(held[0]);
}

FolderKeeper::~FolderKeeper() {
    let_go();
}

void FolderKeeper::let_go() {
    if (release_ >= 0)
        ::close(std::exchange(release_, -1));
    if (pid_ > 0) {
        int status = 0;
        (void)::waitpid(std::exchange(pid_, -1), &status, 0);
    }
    holding_ = false;
}

}  // namespace bv::test
