// Strict reading of a full pending queue (500 queued scans) against two plain roads over the same
// text: the library's parse alone (a JSON value, no records), and the library's parse followed by
// building the same typed records with no strictness at all (no repeated-key refusal, no check
// of undeclared keys, absent members read as empty, UUIDs decoded with no check). The second is the
// fair comparison: both end with the same records.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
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

// The plainest way to the same records: parse, then take each member as it comes. A UUID is
// decoded as a plain reader would: its hexadecimal digits paired into bytes, hyphens skipped,
// nothing checked (not the length, not the digits, not where the hyphens stand).
unsigned plain_hex_digit(char c) {
    return c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

bv::Uuid plain_uuid(const nlohmann::json& value) {
    const std::string& text = value.get_ref<const std::string&>();
    bv::Uuid id;
    std::size_t digits = 0;
    for (const char c : text) {
        if (c == '-')
            continue;
        if (digits / 2 >= id.bytes.size())
            break;
        id.bytes[digits / 2] =
            static_cast<std::uint8_t>((id.bytes[digits / 2] << 4) | plain_hex_digit(c));
        ++digits;
    }
    return id;
}

std::vector<bv::records::Pending> plain_queue(const nlohmann::json& array) {
    using namespace bv::records;
    std::vector<Pending> queue;
    queue.reserve(array.size());
    for (const auto& item : array) {
        Pending p;
        p.device = plain_uuid(item.at("device"));
        p.branch = plain_uuid(item.at("branch"));
        const auto& e = item.at("event");
        p.event.event_id = plain_uuid(e.at("eventId"));
        p.event.member_reference = e.at("memberReference").get<std::string>();
        p.event.subject_type =
            e.at("subjectType") == "staff" ? SubjectType::staff : SubjectType::member;
        p.event.action = e.at("action") == "check_out" ? AttendanceAction::check_out
                                                       : AttendanceAction::check_in;
        p.event.occurred_at = e.at("occurredAt").get<std::string>();
        p.event.method = e.at("method").get<std::string>();
        p.event.outcome = e.at("outcome").get<std::string>();
        queue.push_back(std::move(p));
    }
    return queue;
}

void BM_LibraryParseBuildingRecords(benchmark::State& state) {
    const std::string text = queue_text();
    // The plain road must end with exactly the records the strict road reads.
    if (plain_queue(nlohmann::json::parse(text)) != *bv::records::read_pending_queue_text(text))
        state.SkipWithError("the plain road builds other records");
    for (auto _ : state) {
        auto queue = plain_queue(nlohmann::json::parse(text));
        benchmark::DoNotOptimize(queue);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LibraryParseBuildingRecords);

}  // namespace

BENCHMARK_MAIN();
