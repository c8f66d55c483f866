// Runs a program so that nothing it starts outlives it: this process adopts every orphan below it
// (PR_SET_CHILD_SUBREAPER), so a daemon that forks away and starts a session of its own still
// ends up here. Once the program has ended, every process still below is asked to end (SIGTERM),
// then killed after a short grace, and reaped. Exits with the program's status (128 + the signal
// when a signal ended it).
//
// Usage: session_reaper <program> [arguments...]
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr auto kGrace = std::chrono::seconds(2);
constexpr auto kPoll = std::chrono::milliseconds(20);

// The processes whose parent is this one, zombies left out (they are reaped, not signalled).
std::vector<pid_t> living_children() {
    std::vector<pid_t> children;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return children;
    const pid_t self = getpid();
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // "pid (comm) state ppid ...": the name may hold anything, so read after its last ')'.
        const auto close = line.rfind(')');
        if (close == std::string::npos || close + 4 >= line.size())
            continue;
        const char state = line[close + 2];
        const long parent = std::strtol(line.c_str() + close + 4, nullptr, 10);
        if (parent == self && state != 'Z')
            children.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return children;
}

void reap_ended() {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// Ends everything below this process: each round signals the living children (orphans below
// them are adopted here as their parents end) until none is left.
void end_descendants() {
    const auto killing_from = std::chrono::steady_clock::now() + kGrace;
    while (true) {
        reap_ended();
        const std::vector<pid_t> children = living_children();
        if (children.empty())
            return;
        const int signal = std::chrono::steady_clock::now() < killing_from ? SIGTERM : SIGKILL;
        for (pid_t child : children)
            kill(child, signal);
        std::this_thread::sleep_for(kPoll);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: session_reaper <program> [arguments...]\n", stderr);
        return 2;
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::perror("session_reaper: PR_SET_CHILD_SUBREAPER");
        return 2;
    }
    const pid_t program = fork();
    if (program < 0) {
        std::perror("session_reaper: fork");
        return 2;
    }
    if (program == 0) {
        execvp(argv[1], argv + 1);
        std::perror("session_reaper: exec");
        _exit(127);
    }
    // Adopted orphans that end meanwhile are reaped along the way.
    int status = 0;
    while (true) {
        const pid_t ended = waitpid(-1, &status, 0);
        if (ended == program)
            break;
        if (ended < 0 && errno != EINTR) {
            std::perror("session_reaper: wait");
            status = 0;
            break;
        }
    }
    end_descendants();
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
