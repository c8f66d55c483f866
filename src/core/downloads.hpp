// Which downloads the main window may save, and where. Only a workspace page may start one, only
// of a file of the workspace origin (or a blob of it), only of eight types (pdf, csv, json, png,
// jpg, jpeg, webp, mjs). The file is saved in the user's Downloads folder under a fresh name: the
// page's stem, the UTC time and a random id, so it never lands on an existing file. Everything
// refused is cancelled without a word to the user or the page.
//
// The rules are pure functions; `decide_download` gathers them into the one answer the shell
// applies in the web view's download callback: cancel, or save to this path. The shell must leave
// the web view's overwrite permission off, so that a file appearing at that path between this
// check and the write makes the download fail rather than replace it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/url.hpp"
#include "core/window.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace bv::core {

inline constexpr std::string_view kInvalidDownloadNameSentence =
    "Choose a valid download filename.";
inline constexpr std::string_view kDownloadTypeUnavailableSentence =
    "This download type is unavailable.";

inline constexpr std::size_t kMaxDownloadNameBytes = 200;

// The page must show the workspace origin; the file URL (text) must be of the workspace origin
// itself, or a "blob:" URL whose text after "blob:", exactly as written, is.
bool is_allowed_download_source(const Url& page_url, std::string_view file_url);

// "%Y%m%dT%H%M%SZ" in UTC, e.g. "20261212T224800Z".
std::string format_download_timestamp(std::int64_t unix_seconds);

// The saved name for a suggested one: "<stem>-<timestamp>-<id in 32 hex digits>.<extension>", the
// extension lower-cased and the stem without trailing spaces and dots. The suggestion must be
// valid UTF-8 of at most 200 bytes, must not begin with ".", must hold no control character and
// none of < > : " / \ | ? *, must not name a device ("CON", "COM1"...) before its first dot, and
// must end in an allowed extension after a stem with something other than white space, dots
// included. Fails with one of the two sentences above.
std::expected<std::string, std::string> download_file_name(std::string_view suggested,
                                                           std::int64_t unix_seconds,
                                                           const Uuid& id);

// The user's Downloads folder (the XDG download folder); none when the user has none.
std::optional<std::filesystem::path> user_downloads_folder();

// What a download decision reads besides its request. Tests replace each part.
struct DownloadEnvironment {
    std::function<std::optional<std::filesystem::path>()> downloads_folder = user_downloads_folder;
    const Clock* clock = &system_clock();
    std::function<Uuid()> new_id = uuid_v4;
};

struct DownloadRequest {
    // The URL of the page that starts the download; none when the web view could not say.
    std::optional<std::string> page_url;
    // The URL of the file.
    std::string file_url;
    // The destination the web view proposes (a path or a bare suggested name); only its last
    // component is used.
    std::string proposed_destination;
};

// The absolute path to save to, or none: cancel the download. A path is given only when the
// Downloads folder is an existing folder and nothing at all exists under the new name.
std::optional<std::filesystem::path> decide_download(const DownloadRequest& request,
                                                     const DownloadEnvironment& env = {});

// The web view's download callback, on the UI thread: reads the URL of the page that starts the
// download from `view`, then decides as above. None: cancel.
std::optional<std::filesystem::path> handle_download_request(Window& view,
                                                             std::string_view file_url,
                                                             std::string_view proposed_destination,
                                                             const DownloadEnvironment& env = {});

}  // namespace bv::core
