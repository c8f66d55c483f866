// The storage lock's part that the rest of protected storage (core/storage.cpp) shares: the
// folder's lock that other processes see. Internal to protected storage; the lock itself is
// declared in core/storage.hpp.
#pragma once

#include <filesystem>

namespace bv::core {

// Locks the folder for other processes (flock(2) on a descriptor of the folder itself) in one try,
// without waiting; the locked descriptor, whose closing releases it, or -1 when another holder has
// it or the folder cannot be opened or locked.
int try_lock_folder(const std::filesystem::path& folder);

}  // namespace bv::core
