/*
 * Decides whether a download the web view offers is saved, and under which absolute path.
 * `handle_download_request` reads the page URL from the window and passes the request to
 * `decide_download`. That function checks the source first, then builds a new name with
 * `download_file_name` from the last component of the proposed destination, and finally checks the
 * Downloads folder and the target path. A failure at any step returns none, which cancels the
 * download. The clock and the id generator are read only once the suggested name has passed its
 * first checks.
 */
#include "core/downloads.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>

#include "core/navigation_policy.hpp"
#include "records/text_rules.hpp"
#include "util/utf8.hpp"

namespace bv::core {
namespace {

constexpr std::array<std::string_view, 8> kAllowedExtensions = {"pdf", "csv",  "json", "png",
                                                                "jpg", "jpeg", "webp", "mjs"};

constexpr std::array<std::string_view, 22> kDeviceNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

constexpr std::string_view kRefusedAscii = "<>:\"/\\|?*";

// C0 controls, DEL and C1 controls are refused. The `cp < 0x80` guard keeps a wider code point
// from being narrowed to a char that matches the list; U+013C would narrow to '<'.
bool is_refused_char(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) ||
           (cp < 0x80 && kRefusedAscii.find(static_cast<char>(cp)) != std::string_view::npos);
}

// Only A–Z change, so bytes of multi-byte UTF-8 sequences pass through untouched.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    });
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c);
    });
    return out;
}

std::unexpected<std::string> fail(std::string_view sentence) {
    return std::unexpected(std::string(sentence));
}

bool is_existing_directory(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True only when the file system says for certain that nothing is there, not even a dangling link.
bool nothing_exists_at(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == -1 && errno == ENOENT;
}

}  // namespace

bool is_allowed_download_source(const Url& page_url, std::string_view file_url) {
    if (!is_workspace_url(page_url))
        return false;
    std::optional<Url> file = Url::parse(file_url);
    if (!file)
        return false;
    if (is_workspace_url(*file))
        return true;
    if (file->scheme() == "blob") {
        // The origin of a blob is the text after "blob:" as written. The parsed path has had its
        // dot segments removed, which can turn "https://evil.example/../<host>/x" into a
        // workspace URL.
        std::optional<Url> inner = Url::parse(file_url.substr(file_url.find(':') + 1));
        // `file_url` has the blob scheme here, so it holds a ':', and the inner text starts just
        // after the first one.
        return inner && is_workspace_url(*inner);
    }
    return false;
}

std::string format_download_timestamp(std::int64_t unix_seconds) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    // A time `gmtime_r` cannot convert gives an empty string, as does output that does not fit the
    // buffer, where `strftime` returns 0. For example, 0 gives "19700101T000000Z".
    if (gmtime_r(&t, &tm) == nullptr)
        return {};
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return std::string(buf, n);
}

std::expected<std::string, std::string> download_file_name(std::string_view suggested,
                                                           std::int64_t unix_seconds,
                                                           const Uuid& id) {
    // The byte limit is checked before UTF-8 validity, and both before any code point is examined.
    if (suggested.size() > kMaxDownloadNameBytes || suggested.starts_with('.'))
        return fail(kInvalidDownloadNameSentence);
    if (!is_valid_utf8(suggested))
        return fail(kInvalidDownloadNameSentence);
    bool refused = false;
    for_each_code_point(suggested, [&](char32_t cp) { refused = refused || is_refused_char(cp); });
    if (refused)
        return fail(kInvalidDownloadNameSentence);

    // The last dot splits the name, so "report.tar.PDF" gives extension "pdf" and stem
    // "report.tar".
    std::size_t dot = suggested.rfind('.');
    if (dot == std::string_view::npos)
        return fail(kDownloadTypeUnavailableSentence);
    std::string extension = ascii_lower(suggested.substr(dot + 1));
    std::string_view stem = suggested.substr(0, dot);
    if (std::ranges::find(kAllowedExtensions, extension) == kAllowedExtensions.end() ||
        records::is_blank(stem))
        return fail(kDownloadTypeUnavailableSentence);

    // Only the stem up to its first dot is compared, upper-cased. "con.notes.pdf" is refused as
    // "CON", while "com10.pdf" passes because "COM10" is not in the list.
    std::string device = ascii_upper(stem.substr(0, stem.find('.')));
    if (std::ranges::find(kDeviceNames, device) != kDeviceNames.end())
        return fail(kInvalidDownloadNameSentence);

    std::size_t kept = stem.find_last_not_of(" .");
    // A stem of nothing but spaces and dots leaves nothing to name the file by.
    if (kept == std::string_view::npos)
        return fail(kDownloadTypeUnavailableSentence);
    // Trailing spaces and dots are dropped: stem "report. " becomes "report". "Report.PDF" at time
    // 0 is saved as "Report-19700101T000000Z-<32 hex>.pdf".
    stem = stem.substr(0, kept + 1);

    std::string name(stem);
    name += '-';
    name += format_download_timestamp(unix_seconds);
    name += '-';
    name += id.to_simple();
    name += '.';
    name += extension;
    return name;
}

std::optional<std::filesystem::path> user_downloads_folder() {
    const gchar* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    // An unset or empty XDG download folder both give none, and the download is then cancelled.
    if (dir == nullptr || *dir == '\0')
        return std::nullopt;
    return std::filesystem::path(dir);
}

std::optional<std::filesystem::path> decide_download(const DownloadRequest& request,
                                                     const DownloadEnvironment& env) {
    if (!request.page_url)
        return std::nullopt;
    std::optional<Url> page = Url::parse(*request.page_url);
    if (!page || !is_allowed_download_source(*page, request.file_url))
        return std::nullopt;

    // Only the last component is used. A proposed destination ending in "/" has an empty filename
    // and is cancelled.
    std::string suggested = std::filesystem::path(request.proposed_destination).filename();
    if (suggested.empty() || !is_valid_utf8(suggested))
        return std::nullopt;
    auto name = download_file_name(suggested, env.clock->unix_seconds(), env.new_id());
    if (!name)
        return std::nullopt;

    std::optional<std::filesystem::path> folder = env.downloads_folder();
    if (!folder || !folder->is_absolute() || !is_existing_directory(*folder))
        return std::nullopt;
    std::filesystem::path destination = *folder / *name;
    // The name is checked again on the joined path, and any existing entry at that name cancels
    // the download.
    if (!destination.is_absolute() || !nothing_exists_at(destination))
        return std::nullopt;
    return destination;
}

std::optional<std::filesystem::path> handle_download_request(Window& view,
                                                             std::string_view file_url,
                                                             std::string_view proposed_destination,
                                                             const DownloadEnvironment& env) {
    DownloadRequest request{std::nullopt, std::string(file_url), std::string(proposed_destination)};
    // When the view cannot report its URL, `page_url` stays none and `decide_download` cancels.
    if (auto page = view.url())
        request.page_url = std::move(*page);
    return decide_download(request, env);
}

}  // namespace bv::core
