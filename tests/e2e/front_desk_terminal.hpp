// The fake terminal's event search on the front-desk road: the records it holds for every window
// and the log of what it answered, which the page compares with what the program uploaded.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "peers/fake_terminal.hpp"

namespace bv::e2e {

constexpr const char* kTerminalSerial = "ACT100-E2E0001";
constexpr const char* kPersonId = "1001";
constexpr const char* kSecondPersonId = "1002";

// A UTC time as the program asks for it, "YYYY-MM-DDTHH:MM:SS.mmmZ", written as the same instant
// in a zone `offset_minutes` east of UTC ("+02:00", "-03:30"; "Z" for 0). Empty when the text
// has another form. Written here from the C library, so it shares no code with the program.
std::string at_offset(const std::string& utc, int offset_minutes);

// The terminal's event search: the first page of any window holds the same records, each at the
// window's start or end (some of them written in another zone), later pages none. It logs what
// it answered: each search's position and window, the moment it was asked (Unix milliseconds: the
// terminal's clock is the road's and the program's), the time of every record as answered, the
// attendances it held (the serial number, the time as answered, the person and the method) and
// how many records were not attendances. A window it cannot read is answered with an error and
// logged as a refusal.
class TerminalLog {
  public:
    std::string answer(const bv::test::TerminalRequest& request);

    nlohmann::json searches();
    // What the terminal could not answer, one sentence each.
    std::vector<std::string> refusals();

  private:
    std::mutex mutex_;
    nlohmann::json searches_ = nlohmann::json::array();
    std::vector<std::string> refusals_;
};

}  // namespace bv::e2e
