// Stopping the native work under way.
//
// Promises: `desktop_cancel` serves only the window "main" on the workspace origin and never
// waits for the reader slot. Once that check has passed it advances the workspace generation,
// asks an open biometric session to cancel, and advances the cancel generation whatever the
// cancel gave, so every running action fails at its next check even when the answer is a failure.
// `desktop_forget_session` does the same and then, for a session that still holds
// "attendance:write", deletes that session's two page-cache records ("reader-options", then
// "view-preferences") under one hold of the storage lock. A session check that fails is no
// failure: it answers null and deletes nothing. No other record is ever touched.
#pragma once

#include "commands/dispatch.hpp"

namespace bv::commands {

CommandResult cancel(Frame& frame);
CommandResult forget_session(Frame& frame);

}  // namespace bv::commands
