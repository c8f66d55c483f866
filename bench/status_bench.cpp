// Cost of `desktop_status` against the one request it cannot avoid: the whole command through the
// command dispatch (a task on the runtime, the session check with its GET of the session path,
// the queue, index and saved-reader loads from protected storage, the JSON answer) beside a bare
// GET of the session path through the same workspace client, against the same fake workspace in
// the same run; a third line runs the command on the calling thread, without the task hand-off.
// The selected reader is labelled, so the command sends no second request.
// Protected files live in a fresh folder below the current directory. On a shared machine run it
// with --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true and compare the
// medians, so that a change of load between the lines does not pass for a cost.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "commands/command_test_fixture.hpp"
#include "core/pending_queue.hpp"
#include "core/storage.hpp"
#include "core/workspace_client.hpp"
#include "core/workspace_endpoints.hpp"
#include "peers/fake_workspace.hpp"
#include "peers/session_json.hpp"
#include "peers/signed_in_desktop.hpp"
#include "readers/reader_profiles.hpp"
#include "records/attendance.hpp"
#include "records/reader_profiles.hpp"

namespace {

namespace fs = std::filesystem;
using namespace bv;

struct Bench {
    Bench() {
        f.use(signed_in);

        // Twenty waiting scans and three labelled readers, the selected one in the branch.
        std::vector<records::Pending> queue;
        for (int i = 0; i < 20; ++i) {
            records::Pending p;
            p.device = uuid_v4();
            p.branch = branch;
            p.event = {uuid_v4(),
                       "m-" + std::to_string(i),
                       records::SubjectType::member,
                       records::AttendanceAction::check_in,
                       "2025-12-06T05:45:40.000Z",
                       "fingerprint",
                       "matched"};
            queue.push_back(p);
        }
        records::ReaderProfiles profiles;
        for (std::uint32_t unit = 1; unit <= 3; ++unit) {
            const Uuid device = uuid_v4();
            profiles.readers.push_back(records::ReaderConfig{device, branch, unit, uuid_v4()});
            profiles.labels[device] = "Reader " + std::to_string(unit);
            profiles.selected = device;
        }
        auto held = core::lock_storage(f.desktop->protected_folder);
        if (!held ||
            !core::save_protected_text(*held, *signed_in.credentials,
                                       core::pending_queue_key(org, staff),
                                       records::write_pending_queue_text(queue)) ||
            !core::save_protected_text(*held, *signed_in.credentials,
                                       readers::reader_profiles_key(org),
                                       records::write_reader_profiles_text(profiles)))
            std::abort();
    }

    const Uuid org = uuid_v4();
    const Uuid staff = uuid_v4();
    const Uuid branch = uuid_v4();
    test::SignedInDesktop signed_in{
        {.session = test::session_json({.session_id = uuid_v4().to_string(),
                                        .actor = staff.to_string(),
                                        .branches = {branch.to_string()},
                                        .organization = org.to_string()}),
         .parent = fs::current_path()}};
    test::CommandFixture f;
};

Bench& bench() {
    static Bench instance;
    return instance;
}

void BM_StatusThroughDispatch(benchmark::State& state) {
    auto& b = bench();
    for (auto _ : state) {
        std::promise<commands::CommandResult> answered;
        auto answer = answered.get_future();
        commands::dispatch_desktop_command(
            b.f.services, {"desktop_status", "{}", b.f.window},
            [&answered](commands::CommandResult result) { answered.set_value(std::move(result)); });
        auto result = answer.get();
        if (!result)
            state.SkipWithError("status failed");
        benchmark::DoNotOptimize(result);
    }
}

// The same command run on the calling thread, as the dispatch's task runs it: what the task
// hand-off itself costs shows as the difference to the line above.
void BM_StatusOnCallingThread(benchmark::State& state) {
    auto& b = bench();
    const commands::CommandDefinition* status = nullptr;
    for (const commands::CommandDefinition& command : commands::command_table()) {
        if (command.name == "desktop_status")
            status = &command;
    }
    for (auto _ : state) {
        auto result =
            commands::run_command(b.f.services, *status, {"desktop_status", "{}", b.f.window});
        if (!result)
            state.SkipWithError("status failed");
        benchmark::DoNotOptimize(result);
    }
}

void BM_BareSessionGet(benchmark::State& state) {
    auto& b = bench();
    const std::string cookie = b.signed_in.workspace.session_cookie_header();
    for (auto _ : state) {
        core::WorkspaceRequest request;
        request.client = b.f.desktop->http_client;
        request.path = std::string(core::kWorkspaceSessionPath);
        request.cookie = cookie;
        auto answer = core::send_workspace_request(std::move(request));
        if (!answer)
            state.SkipWithError("session GET failed");
        benchmark::DoNotOptimize(answer);
    }
}

BENCHMARK(BM_StatusThroughDispatch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StatusOnCallingThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareSessionGet)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
