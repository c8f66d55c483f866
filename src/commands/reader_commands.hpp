// The owner's commands for the USB readers of this computer: pairing a biometric-framework reader
// or a SecuGen reader with a scanner the workspace already knows and saving it as the selected
// reader, selecting a saved reader, and removing one.
//
// Promises:
// - All four run under the reader slot with the workspace generation kept from their start, as
//   the gym owner ("organization:write" and the owner role), and save the reader list only after
//   the session was confirmed unchanged and the generation found unmoved; a failure anywhere
//   leaves the saved list as it was.
// - Pairing checks its setup at its own step (after the session and owner checks), then the
//   branch, the workspace's scanner record and its kind; the SecuGen reader is opened before
//   anything is paired, and the serial it reports is what gets saved. The only thing pairing
//   changes before its re-checks is the reader key (made before the code is looked at, for a
//   scanner waiting to be paired) and the workspace's pairing; both stay when a later step fails.
// - Selection and removal find the saved reader themselves, before the scanner request or the
//   branch check. Selection asks the workspace that the scanner is paired and that this computer
//   holds a valid key for it, and never makes one. Removal is local: the reader key, its
//   fingerprint templates, its queued scans and the workspace's scanner stay as they are.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/dispatch.hpp"
#include "core/session.hpp"
#include "records/reader_profiles.hpp"
#include "records/reader_setup.hpp"
#include "records/session.hpp"
#include "util/uuid.hpp"

namespace bv::commands {

inline constexpr std::string_view kWbfKindSentence =
    "Choose a hardware fingerprint or multi-mode reader for this desktop adapter.";
inline constexpr std::string_view kSecugenKindSentence =
    "Choose a fingerprint-capable reader for this adapter.";
inline constexpr std::string_view kSecugenVerifyInterruptedSentence =
    "SecuGen reader verification was interrupted.";
inline constexpr std::string_view kReaderNameUnavailableSentence =
    "The registered reader name is unavailable.";
inline constexpr std::string_view kPairBeforeSelectingSentence =
    "Pair this reader before selecting it.";

// Opens the SecuGen reader of a setup and answers the serial number it reports (blocking). The
// program's is `readers::read_secugen_serial`.
using SecugenSerialReader =
    std::function<std::expected<std::string, std::string>(const records::SecugenSetup&)>;

// The command bodies, for a frame that holds the reader slot and a kept generation.
CommandResult pair_reader(Frame& frame, const records::ReaderConfig& config,
                          std::string_view pairing_code);
CommandResult pair_secugen(Frame& frame, const records::SecugenSetup& setup,
                           std::string_view pairing_code, const SecugenSerialReader& read_serial);
CommandResult select_reader(Frame& frame, const Uuid& device_id);
CommandResult remove_reader(Frame& frame, const Uuid& device_id);

std::expected<Runner, std::string> prepare_pair_reader(const Arguments& args);
std::expected<Runner, std::string> prepare_pair_secugen(const Arguments& args);
std::expected<Runner, std::string> prepare_select_reader(const Arguments& args);
std::expected<Runner, std::string> prepare_remove_reader(const Arguments& args);

// The first checks of every reader-configuring command: the session for "organization:write",
// then the owner.
std::expected<core::SessionCheck, std::string> owner_session(const Frame& frame);

// The end of every pairing: the reader's registered name from its scanner record ("The
// registered reader name is unavailable." when it is missing or not text), then the profile
// registered under it, selected and saved. Nothing is saved when any step refuses.
std::expected<void, std::string> register_paired_reader(core::Desktop& desktop,
                                                        const records::Session& session,
                                                        const nlohmann::json& scanner_record,
                                                        records::ReaderProfile profile);

}  // namespace bv::commands
