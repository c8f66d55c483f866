// The download rules. A saved path always lies directly inside the download folder, under a name
// the rules built; the blob rule judges the inner URL as the text wrote it, not as a URL parser
// normalised it.
//
// Input: the page URL, the file URL and the proposed destination, each ended by a line break
// (the destination may hold line breaks of its own: it runs to the end).
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/downloads.hpp"
#include "core/navigation_policy.hpp"
#include "fuzz_support.hpp"
#include "peers/fake_clock.hpp"

namespace {

namespace fs = std::filesystem;
using bv::core::Url;
using bv::fuzz::check;

// An empty folder of this process, removed at exit; nothing is ever saved into it. The folder
// removes itself when the object holding its path is destroyed: a clean-up registered apart would
// run after that path is gone.
struct ScratchFolder {
    fs::path path;
    ScratchFolder() {
        std::string pattern = (fs::temp_directory_path() / "bv-fuzz-downloads-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            bv::fuzz::fail("a scratch download folder can be made");
        path = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
};

const fs::path& downloads_folder() {
    static const ScratchFolder folder;
    return folder.path;
}

std::string_view next_line(std::string_view& rest) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest = bv::fuzz::as_text(data, size);
    const std::string page(next_line(rest));
    const std::string file(next_line(rest));
    const std::string proposed(rest);

    // The blob rule: "blob:" and the inner URL exactly as written after it.
    auto page_url = Url::parse(page);
    auto file_url = Url::parse(file);
    if (page_url && file_url && file_url->scheme() == "blob") {
        auto inner = Url::parse(std::string_view(file).substr(file.find(':') + 1));
        const bool as_written =
            bv::core::is_workspace_url(*page_url) && inner && bv::core::is_workspace_url(*inner);
        check(bv::core::is_allowed_download_source(*page_url, file) == as_written,
              "the blob rule judges the inner URL as written");
    }

    static const bv::test::FakeClock clock;
    bv::core::DownloadEnvironment env;
    env.downloads_folder = [] { return std::optional<fs::path>(downloads_folder()); };
    env.clock = &clock;
    env.new_id = [] { return bv::Uuid{}; };
    bv::core::DownloadRequest request{page, file, proposed};
    if (auto saved = bv::core::decide_download(request, env)) {
        check(saved->parent_path() == downloads_folder(), "a download is saved in the folder");
        const std::string name = saved->filename().string();
        check(!name.empty() && name != "." && name != ".." && !name.starts_with('.') &&
                  name.find('/') == std::string::npos,
              "a download is saved under a plain file name");
    }

    // The name rule alone, on the whole proposal.
    if (auto name = bv::core::download_file_name(proposed, clock.unix_seconds(), bv::Uuid{})) {
        check(!name->starts_with('.') && name->find('/') == std::string::npos &&
                  name->find('\0') == std::string::npos && name->size() <= 200 + 56,
              "a built name is one plain file name");
    }
    return 0;
}
