/*
 * Fakes the terminal's event search for the end-to-end tests. TerminalLog::answer reads a
 * request's AcsEventCond and checks its window; on the first page it returns the fixed
 * kTerminalRecords, each placed at one edge of the window and rewritten in its own zone by
 * at_offset. Every answered search is logged under the mutex together with what the program should
 * make of it, and every malformed window is logged as a refusal. searches() and refusals() hand
 * the test copies of both logs.
 */
#include "front_desk_terminal.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "util/clock.hpp"

namespace bv::e2e {
namespace {

using nlohmann::json;

// The records the terminal's event search holds for every window, each placed at the window's
// start or end so that it always lies inside it, written in a zone `offset` minutes east of UTC,
// with what the program must make of it.
struct TerminalRecord {
    // attendance must be sent once, skipped must be dropped, and repeat is an earlier record's
    // serial at the same instant, so answer lists it but expects nothing from it.
    enum class Meaning { attendance, skipped, repeat };
    std::uint64_t serial;
    int minor;
    const char* status;
    const char* person;
    const char* name;
    bool at_end;
    int offset;
    const char* method;  // the attendance's; none for a record that is not one
    Meaning meaning;
};
using Meaning = TerminalRecord::Meaning;
// Serial 41 appears twice on purpose; the second copy is the repeat.
constexpr TerminalRecord kTerminalRecords[] = {
    {41, 75, "checkIn", kPersonId, "Front Desk Person", true, 0, "face", Meaning::attendance},
    // A card pass: nobody was recognised.
    {42, 1, "checkIn", kPersonId, "Front Desk Person", true, 0, nullptr, Meaning::skipped},
    // A member terminal's check-out is not an attendance.
    {43, 38, "checkOut", kPersonId, "Front Desk Person", false, 0, nullptr, Meaning::skipped},
    // A terminal set to its local zone: two hours east of UTC, so a time read as UTC lies two
    // hours late.
    {44, 38, "checkIn", kSecondPersonId, "Second Person", false, 2 * 60, "fingerprint",
     Meaning::attendance},
    // The first record again with another name, its time in yet another zone: the same instant,
    // so the same event, neither skipped nor sent twice.
    {41, 75, "checkIn", kPersonId, "Front Desk Person (renamed)", true, -(3 * 60 + 30), "face",
     Meaning::repeat},
};

// The caller must keep from + count within text; at_offset checks the length of 24 before any
// call.
bool digits(const std::string& text, std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < from + count; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

}  // namespace

std::string at_offset(const std::string& utc, int offset_minutes) {
    // "YYYY-MM-DDTHH:MM:SS.mmmZ"
    if (utc.size() != 24 || !digits(utc, 0, 4) || utc[4] != '-' || !digits(utc, 5, 2) ||
        utc[7] != '-' || !digits(utc, 8, 2) || utc[10] != 'T' || !digits(utc, 11, 2) ||
        utc[13] != ':' || !digits(utc, 14, 2) || utc[16] != ':' || !digits(utc, 17, 2) ||
        utc[19] != '.' || !digits(utc, 20, 3) || utc[23] != 'Z')
        return {};
    // With no offset the text comes back unchanged, trailing Z included, so at_offset(x, 0)
    // doubles as a format check.
    if (offset_minutes == 0)
        return utc;
    std::tm fields{};
    fields.tm_year = std::atoi(utc.substr(0, 4).c_str()) - 1900;
    fields.tm_mon = std::atoi(utc.substr(5, 2).c_str()) - 1;
    fields.tm_mday = std::atoi(utc.substr(8, 2).c_str());
    fields.tm_hour = std::atoi(utc.substr(11, 2).c_str());
    fields.tm_min = std::atoi(utc.substr(14, 2).c_str());
    fields.tm_sec = std::atoi(utc.substr(17, 2).c_str());
    // timegm reads the fields as UTC; adding the offset gives the wall clock that many minutes
    // east. For example, 10:00:00.000Z at 120 becomes 12:00:00.000+02:00, and at -210 it becomes
    // 06:30:00.000-03:30.
    const std::time_t local = timegm(&fields) + std::time_t{offset_minutes} * 60;
    std::tm shifted{};
    if (gmtime_r(&local, &shifted) == nullptr)
        return {};
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &shifted);
    // The sign is written separately, so the hours and minutes come from the magnitude: 210 gives
    // 03 and 30.
    const int east = std::abs(offset_minutes);
    char zone[16];
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset_minutes < 0 ? '-' : '+', east / 60,
                  east % 60);
    // The ".mmm" milliseconds are copied from the input; the shifted struct tm keeps whole seconds
    // only.
    return std::string(text) + utc.substr(19, 4) + zone;
}

std::string TerminalLog::answer(const bv::test::TerminalRequest& request) {
    // The time is taken before parsing so the log shows when the request arrived.
    const std::int64_t asked_at = bv::system_clock().unix_millis();
    // Parsing without exceptions turns bad JSON into a discarded value, which is not an object and
    // so gets the error reply.
    const json sent = json::parse(request.body, nullptr, false);
    if (!sent.is_object() || !sent.contains("AcsEventCond") || !sent["AcsEventCond"].is_object())
        return R"({"error":"no search condition"})";
    const json& cond = sent["AcsEventCond"];
    // A missing or non-unsigned position counts as 0, the first page.
    const std::uint64_t position =
        cond.contains("searchResultPosition") && cond["searchResultPosition"].is_number_unsigned()
            ? cond["searchResultPosition"].get<std::uint64_t>()
            : 0;
    const auto text = [&cond](const char* name) {
        return cond.contains(name) && cond[name].is_string() ? cond[name].get<std::string>()
                                                             : std::string();
    };
    const std::string start = text("startTime");
    const std::string end = text("endTime");
    // A bad window is logged as a refusal and gets no search entry.
    if (at_offset(start, 0).empty() || at_offset(end, 0).empty()) {
        std::lock_guard lock(mutex_);
        refusals_.push_back("the terminal was asked for the window " + json(start).dump() + " to " +
                            json(end).dump() + ", not two UTC times with milliseconds");
        return R"({"error":"window"})";
    }
    json list = json::array();
    json times = json::array();
    json attendance = json::array();
    int skipped = 0;
    // Only the first page carries records. A later page is empty, reports "NO MATCH" and ends the
    // paging: with five records, the first page's totalMatches is 5, and a request at position 5
    // gets 5 again with no matches.
    if (position == 0) {
        for (const TerminalRecord& r : kTerminalRecords) {
            const std::string time = at_offset(r.at_end ? end : start, r.offset);
            list.push_back({{"major", 5},
                            {"minor", r.minor},
                            {"attendanceStatus", r.status},
                            {"serialNo", r.serial},
                            {"employeeNoString", r.person},
                            {"time", time},
                            {"cardNo", ""},
                            {"name", r.name}});
            times.push_back(time);
            if (r.meaning == Meaning::attendance) {
                attendance.push_back({{"serialNo", r.serial},
                                      {"time", time},
                                      {"personId", r.person},
                                      {"method", r.method}});
            }
            // Only records marked skipped count; repeats add to neither list.
            skipped += r.meaning == Meaning::skipped ? 1 : 0;
        }
    }
    {
        std::lock_guard lock(mutex_);
        searches_.push_back({{"position", position},
                             {"window", {start, end}},
                             {"askedAt", asked_at},
                             {"times", times},
                             {"attendance", attendance},
                             {"skipped", skipped}});
    }
    return json{{"AcsEvent",
                 {{"searchID", cond.value("searchID", std::string())},
                  {"responseStatusStrg", list.empty() ? "NO MATCH" : "OK"},
                  {"numOfMatches", list.size()},
                  {"totalMatches", position + list.size()},
                  {"deviceSerial", kTerminalSerial},
                  {"InfoList", list}}}}
        .dump();
}

// Returns a copy under the lock, so the test can read while answer runs on another thread.
json TerminalLog::searches() {
    std::lock_guard lock(mutex_);
    return searches_;
}

// Copied under the lock for the same reason as searches().
std::vector<std::string> TerminalLog::refusals() {
    std::lock_guard lock(mutex_);
    return refusals_;
}

}  // namespace bv::e2e
