// Stopping the native work under way.
//
// Promises: `desktop_cancel` serves only the window "main" on the workspace origin and never
// waits for the reader slot. Once that check has passed it advances the workspace generation,
// asks an open biometric session to cancel, and advances the cancel generation whatever the
// cancel gave, so every running action fails at its next check even when the answer is a failure.
#pragma once

#include "commands/dispatch.hpp"

namespace bv::commands {

CommandResult cancel(Frame& frame);

}  // namespace bv::commands
