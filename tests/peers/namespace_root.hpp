// Running a test that needs files owned by root, or by another user, as an ordinary user: the test
// runs again in a child that is root of a user namespace of its own (`unshare -r -m`), where the
// user's own files appear owned by root and real root's appear owned by the overflow uid, that is
// by another user; the child has a mount namespace of its own too, so it may bind-mount such a
// file over one of its own.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace bv::test {

// The variable that marks such a child.
inline constexpr const char* kNamespaceRootVariable = "BV_TEST_NAMESPACE_ROOT";

// What run_current_test_as_namespace_root gives when no user namespace can be made here, and when
// the test skipped itself in the child.
inline constexpr int kNoUserNamespace = -2;
inline constexpr int kSkippedInNamespace = -3;

// Runs the current test again in such a child; gives the child's exit code, -1 when it did not
// exit, kNoUserNamespace or kSkippedInNamespace.
int run_current_test_as_namespace_root();

// Whether this process is such a child: root only inside its namespace (chown to another user
// fails; real root's files serve as another user's).
bool in_namespace_root();

// Makes `target` (a file or folder of the test's) appear owned by another user: chown to nobody
// as real root; bind-mounting `real_roots` (a file or folder of the same kind that real root
// owns) over it as root of a user namespace. Gives false when neither is possible.
bool make_another_users(const std::string& target, const std::string& real_roots);
// Takes away what make_another_users mounted, so that the test's folder can be removed.
void end_another_users(const std::string& target);

}  // namespace bv::test

// At the start of a test that needs root: as an ordinary user the test body runs in a child that
// is root of a user namespace, and this process only reports its outcome.
#define BV_RUN_AS_ROOT_OR_NAMESPACE_ROOT()                                                        \
    do {                                                                                          \
        if (::geteuid() != 0) {                                                                   \
            const int bv_namespace_code = ::bv::test::run_current_test_as_namespace_root();       \
            if (bv_namespace_code == ::bv::test::kNoUserNamespace)                                \
                GTEST_SKIP() << "needs root-owned files: not root, and no user namespace here";   \
            if (bv_namespace_code == ::bv::test::kSkippedInNamespace)                             \
                GTEST_SKIP() << "skipped as root of a user namespace: the reason is above";       \
            EXPECT_EQ(bv_namespace_code, 0) << "the run as root of a user namespace failed (its " \
                                               "output is above)";                                \
            return;                                                                               \
        }                                                                                         \
    } while (false)
