/*
 * Reruns the current gtest test in a child made by `unshare -r -m`, marked through
 * kNamespaceRootVariable in its environment. It reads the child's JSON report to tell a skip from
 * a pass. The helpers below give files the look of another user's ownership, either by chown or,
 * inside such a child, by a bind mount.
 */
#include "namespace_root.hpp"

#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "temp_folder.hpp"

extern char** environ;

namespace bv::test {
namespace {

constexpr const char* kMarker = kNamespaceRootVariable;
constexpr uid_t kNobody = 65534;

// Builds argv and envp over copies of the strings. posix_spawnp searches PATH for argv[0], and
// waitpid is retried on EINTR. Any failure to spawn or wait, or an abnormal end, gives -1.
int spawn_and_wait(std::vector<std::string> args, const std::vector<std::string>& env_text) {
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = env_text;
    std::vector<char*> env;
    for (auto& text : env_copy)
        env.push_back(text.data());
    env.push_back(nullptr);
    pid_t child = 0;
    if (::posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), env.data()) != 0)
        return -1;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int run_current_test_as_namespace_root() {
    // The marker comes first. GTEST_ variables are dropped so the child takes its gtest settings
    // only from its arguments.
    std::vector<std::string> env_text = {std::string(kMarker) + "=1"};
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "GTEST_", 6) != 0)
            env_text.emplace_back(*e);
    }
    // A trial run of `true` tells whether a user namespace can be made here at all.
    if (spawn_and_wait({"unshare", "-r", "-m", "true"}, env_text) != 0)
        return kNoUserNamespace;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The child's report says whether it skipped itself.
    const TempFolder report_folder("bv-namespace-root");
    const std::filesystem::path report = report_folder.path() / "report.json";
    // The same binary reruns only this test, writing its outcome as JSON into a temporary folder.
    const int code = spawn_and_wait(
        {"unshare", "-r", "-m", self,
         std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name(),
         "--gtest_output=json:" + report.string()},
        env_text);
    std::ifstream in(report);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A skip is recognised only when the child exited 0 and its report names SKIPPED. A missing
    // report reads as empty text, and the exit code stands.
    if (code == 0 && text.find("\"SKIPPED\"") != std::string::npos)
        return kSkippedInNamespace;
    return code;
}

bool in_namespace_root() {
    return std::getenv(kMarker) != nullptr;
}

bool make_another_users(const std::string& target, const std::string& real_roots) {
    // chown to another uid succeeds only for real root. Inside the namespace, a bind mount of real
    // root's file over the target serves instead.
    if (::chown(target.c_str(), kNobody, kNobody) == 0)
        return true;
    return in_namespace_root() &&
           ::mount(real_roots.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

void end_another_users(const std::string& target) {
    // Only the namespace child can have mounted anything; the detached unmount returns the target
    // to the test's own.
    if (in_namespace_root())
        ::umount2(target.c_str(), MNT_DETACH);
}

}  // namespace bv::test
