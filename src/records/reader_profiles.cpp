/*
 * Reads and writes saved reader profiles using the setup readers and member writers from
 * reader_setup.cpp. A profile's "adapter" tag picks the setup record that reads the rest of its
 * object, and on writing the tag comes from the variant's index. The list record wraps the
 * profiles with an optional selection and a label map, and the text entry points report failures
 * as described strings.
 */
#include "records/reader_profiles.hpp"

#include "records/record_internals.hpp"

namespace bv::records {
namespace {

constexpr std::string_view kAdapterKey = "adapter";
// Positions matter here: the switch in read_profile and profile_adapter both treat index i as the
// i-th alternative of ReaderProfile.
constexpr std::string_view kAdapters[] = {kAdapterWbf, kAdapterHikvision, kAdapterSecugen};
constexpr std::string_view kProfilesKeys[] = {"selected", "readers", "labels"};

// Every member is scanned rather than stopping at the first match, so a second "adapter" is
// refused even when both carry the same text.
Decoded<ReaderProfile> read_profile(const Node& node) {
    if (node.type != Node::Type::object)
        return std::unexpected(Failure{{}, "invalid type: expected an object"});
    const Node* tag = nullptr;
    for (const auto& m : node.members) {
        if (m.key != kAdapterKey)
            continue;
        if (tag != nullptr)
            return std::unexpected(Failure{{}, "duplicate field `adapter`"});
        tag = &m.value;
    }
    if (tag == nullptr)
        return std::unexpected(Failure{{}, "missing field `adapter`"});
    if (tag->type != Node::Type::string)
        return std::unexpected(at(kAdapterKey, Failure{{}, "invalid type: expected a string"}));
    // This starts one past the last index, so an unmatched tag falls to the default case. For
    // example, "secugen-fdx" sets variant to 2 and anything else leaves it at 3. The tags are
    // distinct, so at most one matches.
    std::size_t variant = std::size(kAdapters);
    for (std::size_t i = 0; i < std::size(kAdapters); ++i) {
        if (tag->text == kAdapters[i])
            variant = i;
    }
    // The remaining members are read as the variant's setup, with that record's own rules.
    switch (variant) {
        case 0: {
            auto c = detail::read_reader_config(node, kAdapterKey);
            if (!c)
                return std::unexpected(std::move(c.error()));
            return ReaderProfile{std::move(*c)};
        }
        case 1: {
            auto t = detail::read_terminal_setup(node, kAdapterKey);
            if (!t)
                return std::unexpected(std::move(t.error()));
            return ReaderProfile{std::move(*t)};
        }
        case 2: {
            auto s = detail::read_secugen_setup(node, kAdapterKey);
            if (!s)
                return std::unexpected(std::move(s.error()));
            return ReaderProfile{std::move(*s)};
        }
        default:
            // The wording lists the accepted tags and never echoes the tag that was given.
            return std::unexpected(
                at(kAdapterKey, Failure{{},
                                        "unknown variant, expected one of `windows-wbf-private`, "
                                        "`hikvision-isapi`, `secugen-fdx`"}));
    }
}

// Each key must parse as a UUID and each value as text, and the first failure ends the read, so no
// partial map is returned.
Decoded<std::map<Uuid, std::string>> read_labels(const Node& node) {
    if (node.type != Node::Type::object)
        return std::unexpected(Failure{{}, "invalid type: expected an object"});
    std::map<Uuid, std::string> labels;
    for (const auto& m : node.members) {
        auto id = parse_uuid(m.key);
        if (!id)
            return std::unexpected(Failure{{}, "UUID parsing failed in a key: " + id.error()});
        auto text = read_text(m.value);
        if (!text)
            return std::unexpected(std::move(text.error()));
        labels.insert_or_assign(*id, std::move(*text));  // a later key naming the same UUID wins
    }
    return labels;
}

Decoded<ReaderProfiles> read_profiles(const Node& node) {
    // Keys other than selected, readers and labels are ignored, and whether selected names a
    // listed reader is left to the caller.
    Fields f(node, kProfilesKeys, UndeclaredKeys::ignore);
    ReaderProfiles p;
    p.selected = f.optional(0, read_uuid);
    p.readers = f.required(1, [](const Node& n) { return read_list(n, read_profile); });
    // A missing labels member reads as an empty map.
    p.labels = f.defaulted(2, read_labels, std::map<Uuid, std::string>{});
    return f.finish(std::move(p));
}

void write_profile(JsonWriter& w, const ReaderProfile& profile) {
    w.begin_object();
    w.key(kAdapterKey).string(profile_adapter(profile));
    // The final else covers SecugenSetup, the only alternative left of the three.
    std::visit(
        [&w](const auto& setup) {
            using T = std::decay_t<decltype(setup)>;
            if constexpr (std::is_same_v<T, ReaderConfig>)
                detail::write_reader_config_members(w, setup);
            else if constexpr (std::is_same_v<T, TerminalSetup>)
                detail::write_terminal_setup_members(w, setup);
            else
                detail::write_secugen_setup_members(w, setup);
        },
        profile);
    w.end_object();
}

}  // namespace

std::string_view profile_adapter(const ReaderProfile& profile) noexcept {
    return kAdapters[profile.index()];
}

const Uuid& profile_device_id(const ReaderProfile& profile) noexcept {
    // The generic lambda compiles only because every alternative has device_id and branch_id. The
    // returned reference points into the profile and is valid only while the profile lives.
    return std::visit([](const auto& setup) -> const Uuid& { return setup.device_id; }, profile);
}

const Uuid& profile_branch_id(const ReaderProfile& profile) noexcept {
    return std::visit([](const auto& setup) -> const Uuid& { return setup.branch_id; }, profile);
}

std::expected<ReaderProfiles, std::string> read_reader_profiles_text(std::string_view text) {
    return detail::read_from_text(text, read_profiles);
}

std::string write_reader_profiles_text(const ReaderProfiles& profiles) {
    JsonWriter w;
    w.begin_object();
    w.key("selected").optional(profiles.selected, [](JsonWriter& out, const Uuid& id) {
        out.uuid(id);
    });
    w.key("readers").begin_array();
    for (const auto& r : profiles.readers)
        write_profile(w, r);
    w.end_array();
    w.key("labels").begin_object();
    // Labels come out in the map's key order, so equal maps always write identical text.
    for (const auto& [id, label] : profiles.labels)
        w.key(id.to_string()).string(label);
    w.end_object();
    w.end_object();
    return w.take();
}

std::expected<ReaderProfile, std::string> read_reader_profile_text(std::string_view text) {
    // A lone profile goes through the same tag dispatch as an element of readers.
    return detail::read_from_text(text, read_profile);
}

std::string write_reader_profile_text(const ReaderProfile& profile) {
    JsonWriter w;
    write_profile(w, profile);
    return w.take();
}

}  // namespace bv::records
