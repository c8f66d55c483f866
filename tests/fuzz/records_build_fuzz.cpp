// The writer's side of every record: records built from the fuzz bytes are written, then read
// back equal, on the road each travels (text for protected records, value for workspace answers
// and the signed event). A text that is not well-formed UTF-8 never reaches a record in the
// program; when the bytes make one anyway, the written form must still read back.
//
// Input: one selector byte ('0' + the record's place in the table below), then the bytes the
// record is built from.
#include <array>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "records/records.hpp"

namespace {

using namespace bv::records;
using bv::Uuid;
using bv::fuzz::check;
using bv::fuzz::Input;
using json = nlohmann::json;

Uuid uuid(Input& in) {
    Uuid id;
    for (auto& b : id.bytes)
        b = in.byte();
    return id;
}

std::optional<std::string> optional_text(Input& in) {
    if (!in.flag())
        return std::nullopt;
    return in.text();
}

AttendanceEvent event(Input& in) {
    AttendanceEvent e;
    e.event_id = uuid(in);
    e.member_reference = in.text();
    e.subject_type = in.flag() ? SubjectType::staff : SubjectType::member;
    e.action = in.flag() ? AttendanceAction::check_out : AttendanceAction::check_in;
    e.occurred_at = in.text();
    e.method = in.text();
    e.outcome = in.text();
    return e;
}

Pending pending(Input& in) {
    return Pending{uuid(in), uuid(in), event(in)};
}

ReaderProfile profile(Input& in) {
    switch (in.byte() % 3) {
        case 0:
            return ReaderConfig{uuid(in), uuid(in), in.u32(), uuid(in)};
        case 1: {
            TerminalSetup t;
            t.device_id = uuid(in);
            t.branch_id = uuid(in);
            t.address = in.text();
            t.username = in.text();
            t.password = in.text();
            t.ca_certificate_pem = optional_text(in);
            t.expected_serial = optional_text(in);
            t.subject_type = in.flag() ? SubjectType::staff : SubjectType::member;
            return t;
        }
        default: {
            SecugenSetup s;
            s.device_id = uuid(in);
            s.branch_id = uuid(in);
            s.device_index = in.u32();
            s.expected_serial = optional_text(in);
            return s;
        }
    }
}

// A JSON value of a few levels: every kind a page may cache.
json any_value(Input& in, int depth) {
    switch (in.byte() % (depth < 4 ? 8 : 6)) {
        case 0:
            return nullptr;
        case 1:
            return in.flag();
        case 2:
            return static_cast<std::int64_t>(in.u64());
        case 3:
            return in.u64();
        case 4: {
            double d = static_cast<double>(static_cast<std::int64_t>(in.u64())) / (1 + in.byte());
            return d;
        }
        case 5:
            return in.text();
        case 6: {
            json a = json::array();
            for (int n = in.byte() % 4; n > 0; --n)
                a.push_back(any_value(in, depth + 1));
            return a;
        }
        default: {
            json o = json::object();
            for (int n = in.byte() % 4; n > 0; --n) {
                std::string key = in.text();
                o[key] = any_value(in, depth + 1);
            }
            return o;
        }
    }
}

// Writes, reads back, compares. Equality is owed only when every text was well-formed UTF-8.
template <typename T, typename Write, typename Read>
void text_round_trip(const Input& in, const T& record, Write write, Read read) {
    auto back = read(write(record));
    check(back.has_value(), "a written record reads back");
    if (in.valid_text())
        check(*back == record, "the record read back equals the one written");
}

// The value road: the value's compact text is parsed as the workspace's answer would be.
template <typename T, typename ToValue, typename Read>
void value_round_trip(const Input& in, const T& record, ToValue to_value, Read read) {
    const std::string text = write_json_value(to_value(record));
    auto parsed = parse_json_value(text);
    check(parsed.has_value(), "a written value parses");
    auto back = read(*parsed);
    check(back.has_value(), "a written value reads back");
    if (in.valid_text())
        check(*back == record, "the record read back equals the one built");
}

using Target = void (*)(Input&);

constexpr std::array<Target, 8> kTargets = {
    [](Input& in) {
        std::vector<Pending> queue;
        for (int n = in.byte() % 4; n > 0; --n)
            queue.push_back(pending(in));
        text_round_trip(
            in, queue, [](const auto& q) { return write_pending_queue_text(q); },
            read_pending_queue_text);
    },
    [](Input& in) {
        // The signed event text: ascending key order, and it reads back as the same event.
        AttendanceEvent e = event(in);
        const std::string text = write_json_value(attendance_event_to_value(e));
        auto parsed = parse_json_value(text);
        check(parsed.has_value(), "the event value parses");
        check(write_json_value(*parsed) == text, "the event text is canonical");
        text_round_trip(in, e, write_attendance_event_text, read_attendance_event_text);
    },
    [](Input& in) {
        ReaderProfiles p;
        if (in.flag())
            p.selected = uuid(in);
        for (int n = in.byte() % 4; n > 0; --n)
            p.readers.push_back(profile(in));
        for (int n = in.byte() % 3; n > 0; --n)
            p.labels[uuid(in)] = in.text();
        text_round_trip(in, p, write_reader_profiles_text, read_reader_profiles_text);
    },
    [](Input& in) {
        TemplateDatabase d;
        d.version = in.byte();
        d.device = uuid(in);
        for (int n = in.byte() % 3; n > 0; --n) {
            TemplateRecord r;
            r.id = uuid(in);
            r.finger = in.byte();
            for (auto& b : r.bytes)
                b = in.byte();
            d.records.push_back(r);
        }
        text_round_trip(in, d, write_template_database_text, read_template_database_text);
    },
    [](Input& in) {
        TerminalSync s;
        s.since = in.text();
        s.last_end = in.text();
        if (in.flag())
            s.cursor = TerminalCursor{uuid(in), in.u32(), in.text(), in.text()};
        text_round_trip(in, s, write_terminal_sync_text, read_terminal_sync_text);
    },
    [](Input& in) {
        CachedPreference p;
        p.expires = static_cast<std::int64_t>(in.u64());
        p.value = any_value(in, 0);
        text_round_trip(in, p, write_cached_preference_text, read_cached_preference_text);
    },
    [](Input& in) {
        ScannerReceipt r;
        r.event_id = uuid(in);
        r.status = in.flag() ? ReceiptStatus::recorded : ReceiptStatus::denied;
        if (in.flag())
            r.attendance_id = uuid(in);
        if (in.flag())
            r.subject_type = in.flag() ? SubjectType::staff : SubjectType::member;
        if (in.flag())
            r.simulation = in.flag();
        if (in.flag())
            r.duplicate = in.flag();
        r.reason = optional_text(in);
        value_round_trip(in, r, scanner_receipt_to_value, read_scanner_receipt_value);
    },
    [](Input& in) {
        ArchiveReceipt r{in.flag(), uuid(in),  uuid(in),  uuid(in),
                         uuid(in),  in.text(), in.text(), in.flag()};
        value_round_trip(in, r, archive_receipt_to_value, read_archive_receipt_value);
    },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    auto selector = static_cast<std::uint8_t>(data[0] - '0') % kTargets.size();
    Input in(data + 1, size - 1);
    kTargets[selector](in);
    return 0;
}
