/*
 * Reads and writes the terminal sync record as JSON text. `read_sync` passes its optional `cursor`
 * member to `read_cursor`, and `write_terminal_sync_text` writes the same keys back. Time texts go
 * through unparsed in both directions, so a round trip keeps their exact spelling.
 */
#include "records/terminal_sync.hpp"

#include "records/record_internals.hpp"

namespace bv::records {
namespace {

constexpr std::string_view kSyncKeys[] = {"since", "lastEnd", "cursor"};
constexpr std::string_view kCursorKeys[] = {"searchId", "position", "startTime", "endTime"};

Decoded<TerminalCursor> read_cursor(const Node& node) {
    Fields f(node, kCursorKeys, UndeclaredKeys::refuse);
    TerminalCursor c;
    c.search_id = f.required(0, read_uuid);
    c.position = f.required(1, read_u32);
    c.start_time = f.required(2, read_text);
    c.end_time = f.required(3, read_text);
    return f.finish(std::move(c));
}

Decoded<TerminalSync> read_sync(const Node& node) {
    Fields f(node, kSyncKeys, UndeclaredKeys::ignore);
    TerminalSync s;
    s.since = f.required(0, read_text);
    s.last_end = f.required(1, read_text);
    // With no cursor key, `cursor` stays empty, and the writer's `optional` call below handles
    // that same empty state.
    s.cursor = f.optional(2, read_cursor);
    return f.finish(std::move(s));
}

}  // namespace

std::expected<TerminalSync, std::string> read_terminal_sync_text(std::string_view text) {
    return detail::read_from_text(text, read_sync);
}

std::string write_terminal_sync_text(const TerminalSync& sync) {
    JsonWriter w;
    w.begin_object();
    w.key("since").string(sync.since);
    w.key("lastEnd").string(sync.last_end);
    // The lambda writes the cursor object only when one is held. How an empty cursor is spelled is
    // left to `JsonWriter::optional`.
    w.key("cursor").optional(sync.cursor, [](JsonWriter& out, const TerminalCursor& c) {
        out.begin_object();
        out.key("searchId").uuid(c.search_id);
        out.key("position").unsigned_integer(c.position);
        out.key("startTime").string(c.start_time);
        out.key("endTime").string(c.end_time);
        out.end_object();
    });
    w.end_object();
    return w.take();
}

}  // namespace bv::records
