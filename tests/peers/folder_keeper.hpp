// Another process that keeps a folder's flock(2) lock, as another copy of the program stopped
// while it holds its protected folder does: a forked child that takes the lock and keeps it until
// the test lets go (or ends). The child keeps no other descriptor of the test's.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace bv::test {

class FolderKeeper {
  public:
    // Returns once the child holds the lock (or failed to take it: `holding()` is false).
    explicit FolderKeeper(const std::filesystem::path& folder);
    FolderKeeper(const FolderKeeper&) = delete;
    FolderKeeper& operator=(const FolderKeeper&) = delete;
    ~FolderKeeper();

    bool holding() const { return holding_; }
    // Ends the child, which releases the lock; waits for it.
    void let_go();

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool holding_ = false;
};

}  // namespace bv::test
