// URL parsing and the navigation policy. Every parsed URL re-serialises without failing; a URL
// the policy accepts (the workspace, the start page, an allowed link, or one with an outside
// target) keeps its verdicts and its host when its text is parsed again, and so does the target
// the operating system would get.
//
// Input: the URL text.
#include <cstdint>
#include <optional>
#include <string>

#include "core/navigation_policy.hpp"
#include "core/url.hpp"
#include "fuzz_support.hpp"

namespace {

using bv::core::Url;
using bv::fuzz::check;

struct Verdicts {
    bool workspace;
    bool bootstrap;
    bool allowed_external;
    std::optional<std::string> target;
    std::optional<std::string> target_host;

    bool accepted() const { return workspace || bootstrap || allowed_external || target; }
    friend bool operator==(const Verdicts&, const Verdicts&) = default;
};

Verdicts judge(const Url& url) {
    Verdicts v{bv::core::is_workspace_url(url), bv::core::is_bootstrap_page(url),
               bv::core::is_allowed_external_url(url), std::nullopt, std::nullopt};
    if (auto target = bv::core::external_target_for(url)) {
        v.target = target->to_string();
        v.target_host = target->host();
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto url = Url::parse(bv::fuzz::as_text(data, size));
    if (!url)
        return 0;
    const std::string text = url->to_string();
    const Verdicts first = judge(*url);
    if (!first.accepted())
        return 0;

    auto again = Url::parse(text);
    check(again.has_value(), "an accepted URL parses again from its text");
    check(again->host() == url->host(), "an accepted URL keeps its host");
    check(judge(*again) == first, "an accepted URL keeps its verdicts");

    if (first.target) {
        // The target is what the operating system gets, as text.
        auto target = Url::parse(*first.target);
        check(target.has_value(), "a target parses again from its text");
        check(target->host() == first.target_host, "a target keeps its host");
        check(bv::core::is_allowed_external_url(*target), "a target is an allowed link");
    }
    return 0;
}
