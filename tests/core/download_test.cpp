/*
 * Tests how a suggested download becomes a saved file. download_file_name turns a suggested name
 * into a stem, a generated suffix and a lower-cased extension, or into a refusal sentence.
 * is_allowed_download_source checks that the page and the file share the workspace origin.
 * decide_download combines both checks with the clock, the id source and the Downloads folder
 * lookup held in DownloadEnvironment, and handle_download_request first reads the page URL from a
 * window. Each decide case builds its own temporary folder, so files left by one case never reach
 * the next.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/downloads.hpp"
#include "core/navigation_policy.hpp"
#include "fake_clock.hpp"
#include "fake_window.hpp"
#include "identity.hpp"

namespace bv::core {
namespace {

namespace fs = std::filesystem;

// 2026-12-12T22:48:00Z.
constexpr std::int64_t kTime = 1'797'115'680;
// Every decision in this file uses this id and kTime, so the saved names can be predicted exactly.
const Uuid kId = *parse_uuid("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff");
// The suffix is a dash, kTime formatted as in the Timestamp test, another dash, then the 32 hex
// digits of kId with its hyphens removed.
const std::string kSuffix = "-20261212T224800Z-0f1e2d3c4b5a49788695a4b3c2d1e0ff";

const std::string kWorkspace = "https://" + std::string(identity::kWorkspaceHost);

TEST(DownloadFileName, NameRules) {
    const std::string invalid(kInvalidDownloadNameSentence);
    const std::string unavailable(kDownloadTypeUnavailableSentence);
    struct Case {
        std::string suggested;
        // The saved name without the generated middle ("<stem>|.<ext>"), or the sentence.
        std::string expected;
    };
    // Only the last dot splits off the extension, and the extension is lower-cased. Reserved
    // device names such as con or Com1 are refused in any case, even when more dots follow, while
    // CONSOLE passes. 196 a's plus the 50-character suffix and ".pdf" make 250 characters and are
    // accepted, while 197 a's are refused.
    const Case cases[] = {
        {"Report 2026.PDF", "Report 2026|.pdf"},
        {"report.tar.pdf", "report.tar|.pdf"},
        {"photo.JPEG", "photo|.jpeg"},
        {"chart.webp", "chart|.webp"},
        {"module.mjs", "module|.mjs"},
        {"résumé.json", "résumé|.json"},
        {"CONSOLE.pdf", "CONSOLE|.pdf"},
        {"con.pdf", invalid},
        {"Com1.backup.csv", invalid},
        {"LPT9.png", invalid},
        {"aux.PDF", invalid},
        {".env.pdf", invalid},
        {"file", unavailable},
        {"file.", unavailable},
        {"archive.zip", unavailable},
        {std::string(196, 'a') + ".pdf", std::string(196, 'a') + "|.pdf"},
        {std::string(197, 'a') + ".pdf", invalid},
        // Blank stems, also once the trailing spaces and dots are gone.
        {"   .pdf", unavailable},
        {"\u3000.pdf", unavailable},
        {" ..pdf", unavailable},
        {" . .csv", unavailable},
        {"a. .pdf", "a|.pdf"},
        {"notes . .csv", "notes|.csv"},
        // Only spaces and dots are trimmed; other white space stays.
        {"x\u00a0.pdf", "x\u00a0|.pdf"},
        // Refused characters.
        {"a:b.pdf", invalid},
        {"a/b.pdf", invalid},
        {"a\\b.pdf", invalid},
        {"a|b.pdf", invalid},
        {"a?b.pdf", invalid},
        {"a*b.pdf", invalid},
        {"a<b>.pdf", invalid},
        {"a\"b.pdf", invalid},
        {"a\tb.pdf", invalid},
        {"a\x7f.pdf", invalid},
        {"a\u0085.pdf", invalid},
        {"a\u009f.pdf", invalid},
        {"\xff\xfe.pdf", invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suggested);
        auto got = download_file_name(c.suggested, kTime, kId);
        // The '|' in an expected value marks where kSuffix goes; a value without one is the
        // refusal sentence itself. For example, "Report 2026|.pdf" expects "Report 2026" + kSuffix
        // + ".pdf".
        std::size_t bar = c.expected.find('|');
        if (bar == std::string::npos) {
            // The streamed text is only built when the assertion fails, which is exactly when got
            // holds a name to show.
            ASSERT_FALSE(got.has_value()) << *got;
            EXPECT_EQ(got.error(), c.expected);
        } else {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, c.expected.substr(0, bar) + kSuffix + c.expected.substr(bar + 1));
        }
    }
}

TEST(DownloadFileName, Timestamp) {
    // Zero maps to the Unix epoch; the third value pins zero padding and the last second of a day
    // in a leap year.
    EXPECT_EQ(format_download_timestamp(kTime), "20261212T224800Z");
    EXPECT_EQ(format_download_timestamp(0), "19700101T000000Z");
    EXPECT_EQ(format_download_timestamp(951'868'799), "20000229T235959Z");
}

TEST(DownloadSource, WorkspacePagesAndTheirFiles) {
    const std::string start_page = std::string(kAssetScheme) + "://localhost/index.html";
    struct Case {
        std::string page;
        std::string file;
        bool allowed;
    };
    // A blob URL counts as the workspace's only when its inner origin matches in scheme, host and
    // port. A foreign host, a non-default port, a null origin, a data: URL and plain http are all
    // refused, and the start page may not download even workspace files.
    const Case cases[] = {
        {kWorkspace + "/reports", kWorkspace + "/api/export.csv", true},
        {kWorkspace + "/reports", "blob:" + kWorkspace + "/5d0c6b1e-4f6a-4b8e-9f0e-2a1b3c4d5e6f",
         true},
        {kWorkspace + "/reports", "blob:https://other.example/5d0c6b1e", false},
        {kWorkspace + "/reports", "blob:" + kWorkspace + ":8443/5d0c6b1e", false},
        {kWorkspace + "/reports", "blob:null/5d0c6b1e", false},
        // The blob's origin is read from the text as written, before any dot segment is
        // removed.
        {kWorkspace + "/reports",
         "blob:https://evil.example/../" + std::string(identity::kWorkspaceHost) + "/5d0c6b1e",
         false},
        {kWorkspace + "/reports",
         "blob:https://evil.example/./../../" + std::string(identity::kWorkspaceHost) + "/x",
         false},
        {kWorkspace + "/reports", "blob:" + kWorkspace + "/a/../5d0c6b1e", true},
        {kWorkspace + "/reports", "https://cdn.example.org/report.pdf", false},
        {kWorkspace + "/reports", "data:application/pdf;base64,JVBERi0=", false},
        {kWorkspace + "/reports", "http://" + std::string(identity::kWorkspaceHost) + "/x.pdf",
         false},
        {start_page, kWorkspace + "/api/export.csv", false},
        {"https://other.example/page", kWorkspace + "/api/export.csv", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page + " " + c.file);
        auto page = Url::parse(c.page);
        // Both texts must parse, so any refusal below comes from the origin rule and not from a
        // malformed URL.
        ASSERT_TRUE(page && Url::parse(c.file));
        EXPECT_EQ(is_allowed_download_source(*page, c.file), c.allowed);
    }
}

class TempFolder {
  public:
    TempFolder() {
        // mkdtemp replaces the XXXXXX in place, so the pattern is passed as mutable data and is
        // then read back as the folder's path.
        std::string pattern = (fs::temp_directory_path() / "bv-downloads-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

TEST(DecideDownload, SavesOnlyUnderAFreshNameInDownloads) {
    // Folder chooses what the downloads_folder lookup returns: the real folder, nothing, a path
    // that does not exist, or a relative path. AtName plants either a regular file or a link to a
    // missing target at the name the download would get.
    enum class Folder { present, none, missing, relative };
    enum class AtName { nothing, file, dangling_link };
    struct Case {
        const char* name;
        std::optional<std::string> page;
        std::string file;
        std::string proposed;
        Folder folder;
        AtName at_name;
        // The saved file name, or none for a cancelled download.
        std::optional<std::string> saved;
    };
    const std::string page = kWorkspace + "/members";
    const std::string file = kWorkspace + "/api/members.csv";
    // Only the first two cases save. The directory part of the proposed path is dropped and only
    // its last component is kept. The other cases cancel because the page is unreadable, the file
    // is foreign, the extension is refused, there is no file name, the name is not UTF-8, the
    // folder is absent, missing or relative, or the name is already taken.
    const Case cases[] = {
        {"allowed", page, file, "/home/u/Downloads/Report 2026.PDF", Folder::present,
         AtName::nothing, "Report 2026" + kSuffix + ".pdf"},
        {"bare suggested name", page, file, "members.csv", Folder::present, AtName::nothing,
         "members" + kSuffix + ".csv"},
        {"page URL unreadable", std::nullopt, file, "members.csv", Folder::present, AtName::nothing,
         std::nullopt},
        {"foreign file", page, "https://cdn.example.org/members.csv", "members.csv",
         Folder::present, AtName::nothing, std::nullopt},
        {"refused name", page, file, "members.exe", Folder::present, AtName::nothing, std::nullopt},
        {"no file name in the path", page, file, "/home/u/Downloads/", Folder::present,
         AtName::nothing, std::nullopt},
        {"name not UTF-8", page, file, "m\xc3.csv", Folder::present, AtName::nothing, std::nullopt},
        {"no Downloads folder", page, file, "members.csv", Folder::none, AtName::nothing,
         std::nullopt},
        {"Downloads folder missing", page, file, "members.csv", Folder::missing, AtName::nothing,
         std::nullopt},
        {"relative Downloads folder", page, file, "members.csv", Folder::relative, AtName::nothing,
         std::nullopt},
        {"a file already has the name", page, file, "members.csv", Folder::present, AtName::file,
         std::nullopt},
        {"a dangling link has the name", page, file, "members.csv", Folder::present,
         AtName::dangling_link, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        const fs::path downloads = temp.path() / "Downloads";
        fs::create_directory(downloads);
        // This is the exact name members.csv would be saved under, so whatever is planted here
        // collides with the download.
        const fs::path taken = downloads / ("members" + kSuffix + ".csv");
        if (c.at_name == AtName::file)
            std::ofstream(taken) << "earlier download";
        if (c.at_name == AtName::dangling_link)
            fs::create_symlink(temp.path() / "nowhere", taken);

        // FakeClock is given milliseconds, and kTime * 1000 is the same second that kSuffix
        // encodes.
        test::FakeClock clock(kTime * 1000);
        DownloadEnvironment env;
        env.clock = &clock;
        env.new_id = [] { return kId; };
        env.downloads_folder = [&]() -> std::optional<fs::path> {
            switch (c.folder) {
                case Folder::present:
                    return downloads;
                case Folder::none:
                    return std::nullopt;
                case Folder::missing:
                    return temp.path() / "gone";
                case Folder::relative:
                    return fs::path("Downloads");
            }
            // Never reached with the four enumerators, but it keeps every path through the lambda
            // returning a value.
            return std::nullopt;
        };

        // The page is optional, and nullopt is how an unreadable page URL is passed in.
        auto got = decide_download({c.page, c.file, c.proposed}, env);
        if (c.saved) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, downloads / *c.saved);
        } else {
            EXPECT_FALSE(got.has_value()) << *got;
        }
        // After the refused download the earlier file must still hold its text, which shows it was
        // neither overwritten nor truncated.
        if (c.at_name == AtName::file) {
            std::ifstream in(taken);
            std::string kept;
            std::getline(in, kept);
            EXPECT_EQ(kept, "earlier download");
        }
    }
}

TEST(DecideDownload, ReadsThePageFromTheWebView) {
    TempFolder temp;
    test::FakeClock clock(kTime * 1000);
    DownloadEnvironment env;
    env.clock = &clock;
    env.new_id = [] { return kId; };
    // Files are saved straight into the temporary folder, so the expected path is that folder plus
    // the generated name.
    env.downloads_folder = [&]() -> std::optional<fs::path> { return temp.path(); };
    const std::string file = "blob:" + kWorkspace + "/5d0c6b1e-4f6a-4b8e-9f0e-2a1b3c4d5e6f";

    test::FakeWindow workspace("main", kWorkspace + "/reports");
    // A blob download from a workspace window is saved with its extension lower-cased, so
    // chart.PNG becomes "chart" + kSuffix + ".png".
    EXPECT_EQ(handle_download_request(workspace, file, "chart.PNG", env),
              temp.path() / ("chart" + kSuffix + ".png"));

    test::FakeWindow start_page("main", std::string(kAssetScheme) + "://localhost/index.html");
    EXPECT_EQ(handle_download_request(start_page, file, "chart.png", env), std::nullopt);

    test::FakeWindow unreadable("main", kWorkspace + "/reports");
    // A closed window yields an error instead of a URL, and the request is then cancelled rather
    // than decided without a page.
    unreadable.set_url(std::unexpected(WindowError::closed));
    EXPECT_EQ(handle_download_request(unreadable, file, "chart.png", env), std::nullopt);
}

// The real lookup reads the XDG user-dirs file. GLib reads the download-folder setting once per
// process and keeps it, so the lookup runs in a fresh process of its own (a death-test child that
// starts this program anew), whichever test came first and however often it repeats.
TEST(UserDownloadsFolder, ReadsTheXdgDownloadEntry) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The inner scope lets TempFolder delete the fake home before std::_Exit, which skips
    // destructors. The exit code, not a gtest assertion, carries the result back to the parent,
    // and the empty pattern accepts any stderr text.
    EXPECT_EXIT(
        {
            bool found = false;
            {
                TempFolder home;
                fs::create_directories(home.path() / "config");
                std::ofstream(home.path() / "config" / "user-dirs.dirs")
                    << "# written by the test\n"
                    << "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                    << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched files\"\n";
                setenv("HOME", home.path().c_str(), 1);
                setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
                const std::optional<fs::path> folder = user_downloads_folder();
                found = folder == home.path() / "Fetched files";
                if (!found)
                    std::fprintf(stderr, "the lookup gave %s\n",
                                 folder ? folder->c_str() : "no folder");
            }
            std::_Exit(found ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace bv::core
