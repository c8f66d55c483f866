// Saved attendance readers of one workspace: `ReaderProfile`, a choice among the three setup
// records told apart by the JSON member "adapter", and `ReaderProfiles`, the saved list with the
// selected reader and display labels. Only read from and written to JSON text (the protected
// saved-readers record); the list rules (limits, selection, duplicates) belong to the caller.
//
// A profile object may carry its "adapter" tag anywhere; it is written first, followed by the
// setup's members in declaration order. Undeclared keys follow the setup record. Labels are keyed
// by UUID (read in any UUID form; when two keys name one UUID, the later one wins) and written in
// ascending order of the UUID's 16 bytes.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/reader_setup.hpp"
#include "util/uuid.hpp"

namespace bv::records {

inline constexpr std::string_view kAdapterWbf = "windows-wbf-private";
inline constexpr std::string_view kAdapterHikvision = "hikvision-isapi";
inline constexpr std::string_view kAdapterSecugen = "secugen-fdx";

// The alternatives stand for the variants Wbf, Hikvision and SecuGen, in that order.
using ReaderProfile = std::variant<ReaderConfig, TerminalSetup, SecugenSetup>;

std::string_view profile_adapter(const ReaderProfile& profile) noexcept;
const Uuid& profile_device_id(const ReaderProfile& profile) noexcept;
const Uuid& profile_branch_id(const ReaderProfile& profile) noexcept;

struct ReaderProfiles {
    std::optional<Uuid> selected;
    std::vector<ReaderProfile> readers;
    std::map<Uuid, std::string> labels;

    friend bool operator==(const ReaderProfiles&, const ReaderProfiles&) = default;
};

std::expected<ReaderProfiles, std::string> read_reader_profiles_text(std::string_view text);
std::string write_reader_profiles_text(const ReaderProfiles& profiles);

// One profile on its own (as an element of "readers").
std::expected<ReaderProfile, std::string> read_reader_profile_text(std::string_view text);
std::string write_reader_profile_text(const ReaderProfile& profile);

}  // namespace bv::records
