// The shell room (src/platform/shell): the GTK shell below (gtk_shell*) and what it shares with
// the web process extension of src/webprocess (web_process_*: the folder WebKit loads the module
// from, the messages between them). The room may include core/ (the window port, the main thread)
// and the program's own files (platform/program_files.hpp); no other room of the platform. Its
// files and the extension are the only code of src/ that includes GTK or WebKit headers.
//
// The desktop shell: GTK windows holding WebKit web views, the local asset scheme that serves the
// embedded start page, the page bridge and the window's navigation, new-window, download and
// closing callbacks. This is the only module that knows GTK and WebKit; everything it reports
// goes out through plain callbacks and values.
//
// Promises:
// - Every GTK and WebKit call happens on the thread that started the shell. Other threads reach
//   it only by `post`, and bridge replies may be given from any thread.
// - The asset scheme serves only its one host; anything else is "404". An HTML file is served
//   with the content security policy the configuration gives for it.
// - Page calls travel through a message handler that exists only in a private script world. A
//   relay script there, in the top frame only, forwards each call with the frame's own URL, which
//   page scripts cannot change. Each call reaches the invoke handler once and is answered once.
// - Navigation rules apply to main-frame loads only, before their requests are sent: the web
//   process extension (src/webprocess) applies them to every request of the main frame and
//   reports each refusal, which reaches the `navigation` handler so that a hand-off runs from it;
//   a refused load shows no error page and leaves the shown page in place. A main-frame load that
//   sends no request (about:blank, blob:) is judged when it commits and undone when refused. A
//   new-window request never creates a window.
// - A download is judged by the name the server gave (its Content-Disposition, else the last
//   segment of the URL), not by the web view's cleaned suggestion.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/main_thread.hpp"
#include "core/window.hpp"

namespace bv::platform {

// One page call as the bridge delivers it.
struct BridgeCall {
    std::string name;
    // The JSON text of the page's argument object ("{}" when the page passed none).
    std::string args_json;
    std::string window_label;
    // The URL of the document that made the call, as its own frame reports it.
    std::string sender_url;
};

// Answers one call: the command's value as JSON text, or its one user sentence. Callable from any
// thread; only the first answer counts. Dropping every copy without answering rejects the call.
using BridgeReply = std::function<void(std::expected<std::string, std::string> answer)>;

// Receives every page call of every window, on the main thread. It must answer through `reply`,
// now or later.
using InvokeHandler = std::function<void(BridgeCall call, BridgeReply reply)>;

// A file the asset scheme serves.
struct ServedFile {
    std::span<const std::uint8_t> bytes;
    std::string mime;
    // Sent as the "Content-Security-Policy" header when present.
    std::optional<std::string> content_security_policy;
};

struct DownloadRequest {
    // The URL of the window's document that started the download.
    std::string page_url;
    // The URL of the file.
    std::string file_url;
    // The file name as the server gave it: the Content-Disposition "filename" (read by libsoup,
    // which keeps only its last path component), else the decoded last segment of the URL; for
    // a blob or data URL, the name the web view proposes.
    std::string suggested_name;
};

// The window's callbacks, all run on the main thread. Unset ones take the safe answer: no load,
// no download.
struct WindowHandlers {
    // A main-frame load of `url`: true lets the window load it. Also called for a load the web
    // process already refused (its answer is then ignored) and for each main-frame commit.
    std::function<bool(const std::string& url)> navigation;
    // A page asked for a new window showing `url`; none is ever created.
    std::function<void(const std::string& url)> new_window;
    // A download is about to be saved: the absolute path to save it under, or none to cancel.
    std::function<std::optional<std::filesystem::path>(const DownloadRequest& request)> download;
    // The window was destroyed.
    std::function<void()> destroyed;
    // A main-frame document was committed and is now shown (optional; the test variant watches
    // what the window shows through it).
    std::function<void(const std::string& url)> committed;
};

struct WindowOptions {
    std::string label;
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool visible = false;
    std::string first_url;
    // The web view's data and cache folder (created when missing); cookies are kept there in an
    // SQLite file. Every window of the shell shares the first window's folder.
    std::filesystem::path data_folder;
    // Scripts run at the start of every top-frame document, after the page bridge, in order.
    std::vector<std::string> init_scripts;
    WindowHandlers handlers;
};

struct IconImage {
    int size = 0;
    std::span<const std::uint8_t> png;
};

struct ShellConfig {
    // The local asset scheme and the one host it serves.
    std::string asset_scheme;
    std::string asset_host;
    // The file at a path ("/index.html"), none for a path that is not served.
    std::function<std::optional<ServedFile>(std::string_view path)> serve;
    // The page-visible bridge and the relay that runs in the private script world.
    std::string bridge_page_script;
    std::string bridge_relay_script;
    InvokeHandler invoke;
    std::vector<IconImage> icons;
    // The one folder WebKit loads web process extensions from: the program's navigation
    // extension, which judges main-frame loads before their requests leave. Required.
    std::filesystem::path web_process_folder;
    // Handed to the extension when a web process starts (empty for the shipped program).
    std::string web_process_data;
};

// The name of the message handler the relay posts to, and of the private world it lives in.
inline constexpr std::string_view kBridgeHandlerName = "brelvantaBridge";
inline constexpr std::string_view kBridgeWorldName = "brelvanta-bridge";

class GtkShell;

// A window of the shell, seen from any thread. Calls from other threads post to the main thread
// and wait at most the main-thread bound; a window that is gone answers `closed`.
class ShellWindow : public core::Window {
  public:
    ShellWindow(GtkShell& shell, std::string label);

    std::string label() const override;
    std::expected<std::string, core::WindowError> url() override;
    std::expected<std::vector<core::Cookie>, core::WindowError> cookies(
        std::string_view url) override;
    std::expected<void, core::WindowError> evaluate_script(std::string_view script) override;
    std::expected<void, core::WindowError> navigate(std::string_view url) override;
    std::expected<void, core::WindowError> show() override;
    std::expected<void, core::WindowError> unminimize() override;
    std::expected<void, core::WindowError> focus() override;

    // True until the window is destroyed (main thread).
    bool is_open() const;

  private:
    GtkShell& shell_;
    std::string label_;
};

class GtkShell : public core::MainThread {
  public:
    // Opens the display. Call once, on the thread that will run the loop; an error when there is
    // no display.
    static std::expected<std::unique_ptr<GtkShell>, std::string> start(ShellConfig config);
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // Creates a window and starts loading its first page (main thread). The first window also
    // makes the web context: its data folder, the asset scheme and the download callback.
    std::expected<std::shared_ptr<ShellWindow>, std::string> create_window(WindowOptions options);
    // The open window with this label, if any (main thread).
    std::shared_ptr<ShellWindow> find_window(std::string_view label);

    // Runs the event loop until the last window is destroyed or `quit` is called.
    void run();
    void quit();

    bool post(std::function<void()> task) override;
    bool is_current() const override;

    struct Impl;

  private:
    explicit GtkShell(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    friend class ShellWindow;
};

// Names the program to the desktop before any window or box exists: the X11 window class (its
// instance and class parts) and the Wayland application id both become `id`, so that the desktop
// matches every window of the program to the desktop entry of that name. Call once, first.
void set_application_id(const std::string& id);

// The modal error box shown when the program cannot start: no owner window, the error icon and
// one OK button. Returns when the user closes it. Without a display the text goes to stderr.
void show_error_box(const std::string& caption, const std::string& text);

}  // namespace bv::platform
