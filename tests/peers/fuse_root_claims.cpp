/*
 * Mounts a FUSE file system at a folder by opening /dev/fuse and passing that descriptor to
 * mount(2), then answers the kernel's requests from a thread of its own. Every lookup succeeds
 * with a new node, and every node is reported as a 0755 folder owned by uid and gid 0. A failure
 * at either step records its reason in `unavailable_` and leaves `fd_` at -1, so the destructor
 * has nothing to undo. Destruction detaches the mount, which ends the server's read, then joins
 * the thread and closes the descriptor.
 */
#include "fuse_root_claims.hpp"

#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace bv::test {
namespace {

// A folder of root's, as the server answers every node.
fuse_attr roots_folder(std::uint64_t node) {
    fuse_attr attr{};
    attr.ino = node;
    attr.mode = S_IFDIR | 0755;
    attr.nlink = 2;
    attr.uid = 0;
    attr.gid = 0;
    attr.blksize = 4096;
    return attr;
}

// Writes one answer: a header whose length covers header and body, the request's `unique` echoed
// back and the error sent negated (0 for success), then the optional body; a failed write is
// ignored.
void reply(int fd, std::uint64_t unique, int error, const void* body = nullptr,
           std::size_t size = 0) {
    std::vector<char> out(sizeof(fuse_out_header) + size);
    fuse_out_header header{};
    header.len = static_cast<std::uint32_t>(out.size());
    header.error = -error;
    header.unique = unique;
    std::memcpy(out.data(), &header, sizeof header);
    if (size > 0)
        std::memcpy(out.data() + sizeof header, body, size);
    (void)::write(fd, out.data(), out.size());
}

}  // namespace

FuseRootClaims::FuseRootClaims(const std::filesystem::path& folder, uid_t user) : folder_(folder) {
    fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
        unavailable_ = std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
        return;
    }
    // `fd=` hands the opened descriptor to the kernel and `rootmode` gives the root the folder
    // type; group_id reuses the user's number, and allow_other lets users other than `user` reach
    // the mount.
    const std::string options = "fd=" + std::to_string(fd_) +
                                ",rootmode=40000,user_id=" + std::to_string(user) +
                                ",group_id=" + std::to_string(user) + ",allow_other";
    if (::mount("bv-root-claims", folder.c_str(), "fuse.bv-root-claims", MS_NOSUID | MS_NODEV,
                options.c_str()) != 0) {
        unavailable_ = std::string("a FUSE file system cannot be mounted: ") + std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // The thread starts only after a successful mount, since `serve` reads `fd_`.
    server_ = std::thread([this] { serve(); });
}

FuseRootClaims::~FuseRootClaims() {
    // A negative `fd_` means nothing was mounted and no thread was started.
    if (fd_ < 0)
        return;
    // Once unmounted the kernel ends the connection, and the server's read with it.
    ::umount2(folder_.c_str(), MNT_DETACH);
    if (server_.joinable())
        server_.join();
    ::close(fd_);
}

void FuseRootClaims::serve() {
    // Reads on /dev/fuse need a buffer of at least FUSE_MIN_READ_BUFFER; the extra 64 KiB leaves
    // room for requests carrying data.
    std::vector<char> buffer(FUSE_MIN_READ_BUFFER + 65536);
    // Node numbers start past the root's and are never reused, so looking up the same name twice
    // gives two different nodes.
    std::uint64_t next_node = FUSE_ROOT_ID + 1;
    while (true) {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        // An interrupted read, or one failing with ENOENT, is simply retried.
        if (n < 0 && (errno == EINTR || errno == ENOENT))
            continue;
        if (n < static_cast<ssize_t>(sizeof(fuse_in_header)))
            return;  // unmounted (ENODEV), or the connection was aborted
        fuse_in_header in{};
        std::memcpy(&in, buffer.data(), sizeof in);
        switch (in.opcode) {
            // Answers with the header's own protocol version and small limits; no optional feature
            // flags are set.
            case FUSE_INIT: {
                fuse_init_out out{};
                out.major = FUSE_KERNEL_VERSION;
                out.minor = FUSE_KERNEL_MINOR_VERSION;
                out.max_write = 4096;
                out.max_readahead = 4096;
                out.time_gran = 1;
                reply(fd_, in.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_LOOKUP: {
                // The entry and attribute timeouts stay zero, so the kernel keeps neither for any
                // time and asks again on each use.
                fuse_entry_out out{};
                out.nodeid = next_node++;
                out.attr = roots_folder(out.nodeid);
                reply(fd_, in.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_GETATTR: {
                fuse_attr_out out{};
                out.attr = roots_folder(in.nodeid);
                reply(fd_, in.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_STATFS: {
                fuse_statfs_out out{};
                out.st.bsize = 4096;
                out.st.namelen = 255;
                out.st.frsize = 4096;
                reply(fd_, in.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_OPENDIR: {
                fuse_open_out out{};
                out.fh = 1;
                reply(fd_, in.unique, 0, &out, sizeof out);
                break;
            }
            // These succeed with an empty answer; READDIR returning no bytes lists an empty
            // folder.
            case FUSE_READDIR:  // nothing is listed: every name exists only when looked up
            case FUSE_RELEASEDIR:
            case FUSE_ACCESS:
                reply(fd_, in.unique, 0);
                break;
            // The kernel expects no answer to these, so none is written.
            case FUSE_FORGET:
            case FUSE_BATCH_FORGET:
            case FUSE_INTERRUPT:
                break;
            // Every other operation, such as creating or opening a file, fails with ENOSYS.
            default:
                reply(fd_, in.unique, ENOSYS);
                break;
        }
    }
}

}  // namespace bv::test
