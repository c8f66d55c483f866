#include "commands/session_commands.hpp"

#include <utility>

namespace bv::commands {

CommandResult cancel(Frame& frame) {
    if (auto in_workspace = core::require_workspace_window(*frame.window); !in_workspace) {
        return std::unexpected(std::move(in_workspace.error()));
    }
    if (auto stopped = core::stop_reader_work(*frame.services.desktop); !stopped) {
        return std::unexpected(std::move(stopped.error()));
    }
    return json_null();
}

}  // namespace bv::commands
