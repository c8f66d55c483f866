// Folders only root can change, wherever the clone sits: a child of the test program runs in a
// mount namespace of its own (`unshare -m`, as real root), where the first folder on the way to a
// folder it needs that is not root's alone (the system's temporary folder, a user's home) is
// covered by a memory file system of root's (0755), the folders it needs bound back at their own
// paths. Nothing of that is seen outside the child.
//
// As an ordinary user the child is root of a user namespace of its own (`unshare -r -m`), where the
// user's files are root's and real root's are another user's, / among them: it first moves into a
// root of its own (a memory file system with each folder of the real / bound at its place), then
// does the same. What real root owns stays another user's there: the system's library folders, the
// process file system's own folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bv::test {

// The variable that tells the child which folders to make so, separated by ':'.
inline constexpr const char* kRootsAloneFolders = "BV_TEST_ROOTS_ALONE";

// The launcher that starts a child in a mount namespace of its own (put in front of any other).
std::vector<std::string> private_mounts_launcher();

// Why folders only root can change cannot be made here: not real root, no mount namespace, or a
// needed folder that is itself not root's alone (its content is the test's; its way is not); none
// when they can.
std::optional<std::string> roots_alone_unavailable(
    const std::vector<std::filesystem::path>& needed);

// In such a child: makes every folder on the way to each of `needed` root's and writable by no one
// else, as above; none when done, else why not.
std::optional<std::string> make_way_roots_alone(const std::vector<std::filesystem::path>& needed);

// In such a child: does so for the folders kRootsAloneFolders names, if any; none when done or
// nothing is named.
std::optional<std::string> make_named_ways_roots_alone();

}  // namespace bv::test
