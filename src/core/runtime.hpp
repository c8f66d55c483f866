// The one native state every command and window handler shares, and the guards commands call at
// their start and before every write.
//
// Promises:
// - `Desktop` is built once and lives, behind a shared_ptr, until the process ends. Every field
//   except the client and the two locks is a shared cell of its own, so a blocking job, a timer
//   or a capture loop can keep the one it needs after its command has returned.
// - Counters only grow. Advances are sequentially consistent read-modify-writes; captures and
//   comparisons are plain loads compared for equality with the caller's own capture.
// - One reader operation at a time: `begin_reader_operation` claims the slot with one
//   compare-and-swap and never waits; its guard frees the slot on every way out, unwinding too.
// - Every guard either succeeds or returns its fixed sentence, and changes nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/credential_store.hpp"
#include "core/navigation_intent.hpp"
#include "core/storage.hpp"
#include "core/window.hpp"
#include "util/poisonable.hpp"

namespace bv::core {

struct WorkspaceClient;

inline constexpr std::string_view kReaderBusySentence =
    "Wait for the current reader operation, or cancel it first.";
inline constexpr std::string_view kGenerationMovedSentence =
    "You signed out or changed the workspace. Start this action again.";
inline constexpr std::string_view kOpenWorkspaceFirstSentence =
    "Open the Brelvanta workspace first.";
inline constexpr std::string_view kReadersOnlyInWorkspaceSentence =
    "Native readers are available only in the signed-in Brelvanta workspace.";
inline constexpr std::string_view kNoBrowserHandoffSentence = "This page cannot open a browser.";
inline constexpr std::string_view kReaderUnavailableSentence = "Reader unavailable.";

// The label of the workspace window.
inline constexpr std::string_view kMainWindowLabel = "main";

using Counter = std::atomic<std::uint64_t>;
using Flag = std::atomic<bool>;

// The SecuGen scan cell: the scan cancel counter and the flag of a running scan.
struct ScanSlot {
    Counter counter{0};
    Flag scanning{false};
};

// The one open biometric session (its 32-bit handle), so that a cancel can reach it.
using WbfSlot = Poisonable<std::optional<std::uint32_t>>;

// Asks the open biometric session in the slot, if any, to cancel its current operation, holding
// the slot's lock while it does. The biometric driver provides it at setup; it returns the
// driver's sentence when the session refuses.
using BiometricCancel = std::function<std::expected<void, std::string>(WbfSlot&)>;

struct DesktopParts {
    std::shared_ptr<const WorkspaceClient> http_client;
    ProtectedFolder protected_folder;
    // Empty when no biometric driver is present: nothing can be open then.
    BiometricCancel cancel_biometric;
    // The operating system's credential store: the installation key and the reader keys.
    std::shared_ptr<CredentialStore> credentials;
};

struct Desktop {
    explicit Desktop(DesktopParts parts);
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    const std::shared_ptr<const WorkspaceClient> http_client;
    const std::shared_ptr<WbfSlot> wbf_session = std::make_shared<WbfSlot>();
    const std::shared_ptr<ScanSlot> cancel_generation = std::make_shared<ScanSlot>();
    const std::shared_ptr<Flag> reader_busy = std::make_shared<Flag>(false);
    const std::shared_ptr<Counter> workspace_generation = std::make_shared<Counter>(0);
    const std::shared_ptr<Counter> load_generation = std::make_shared<Counter>(0);
    const std::shared_ptr<Flag> load_failed = std::make_shared<Flag>(false);
    // Unix milliseconds when the current workspace load began; 0 for none.
    const std::shared_ptr<Counter> load_started_at = std::make_shared<Counter>(0);
    StorageLock protected_folder;
    PendingNavigation pending_navigation;
    const BiometricCancel cancel_biometric;
    const std::shared_ptr<CredentialStore> credentials;
};

std::shared_ptr<Desktop> make_desktop(DesktopParts parts);

// The claim of the reader slot. Dropping it frees the slot (a plain store of false).
class ReaderOperation {
  public:
    explicit ReaderOperation(std::shared_ptr<Flag> busy) : busy_(std::move(busy)) {}
    ReaderOperation(ReaderOperation&&) noexcept = default;
    ReaderOperation& operator=(ReaderOperation&& other) noexcept;
    ReaderOperation(const ReaderOperation&) = delete;
    ReaderOperation& operator=(const ReaderOperation&) = delete;
    ~ReaderOperation();

  private:
    std::shared_ptr<Flag> busy_;
};

std::expected<ReaderOperation, std::string> begin_reader_operation(const Desktop& desktop);

// The value a command keeps from its start and checks before every write.
std::uint64_t capture_workspace_generation(const Desktop& desktop);
std::expected<void, std::string> require_workspace_generation(const Desktop& desktop,
                                                              std::uint64_t captured);

// The caller must be the window "main" showing the workspace origin.
std::expected<void, std::string> require_workspace_window(Window& window);
// The caller must be the window "main" showing the workspace origin or the local start page.
std::expected<void, std::string> require_browser_handoff_page(Window& window);

// Cancels a running biometric capture through the driver's port. "Reader unavailable." when the
// slot's lock is poisoned, the driver's sentence when the session refuses.
std::expected<void, std::string> cancel_biometric_scan(Desktop& desktop);

// Stops the reader work under way: advances the workspace generation, cancels a biometric capture,
// then advances the cancel generation whatever the cancel gave, and returns the cancel's result.
std::expected<void, std::string> stop_reader_work(Desktop& desktop);

// Workspace load bookkeeping.
//
// Reads and clears the flag a timed-out load left; true when the previous load timed out.
bool take_load_failure(Desktop& desktop);
// Records the start of a load at `now_unix_millis`; returns the load generation that the load's
// watchdog must find unchanged.
std::uint64_t start_workspace_load(Desktop& desktop, std::int64_t now_unix_millis);
// Marks the load finished; returns when it began (Unix ms), 0 when none was recorded.
std::uint64_t finish_workspace_load(Desktop& desktop);
// The watchdog's step: when the load generation still equals `generation`, advances it, records
// the failure and clears the start time, and answers true (the window must go back to the start
// page). False when a ready call, a newer load or a window close came first.
bool expire_workspace_load(Desktop& desktop, std::uint64_t generation);

enum class WindowEvent { destroyed, other };

// The handler of the window "main": on its destruction, invalidates every running command, the
// load watchdog and any capture, so nothing writes afterwards.
void handle_main_window_event(Desktop& desktop, WindowEvent event);

}  // namespace bv::core
