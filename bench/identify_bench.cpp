// Cost of `desktop_identify` against the sum of its own parts. The whole command runs through the
// command dispatch (a task on the runtime) against the fake workspace, with the finger presented
// before the call so the simulated reader matches at once. Beside it, in the same run, its parts
// run bare one after another: the three GETs of the session (the check and the two
// confirmations) and the GET of the reader's attendance access through the same workspace client
// on its kept connection, the load of the saved readers and of the pending queue, the two saves
// of the queue, and the upload with its signature (key read, signing, POST, receipt check). A third
// line runs the command on the calling thread, without the task hand-off.
// Protected files live in a fresh folder under the system's temporary folder. On a shared machine
// run it with --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true and compare
// the medians, so that a change of load between the lines does not pass for a cost.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "commands/identify_fixture.hpp"

namespace {

using namespace bv;
using namespace bv::commands;

const commands::CommandDefinition& identify_command() {
    for (const commands::CommandDefinition& command : commands::command_table()) {
        if (command.name == "desktop_identify")
            return command;
    }
    std::abort();
}

struct Bench {
    Bench() {
        x.workspace.serve_uploads(
            kOrg, kDevice, [](const test::RecordedRequest& r, const test::UploadClaims&) {
                return test::FakeReply::json(200, recorded_receipt(json::parse(r.body)));
            });
        auto checked = core::check_workspace_session(*x.f.window, x.f.desktop->http_client,
                                                     core::kAttendanceWrite, x.f.clock);
        if (!checked)
            std::abort();
        session = checked->session;
        cookie = checked->cookie;
    }

    IdentifyFixture x;
    records::Session session;
    std::string cookie;
};

Bench& bench() {
    static Bench instance;
    return instance;
}

bool recorded(const commands::CommandResult& result) {
    return result && result->find("\"recorded\":true") != std::string::npos;
}

void BM_IdentifyThroughDispatch(benchmark::State& state) {
    auto& b = bench();
    for (auto _ : state) {
        b.x.script.touch({.finger = "right-thumb"});
        std::promise<commands::CommandResult> answered;
        auto answer = answered.get_future();
        commands::dispatch_desktop_command(
            b.x.f.services, {"desktop_identify", args("member", "check_in"), b.x.f.window},
            [&answered](commands::CommandResult result) { answered.set_value(std::move(result)); });
        auto result = answer.get();
        if (!recorded(result))
            state.SkipWithError("identify failed");
        benchmark::DoNotOptimize(result);
    }
}

void BM_IdentifyOnCallingThread(benchmark::State& state) {
    auto& b = bench();
    const commands::CommandDefinition& identify = identify_command();
    for (auto _ : state) {
        b.x.script.touch({.finger = "right-thumb"});
        auto result =
            commands::run_command(b.x.f.services, identify,
                                  {"desktop_identify", args("member", "check_in"), b.x.f.window});
        if (!recorded(result))
            state.SkipWithError("identify failed");
        benchmark::DoNotOptimize(result);
    }
}

// The parts, in the command's order, each as its own module does it.
void BM_IdentifyPartsBare(benchmark::State& state) {
    auto& b = bench();
    core::Desktop& desktop = *b.x.f.desktop;
    const auto get = [&](std::string path) {
        core::WorkspaceRequest request;
        request.client = desktop.http_client;
        request.path = std::move(path);
        request.cookie = b.cookie;
        return core::send_workspace_request(std::move(request)).has_value();
    };
    const std::string session_path(core::kWorkspaceSessionPath);
    const std::string access_path = core::scanner_attendance_access_path(kDevice);
    for (auto _ : state) {
        records::Pending scan = b.x.queued_scan();
        bool ok = get(session_path);
        ok = readers::load_reader_profiles(desktop, b.session).has_value() && ok;
        ok = get(access_path) && ok;
        ok = get(session_path) && ok;
        auto queue = core::load_pending_attendance(desktop.protected_folder, *desktop.credentials,
                                                   b.session);
        ok = queue.has_value() && ok;
        if (queue) {
            queue->push_back(scan);
            ok = core::save_pending_attendance(desktop.protected_folder, *desktop.credentials,
                                               b.session, kStaff, *queue)
                     .has_value() &&
                 ok;
            ok = core::submit_attendance_event(desktop.http_client, *desktop.credentials, b.session,
                                               scan, b.x.f.clock)
                     .has_value() &&
                 ok;
            ok = get(session_path) && ok;
            queue->pop_back();
            ok = core::save_pending_attendance(desktop.protected_folder, *desktop.credentials,
                                               b.session, kStaff, *queue)
                     .has_value() &&
                 ok;
        }
        if (!ok)
            state.SkipWithError("a part failed");
    }
}

BENCHMARK(BM_IdentifyThroughDispatch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdentifyOnCallingThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdentifyPartsBare)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
