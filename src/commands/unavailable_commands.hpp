// The commands this build does not carry yet. Each reads its page arguments exactly as the full
// command will (so a page gets the same argument errors), then answers one fixed sentence.
#pragma once

#include "commands/dispatch.hpp"

namespace bv::commands {

// The argument readers of the commands not built yet, by command.
namespace unavailable {
std::expected<Runner, std::string> poll_terminal(const Arguments& args);
std::expected<Runner, std::string> readers(const Arguments& args);
std::expected<Runner, std::string> detect_readers(const Arguments& args);
std::expected<Runner, std::string> enroll(const Arguments& args);
std::expected<Runner, std::string> remove_enrollment(const Arguments& args);
}  // namespace unavailable

}  // namespace bv::commands
