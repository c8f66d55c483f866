// How far the attendance events of one paired terminal have been fetched (`TerminalSync`) and
// its one open event search (`TerminalCursor`), kept as a protected record of JSON text. Time
// members are kept as the texts read; the sync parses them when it uses them. `TerminalSync`
// ignores keys it does not declare; its cursor refuses them (and so fails the whole record).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/uuid.hpp"

namespace bv::records {

struct TerminalCursor {
    Uuid search_id;
    std::uint32_t position = 0;
    std::string start_time;
    std::string end_time;

    friend bool operator==(const TerminalCursor&, const TerminalCursor&) = default;
};

struct TerminalSync {
    std::string since;
    std::string last_end;
    std::optional<TerminalCursor> cursor;

    friend bool operator==(const TerminalSync&, const TerminalSync&) = default;
};

std::expected<TerminalSync, std::string> read_terminal_sync_text(std::string_view text);
std::string write_terminal_sync_text(const TerminalSync& sync);

}  // namespace bv::records
