// A FUSE file system whose server says that every name is a folder of root's (0755), mounted (as
// real root, in the caller's mount namespace) for the user the caller names: the mount's user_id=
// is that user's, as when a user mounts a server of their own with allow_other. Speaks the
// kernel's protocol on /dev/fuse itself, from a thread of its own; nothing is stored.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace bv::test {

class FuseRootClaims {
  public:
    // Mounts at `folder` (an empty folder) for `user`; valid() says whether it is mounted, and
    // unavailable() why not.
    FuseRootClaims(const std::filesystem::path& folder, uid_t user);
    FuseRootClaims(const FuseRootClaims&) = delete;
    FuseRootClaims& operator=(const FuseRootClaims&) = delete;
    ~FuseRootClaims();

    bool valid() const { return !unavailable_; }
    const std::optional<std::string>& unavailable() const { return unavailable_; }

  private:
    void serve();

    std::filesystem::path folder_;
    int fd_ = -1;
    std::optional<std::string> unavailable_;
    std::thread server_;
};

}  // namespace bv::test
