// The terminal poll's merge of one page into the pending queue, at 10, 100 and 500 events: into
// an empty queue (every event new), and into a queue that already holds them all (every event
// found and its evidence compared, two event hashes each). The time per event should not grow
// with the page: the fitted complexity is printed under each family.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "commands/terminal_poll_command.hpp"
#include "util/uuid.hpp"

namespace {

using namespace bv;

records::TerminalSetup terminal() {
    records::TerminalSetup setup;
    setup.device_id = uuid_v4();
    setup.branch_id = uuid_v4();
    return setup;
}

std::vector<records::AttendanceEvent> page_of(std::int64_t size) {
    std::vector<records::AttendanceEvent> page;
    for (std::int64_t i = 0; i < size; ++i) {
        page.push_back({uuid_v4(), "hik-" + std::to_string(1000 + i), records::SubjectType::member,
                        records::AttendanceAction::check_in, "2026-12-12T08:10:00.000Z",
                        "fingerprint", "matched"});
    }
    return page;
}

void run(benchmark::State& state, bool already_queued) {
    const records::TerminalSetup setup = terminal();
    const auto page = page_of(state.range(0));
    std::vector<records::Pending> start;
    if (already_queued && !commands::merge_terminal_page(start, setup, page))
        state.SkipWithError("setup merge failed");
    for (auto _ : state) {
        std::vector<records::Pending> queue = start;
        if (!commands::merge_terminal_page(queue, setup, page))
            state.SkipWithError("merge failed");
        benchmark::DoNotOptimize(queue);
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_MergeIntoEmptyQueue(benchmark::State& state) {
    run(state, false);
}

void BM_MergeAlreadyQueued(benchmark::State& state) {
    run(state, true);
}

BENCHMARK(BM_MergeIntoEmptyQueue)
    ->Arg(10)
    ->Arg(100)
    ->Arg(500)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity();
BENCHMARK(BM_MergeAlreadyQueued)
    ->Arg(10)
    ->Arg(100)
    ->Arg(500)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity();

}  // namespace

BENCHMARK_MAIN();
