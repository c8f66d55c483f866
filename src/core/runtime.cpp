/*
 * Commands claim the single reader slot through a move-only guard, capture the workspace
 * generation at their start and compare it before writing, and check which window called them.
 * Stopping reader work and destroying the main window both advance the workspace generation, try
 * to cancel any biometric capture, then advance the scan cancel counter, so values captured
 * earlier stop matching. The load generation serves as a ticket: start hands out its advanced
 * value, and a watchdog's compare-and-swap on it succeeds only while no finish, newer start or
 * window close has advanced it again.
 */
#include "core/runtime.hpp"

#include <utility>

#include "core/navigation_policy.hpp"

namespace bv::core {

namespace {

std::unexpected<std::string> fail(std::string_view sentence) {
    return std::unexpected(std::string(sentence));
}

}  // namespace

// Only the four parts are moved in; every counter, flag and slot comes from its default member
// initializer, so each Desktop starts with fresh cells at zero or false.
Desktop::Desktop(DesktopParts parts)
    : http_client(std::move(parts.http_client)),
      protected_folder(std::move(parts.protected_folder)),
      cancel_biometric(std::move(parts.cancel_biometric)),
      credentials(std::move(parts.credentials)) {}

std::shared_ptr<Desktop> make_desktop(DesktopParts parts) {
    return std::make_shared<Desktop>(std::move(parts));
}

// Frees the slot this guard held before taking the other's flag, so overwriting a live guard never
// leaves the slot claimed; the moved-from pointer is left empty, so its destructor stores nothing.
ReaderOperation& ReaderOperation::operator=(ReaderOperation&& other) noexcept {
    if (this != &other) {
        if (busy_) {
            busy_->store(false);
        }
        busy_ = std::move(other.busy_);
    }
    return *this;
}

ReaderOperation::~ReaderOperation() {
    if (busy_) {
        busy_->store(false);
    }
}

std::expected<ReaderOperation, std::string> begin_reader_operation(const Desktop& desktop) {
    bool expected = false;
    // On failure `expected` is overwritten with the current true, and the busy sentence is
    // returned at once without waiting.
    if (!desktop.reader_busy->compare_exchange_strong(expected, true)) {
        return fail(kReaderBusySentence);
    }
    return ReaderOperation(desktop.reader_busy);
}

std::uint64_t capture_workspace_generation(const Desktop& desktop) {
    return desktop.workspace_generation->load();
}

std::expected<void, std::string> require_workspace_generation(const Desktop& desktop,
                                                              std::uint64_t captured) {
    // Any advance since the capture fails the check, e.g. captured 4 and current 5 gives the moved
    // sentence.
    if (desktop.workspace_generation->load() != captured) {
        return fail(kGenerationMovedSentence);
    }
    return {};
}

std::expected<void, std::string> require_workspace_window(Window& window) {
    if (window.label() != kMainWindowLabel) {
        return fail(kReadersOnlyInWorkspaceSentence);
    }
    auto url = window.url();
    if (!url) {
        return fail(kOpenWorkspaceFirstSentence);
    }
    auto parsed = Url::parse(*url);
    if (!parsed || !is_workspace_url(*parsed)) {
        return fail(kReadersOnlyInWorkspaceSentence);
    }
    return {};
}

// Unlike the workspace check, every failure here gives the same sentence, and the local start page
// is accepted too.
std::expected<void, std::string> require_browser_handoff_page(Window& window) {
    auto url = window.url();
    if (!url) {
        return fail(kNoBrowserHandoffSentence);
    }
    auto parsed = Url::parse(*url);
    if (parsed && window.label() == kMainWindowLabel &&
        (is_workspace_url(*parsed) || is_bootstrap_page(*parsed))) {
        return {};
    }
    return fail(kNoBrowserHandoffSentence);
}

std::expected<void, std::string> cancel_biometric_scan(Desktop& desktop) {
    if (desktop.cancel_biometric) {
        try {
            // The driver's result is returned as is.
            return desktop.cancel_biometric(*desktop.wbf_session);
        } catch (...) {
            // The callers still advance their counters after this, so a fault here must not
            // unwind past them.
            return fail(kReaderUnavailableSentence);
        }
    }
    // Without a driver no session can be open; a poisoned slot still reports itself.
    if (desktop.wbf_session->is_poisoned()) {
        return fail(kReaderUnavailableSentence);
    }
    return {};
}

std::expected<void, std::string> stop_reader_work(Desktop& desktop) {
    // The workspace generation moves before the cancel, so commands fail their next check even
    // while the cancel is still running.
    desktop.workspace_generation->fetch_add(1);
    auto cancelled = cancel_biometric_scan(desktop);
    desktop.cancel_generation->counter.fetch_add(1);
    return cancelled;
}

bool take_load_failure(Desktop& desktop) {
    // Reads and clears in one step, so only one caller sees a given failure.
    return desktop.load_failed->exchange(false);
}

std::uint64_t start_workspace_load(Desktop& desktop, std::int64_t now_unix_millis) {
    // fetch_add returns the old value: from 7 the counter becomes 8 and 8 is returned as the
    // watchdog's ticket.
    const std::uint64_t generation = desktop.load_generation->fetch_add(1) + 1;
    desktop.load_started_at->store(static_cast<std::uint64_t>(now_unix_millis));
    return generation;
}

std::uint64_t finish_workspace_load(Desktop& desktop) {
    // This advance makes any outstanding watchdog ticket stale.
    desktop.load_generation->fetch_add(1);
    return desktop.load_started_at->exchange(0);
}

bool expire_workspace_load(Desktop& desktop, std::uint64_t generation) {
    std::uint64_t expected = generation;
    // With ticket 8 and the counter still 8, it stores 9 and records the failure; if something
    // already moved it to 9, nothing changes.
    if (!desktop.load_generation->compare_exchange_strong(expected, generation + 1)) {
        return false;
    }
    desktop.load_failed->store(true);
    desktop.load_started_at->store(0);
    return true;
}

void handle_main_window_event(Desktop& desktop, WindowEvent event) {
    if (event != WindowEvent::destroyed) {
        return;
    }
    // Both generations advance before the cancel, so commands and the load watchdog are
    // invalidated even when cancelling fails.
    desktop.workspace_generation->fetch_add(1);
    desktop.load_generation->fetch_add(1);
    // The window is gone either way; a refused cancel changes nothing here.
    (void)cancel_biometric_scan(desktop);
    desktop.cancel_generation->counter.fetch_add(1);
}

}  // namespace bv::core
