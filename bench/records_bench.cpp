// Strict reading of a full pending queue (500 queued scans) against the library's own parse of
// the same text into a JSON value, to keep the cost of the strict road in view.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "records/attendance.hpp"

namespace {

std::string queue_text() {
    std::vector<bv::records::Pending> queue;
    for (int i = 0; i < 500; ++i) {
        bv::records::Pending p;
        p.device = bv::uuid_v4();
        p.branch = bv::uuid_v4();
        p.event.event_id = bv::uuid_v4();
        p.event.member_reference = "secugen-" + p.event.event_id.to_simple();
        p.event.subject_type = bv::records::SubjectType::member;
        p.event.action = bv::records::AttendanceAction::check_in;
        p.event.occurred_at = "2026-03-01T10:00:00.000Z";
        p.event.method = "fingerprint";
        p.event.outcome = "matched";
        queue.push_back(std::move(p));
    }
    return bv::records::write_pending_queue_text(queue);
}

void BM_StrictPendingQueue(benchmark::State& state) {
    const std::string text = queue_text();
    for (auto _ : state) {
        auto queue = bv::records::read_pending_queue_text(text);
        benchmark::DoNotOptimize(queue);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictPendingQueue);

void BM_LibraryParse(benchmark::State& state) {
    const std::string text = queue_text();
    for (auto _ : state) {
        auto value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LibraryParse);

}  // namespace

BENCHMARK_MAIN();
