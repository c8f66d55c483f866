// The system opener against fake launchers: small shell scripts written to a temporary folder that
// record what they were given. The real desktop launchers are never run here.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/url_opener.hpp"

namespace bv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LauncherFolder {
  public:
    LauncherFolder() {
        std::string pattern = (fs::temp_directory_path() / "bv-opener-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
    }
    ~LauncherFolder() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // A launcher that records its arguments in "<name>.args" (the count, then one per line) and
    // then runs `body`.
    std::string launcher(const std::string& name, const std::string& body) {
        fs::path path = dir_ / name;
        std::ofstream out(path);
        out << "#!/bin/sh\n"
            << "exec >/dev/null 2>&1\n"
            << "{ echo $#; printf '%s\\n' \"$@\"; } > '" << (dir_ / (name + ".args")).string()
            << "'\n"
            << body << "\n";
        out.close();
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }
    std::string missing(const std::string& name) const { return (dir_ / name).string(); }

    // What the launcher recorded; empty when it never ran.
    std::vector<std::string> recorded(const std::string& name) const {
        return lines(dir_ / (name + ".args"));
    }
    std::vector<std::string> lines(const fs::path& path) const {
        std::ifstream in(path);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    const fs::path& dir() const { return dir_; }

  private:
    fs::path dir_;
};

// Contains a space, quotes, a command substitution and separators: a shell would split or run it.
const std::string kLink = "https://www.example.org/a b?q='x';$(touch pwned)&r=1#f";

TEST(SystemUrlOpener, TriesLaunchersInTurn) {
    enum class First { missing, exits_one, exits_zero, runs_past_wait };
    struct Case {
        const char* name;
        First first;
        const char* second_body;
        bool opened;
        bool second_runs;
    };
    const Case cases[] = {
        {"first launcher missing", First::missing, "exit 0", true, true},
        {"first exits 1", First::exits_one, "exit 0", true, true},
        {"first exits 0", First::exits_zero, "exit 0", true, false},
        {"first still running at the wait", First::runs_past_wait, "exit 0", true, false},
        {"first exits 1, second exits 3", First::exits_one, "exit 3", false, true},
        {"first missing, second killed by a signal", First::missing, "kill -KILL $$", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LauncherFolder folder;
        std::string first;
        switch (c.first) {
            case First::missing:
                first = folder.missing("first");
                break;
            case First::exits_one:
                first = folder.launcher("first", "exit 1");
                break;
            case First::exits_zero:
                first = folder.launcher("first", "exit 0");
                break;
            case First::runs_past_wait:
                // Fails, but only after the wait: too late to count against it.
                first = folder.launcher("first", "sleep 1; exit 1");
                break;
        }
        std::string second = folder.launcher("second", c.second_body);
        // A wait long enough that a loaded machine still sees the quick launchers end within it,
        // except for the case that is about the wait itself.
        auto wait = c.first == First::runs_past_wait ? kLauncherWait : 5000ms;
        SystemUrlOpener opener({{first}, {second}}, wait);

        EXPECT_EQ(opener.open(kLink), c.opened);

        std::vector<std::string> given = {"1", kLink};
        if (c.first != First::missing) {
            EXPECT_EQ(folder.recorded("first"), given);
        }
        if (c.second_runs) {
            EXPECT_EQ(folder.recorded("second"), given);
        } else {
            EXPECT_TRUE(folder.recorded("second").empty());
        }
        EXPECT_FALSE(fs::exists(folder.dir() / "pwned"));
    }
}

TEST(SystemUrlOpener, LeadingArgumentsComeBeforeTheLink) {
    LauncherFolder folder;
    std::string launcher = folder.launcher("gio", "exit 0");
    SystemUrlOpener opener({{launcher, "open"}});
    EXPECT_TRUE(opener.open("mailto:desk@example.org?subject=Hi"));
    EXPECT_EQ(folder.recorded("gio"),
              (std::vector<std::string>{"2", "open", "mailto:desk@example.org?subject=Hi"}));
}

TEST(SystemUrlOpener, NoLauncherAtAll) {
    LauncherFolder folder;
    SystemUrlOpener opener({{folder.missing("a")}, {folder.missing("b")}, {}});
    EXPECT_FALSE(opener.open(kLink));
}

TEST(SystemUrlOpener, DefaultLaunchers) {
    EXPECT_EQ(default_launchers(), (std::vector<LauncherCommand>{{"xdg-open"}, {"gio", "open"}}));
    EXPECT_EQ(kLauncherWait, 250ms);
}

// A launcher still running when the wait ends is judged at the wait, not at its end, and is
// reaped afterwards rather than left as a zombie.
TEST(SystemUrlOpener, LongRunningLauncherIsReapedLater) {
    LauncherFolder folder;
    fs::path pid_file = folder.dir() / "pid";
    std::string launcher =
        folder.launcher("slow", "echo $$ > '" + pid_file.string() + "'; sleep 1; exit 0");
    SystemUrlOpener opener({{launcher}});

    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(opener.open(kLink));
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, kLauncherWait);
    EXPECT_LT(took, 900ms);

    std::vector<std::string> pid_text = folder.lines(pid_file);
    ASSERT_EQ(pid_text.size(), 1u);
    pid_t pid = std::stoi(pid_text[0]);
    // A zombie still answers kill(pid, 0); only a reaped child is gone.
    bool gone = false;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until;) {
        if (kill(pid, 0) == -1 && errno == ESRCH) {
            gone = true;
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone);
}

// Reads a hexadecimal signal-set line ("SigIgn:\t0000000000001000") from a recorded status.
unsigned long long signal_set(const std::vector<std::string>& status, const std::string& key) {
    for (const std::string& line : status)
        if (line.rfind(key + ":", 0) == 0)
            return std::stoull(line.substr(key.size() + 1), nullptr, 16);
    throw std::runtime_error("no " + key + " line");
}

TEST(SystemUrlOpener, LauncherInheritsNoIgnoredSignalBlockedSignalOrDescriptor) {
    constexpr int kStrayFd = 57;
    int fd = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dup2(fd, kStrayFd), kStrayFd);
    close(fd);
    struct sigaction ignore {};
    struct sigaction old_pipe {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);
    sigset_t usr1;
    sigset_t old_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);

    LauncherFolder folder;
    fs::path status = folder.dir() / "status";
    fs::path fds = folder.dir() / "fds";
    // The signal state is read by a program that is not a shell (a shell clears its own mask at
    // start), from its own status; the link then is just a file it cannot open.
    LauncherCommand signal_probe = {"awk", "-v", "out=" + status.string(),
                                    "/^Sig(Ign|Blk):/ { print > out }", "/proc/self/status"};
    std::string fd_probe = folder.launcher(
        "probe", "if [ -e /proc/$$/fd/" + std::to_string(kStrayFd) + " ]; then echo open; " +
                     "else echo closed; fi > '" + fds.string() + "'");
    // The awk probe exits 2 (the link is no file), so the opener moves on to the descriptor probe.
    bool opened = SystemUrlOpener({signal_probe, {fd_probe}}, 5000ms).open(kLink);

    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    close(kStrayFd);

    ASSERT_TRUE(opened);
    std::vector<std::string> lines = folder.lines(status);
    auto bit = [](int sig) { return 1ull << (sig - 1); };
    EXPECT_EQ(signal_set(lines, "SigIgn") & bit(SIGPIPE), 0u);
    EXPECT_EQ(signal_set(lines, "SigBlk") & bit(SIGUSR1), 0u);
    EXPECT_EQ(folder.lines(fds), std::vector<std::string>{"closed"});
}

}  // namespace
}  // namespace bv::platform
