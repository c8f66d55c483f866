/*
 * Implements the two browser handoff commands. begin_navigation checks the calling page and arms a
 * navigation intent, answering its id. open_external checks the page, then tests the link's length
 * and characters, parses it, and asks the navigation policy for an external target. Only after all
 * of that does it take the intent and pass the computed target to the URL opener. The
 * control-character scan decodes UTF-8 by hand so it can judge whole characters rather than bytes.
 */
#include "commands/handoff_commands.hpp"

#include <cstdint>
#include <utility>

#include "core/navigation_policy.hpp"
#include "core/url.hpp"
#include "records/json_rules.hpp"

namespace bv::commands {
namespace {

std::unexpected<std::string> fail(std::string_view sentence) {
    return std::unexpected(std::string(sentence));
}

// True when every character is outside the control ranges U+0000..U+001F and U+007F..U+009F.
// Judged on whole characters: a continuation byte such as 0x85 inside another character passes;
// text that is not well-formed UTF-8 does not.
bool free_of_control_characters(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::uint32_t code = 0;
        std::size_t length = 0;
        if (lead < 0x80) {
            code = lead;
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            code = lead & 0x1Fu;
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            code = lead & 0x0Fu;
            length = 3;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            code = lead & 0x07u;
            length = 4;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused.
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0u) != 0x80u) {
                return false;
            }
            code = (code << 6) | (next & 0x3Fu);
        }
        // Two-byte overlongs are already excluded by the lead range. For example, E0 80 80 decodes
        // to 0 with length 3 and is refused here.
        const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
        const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
        if (overlong || surrogate || code > 0x10FFFF) {
            return false;
        }
        // C2 85 decodes to U+0085, a C1 control, and is refused. The byte 0x85 as the last byte of
        // E2 80 85 builds U+2005 and passes.
        if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace

CommandResult begin_navigation(Frame& frame) {
    if (auto page = core::require_browser_handoff_page(*frame.window); !page) {
        return std::unexpected(std::move(page.error()));
    }
    const auto id = core::arm_navigation_intent(frame.services.desktop->pending_navigation,
                                                *frame.services.clock);
    // An empty result from arming is answered as the busy sentence.
    if (!id) {
        return fail(kHandoffBusySentence);
    }
    return json_uuid(*id);
}

CommandResult open_external(Frame& frame, std::string_view url, const Uuid& intent) {
    if (auto page = core::require_browser_handoff_page(*frame.window); !page) {
        return std::unexpected(std::move(page.error()));
    }
    // The byte bound comes first, so an oversize link is refused before it is scanned.
    if (url.size() > EXTERNAL_URL_MAX || !free_of_control_characters(url)) {
        return fail(kLinkUnavailableSentence);
    }
    const auto parsed = core::Url::parse(url);
    if (!parsed) {
        return fail(kLinkUnavailableSentence);
    }
    const auto target = core::external_target_for(*parsed);
    if (!target) {
        return fail(kLinkNotExternalSentence);
    }

    // From here the intent is used up, whatever follows.
    const auto accepted = core::take_navigation_intent(frame.services.desktop->pending_navigation,
                                                       intent, *frame.services.clock);
    // An error from the take is answered as busy, and a false result as a request to select the
    // link again. In both cases the intent is already used up.
    if (!accepted) {
        return fail(kHandoffBusySentence);
    }
    if (!*accepted) {
        return fail(kSelectLinkAgainSentence);
    }
    // A missing opener gets the same answer as one that failed to open. The opener receives the
    // policy's target, never url.
    if (!frame.services.url_opener || !frame.services.url_opener->open(target->to_string())) {
        return fail(kBrowserFailedSentence);
    }
    return json_null();
}

std::expected<Runner, std::string> prepare_open_external(const Arguments& args) {
    auto url = args.required("url", &records::read_text_value);
    if (!url) {
        return std::unexpected(std::move(url.error()));
    }
    auto intent = args.required("intent", &records::read_uuid_value);
    if (!intent) {
        return std::unexpected(std::move(intent.error()));
    }
    // url is moved and intent copied into the runner, which holds them until the task runs.
    return Runner([url = std::move(*url), intent = *intent](Frame& frame) {
        return open_external(frame, url, intent);
    });
}

}  // namespace bv::commands
