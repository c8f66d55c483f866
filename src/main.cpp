// Start-up of the desktop program: one instance per user, the application context built on a
// thread of its own, then the shell with its one window "main" on the local start page. Every
// failure to start ends in the one error box and exit code 1; a launch that finds the program
// already running hands over and ends with 0.
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands/dispatch.hpp"
#include "context/context.hpp"
#include "core/downloads.hpp"
#include "core/known_folders.hpp"
#include "core/navigation_handlers.hpp"
#include "core/navigation_policy.hpp"
#include "core/runtime.hpp"
#include "core/shell_assets.hpp"
#include "core/storage.hpp"
#include "core/task_runtime.hpp"
#include "core/url.hpp"
#include "core/workspace_client.hpp"
#include "identity.hpp"
#include "platform/credential_store_secret.hpp"
#include "platform/device_inventory_udev.hpp"
#include "platform/shell/gtk_shell.hpp"
#include "platform/shell/web_process_folder.hpp"
#include "platform/shell/web_process_protocol.hpp"
#include "platform/single_instance.hpp"
#include "platform/url_opener.hpp"
#include "platform/winbio/winbio_fprint.hpp"
#include "readers/wbf.hpp"

#ifdef BV_TEST_HOOKS
#include "shell/program_hooks.hpp"
#include "shell/program_scenario.hpp"
#endif

namespace {

using namespace bv;

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

const std::string kStartFailureText =
    std::string(identity::kProductName) +
    " could not start. Check that Microsoft Edge WebView2 is installed and that your application "
    "data folder is writable. If the problem continues, contact Brelvanta support at https://" +
    std::string(identity::kPublicSiteHost) + "/contact/.";

#ifdef BV_TEST_HOOKS
test::ProgramHooks hooks;
test::ProgramScenario scenario;
#endif

// A failed start ends here. Once this launch is the first instance, it first takes back its
// single-instance socket: the box may stay up for long, and a launch meanwhile must start afresh
// rather than wait on a program that never answers. The socket folder and the lock file in it stay,
// as after every end: every launch shares them.
[[noreturn]] void fail_start(platform::InstanceListener* listener = nullptr) {
    if (listener != nullptr) {
        listener->stop();
    }
#ifdef BV_TEST_HOOKS
    if (hooks.box_record) {
        test::record_box(*hooks.box_record, std::string(identity::kProductName), kStartFailureText);
        std::exit(1);
    }
#endif
    platform::show_error_box(std::string(identity::kProductName), kStartFailureText);
    std::exit(1);
}

// The workspace origin the injected scripts and the window's rules name.
std::string workspace_origin() {
#ifdef BV_TEST_HOOKS
    if (hooks.workspace_origin) {
        return *hooks.workspace_origin;
    }
#endif
    return context::workspace_origin();
}

std::string start_page_url() {
#ifdef BV_TEST_HOOKS
    if (hooks.start_url) {
        return *hooks.start_url;
    }
#endif
    return std::string(core::kAssetScheme) + "://" + std::string(core::kAssetHost) + "/index.html";
}

// ---------------------------------------------------------------------------------------------
// The application context, built on a thread with an 8 MiB stack.

struct ContextJob {
    context::AssetProvider assets;
    std::optional<context::AppContext> built;
    std::optional<std::string> failure;
};

void* build_app_context(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->built = context::generate_app_context(std::move(job->assets));
    } catch (const std::exception& e) {
        job->failure = e.what();
    } catch (...) {
        job->failure = "unknown failure";
    }
    return nullptr;
}

// A failure ends the process with 101, after the first instance's socket is taken back.
context::AppContext build_context_on_thread(context::AssetProvider assets,
                                            platform::InstanceListener& listener) {
    ContextJob job{std::move(assets), std::nullopt, std::nullopt};
    pthread_attr_t attributes;
    pthread_t thread;
    const bool created = pthread_attr_init(&attributes) == 0 &&
                         pthread_attr_setstacksize(&attributes, kContextStack) == 0 &&
                         pthread_create(&thread, &attributes, build_app_context, &job) == 0;
    if (!created) {
        listener.stop();
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::exit(101);
    }
    pthread_attr_destroy(&attributes);
    pthread_join(thread, nullptr);
    if (!job.built) {
        listener.stop();
        std::fprintf(stderr, "building the generated application context panicked: %s\n",
                     job.failure.value_or("no context").c_str());
        std::exit(101);
    }
    return std::move(*job.built);
}

context::AssetProvider embedded_assets() {
    return context::AssetProvider{
        .find = [](std::string_view path) -> std::optional<context::ServedAsset> {
            auto asset = core::find_asset(path);
            if (!asset) {
                return std::nullopt;
            }
            return context::ServedAsset{asset->bytes, asset->mime};
        },
        .script_hash = [](std::string_view path) { return core::page_script_hash(path); },
    };
}

struct Program {
    std::unique_ptr<platform::GtkShell> shell;
    std::shared_ptr<core::Desktop> desktop;
    context::AppContext context;
    // What the window handlers and the hand-off reach: the state, the UI thread, the window and
    // the system URL opener.
    core::AppHandle app;
    // Command tasks and the load watchdog; joined before the rest of the program goes.
    std::unique_ptr<core::TaskRuntime> runtime;
    // Ends the hand-overs of later launches; run as soon as the window is gone.
    std::function<void()> stop_serving;
};

// How long the program waits, once its window is gone, for running commands to end. They have
// already seen the generations move and every save is crash-safe, so a command still waiting on
// the workspace or a reader is not waited for beyond this.
constexpr std::chrono::milliseconds kExitGrace{2000};

// ---------------------------------------------------------------------------------------------
// Page calls.

// Every page call ends here, on the main thread: admission by the compiled access list, then the
// command's own task.
void dispatch_page_call(Program& program, platform::BridgeCall call, platform::BridgeReply reply) {
    auto window = program.shell ? program.shell->find_window(call.window_label) : nullptr;
    if (!window || !program.desktop || !program.runtime) {
        reply(std::unexpected("Command " + call.name + " not allowed by ACL"));
        return;
    }
    commands::CommandServices services;
    services.desktop = program.desktop;
    services.runtime = program.runtime.get();
    services.url_opener = program.app.opener;
    services.clock = program.app.clock;
#ifdef BV_TEST_HOOKS
    services.terminal_options.test_loopback_port = scenario.terminal_loopback_port;
    if (scenario.detection_inventory) {
        services.detection_inventory = scenario.detection_inventory;
    }
#endif
    commands::answer_page_call(services, call.name, call.args_json, call.window_label,
                               call.sender_url, std::move(window), std::move(reply));
}

platform::InvokeHandler invoke_handler(Program& program) {
#ifdef BV_TEST_HOOKS
    if (hooks.bridge_log) {
        return [&program, log = *hooks.bridge_log](platform::BridgeCall call,
                                                   platform::BridgeReply reply) {
            auto logged = [log, call, reply](std::expected<std::string, std::string> answer) {
                test::log_bridge_call(log, call, answer);
                reply(std::move(answer));
            };
            dispatch_page_call(program, std::move(call), std::move(logged));
        };
    }
#endif
    return [&program](platform::BridgeCall call, platform::BridgeReply reply) {
        dispatch_page_call(program, std::move(call), std::move(reply));
    };
}

// ---------------------------------------------------------------------------------------------
// The window "main" and its handlers.

// The handlers of the window's web view. The navigation rules: the window shows only workspace
// pages and the start page; links that leave it need the page's navigation intent, which the
// browser hand-off takes.
platform::WindowHandlers main_window_handlers(Program& program) {
    platform::WindowHandlers handlers;
    handlers.navigation = [&program](const std::string& text) {
#ifdef BV_TEST_HOOKS
        if (hooks.workspace_origin && test::is_under_origin(text, *hooks.workspace_origin)) {
            return true;
        }
#endif
        return core::handle_navigation_request(program.app, text) ==
               core::NavigationDecision::allow;
    };
#ifdef BV_TEST_HOOKS
    if (hooks.bridge_log) {
        handlers.committed = [](const std::string& url) {
            test::log_committed(*hooks.bridge_log, url);
        };
    }
#endif
    handlers.new_window = [&program](const std::string& text) {
        (void)core::handle_new_window_request(program.app, text);
    };
    handlers.download =
        [](const platform::DownloadRequest& request) -> std::optional<std::filesystem::path> {
#ifdef BV_TEST_HOOKS
        if (hooks.bridge_log) {
            test::log_download(*hooks.bridge_log, request);
        }
#endif
        core::DownloadRequest decision_request{
            .page_url = request.page_url.empty() ? std::nullopt
                                                 : std::optional<std::string>(request.page_url),
            .file_url = request.file_url,
            .proposed_destination = request.suggested_name,
        };
        return core::decide_download(decision_request);
    };
    handlers.destroyed = [&program] {
        core::handle_main_window_event(*program.desktop, core::WindowEvent::destroyed);
        // A later launch must find a window to bring forward or start its own: never a program
        // that no longer shows one.
        if (program.stop_serving) {
            program.stop_serving();
        }
    };
    return handlers;
}

// The one-time setup on the main thread; any failure ends the start.
std::expected<void, std::string> setup_desktop(Program& program) {
    if (!core::init_workspace_http()) {
        return std::unexpected("HTTP client");
    }
    auto client = core::make_workspace_client();
    const core::FolderEnvironment environment = core::system_folder_environment();
    auto roaming = core::roaming_app_data_folder(environment);
    if (!roaming) {
        return std::unexpected(roaming.error());
    }
    auto resolved = core::resolve_protected_folder(core::program_folder(*roaming));
    if (!resolved) {
        return std::unexpected(resolved.error());
    }
    auto prepared = core::prepare_protected_folder(*resolved);
    if (!prepared) {
        return std::unexpected(prepared.error());
    }
    // Reader detection walks udev; the biometric service is the reader host starting and listing.
    platform::UdevInventorySources inventory_sources;
    inventory_sources.biometric_service_usable = platform::fprint_service_usable;
    platform::set_udev_inventory_sources(std::move(inventory_sources));
    program.desktop = core::make_desktop(core::DesktopParts{
        .http_client = std::move(client),
        .protected_folder = core::ProtectedFolder{.path = *prepared},
        // The biometric framework filled from libfprint in the reader host: closing the window
        // and the cancel commands reach an open session through the driver's cancel.
        .cancel_biometric = readers::wbf_cancel_port(platform::fprint_winbio()),
        .credentials = std::make_shared<platform::SecretCredentialStore>(),
    });
    program.app = core::AppHandle{
        .desktop = program.desktop,
        // The shell lives until the process ends: a non-owning handle.
        .main_thread =
            std::shared_ptr<core::MainThread>(std::shared_ptr<void>(), program.shell.get()),
        .main_window = [&program]() -> std::shared_ptr<core::Window> {
            return program.shell->find_window(core::kMainWindowLabel);
        },
        .opener = std::make_shared<platform::SystemUrlOpener>(),
        .clock = &system_clock(),
    };
    // libfprint runs in the reader host, never on the window's main loop (whose thread the port
    // refuses to wait on); the private databases are protected records.
    platform::connect_fprint_port(platform::FprintPortParts{
        .main_thread = program.app.main_thread,
        .desktop = program.desktop,
    });
    auto local = core::local_app_data_folder(environment);
    if (!local) {
        return std::unexpected(local.error());
    }
    const std::string origin = workspace_origin();
    platform::WindowOptions options{
        .label = std::string(core::kMainWindowLabel),
        .title = std::string(identity::kProductName),
        .width = 1440,
        .height = 900,
        .min_width = 800,
        .min_height = 600,
        .visible = false,
        .first_url = start_page_url(),
        .data_folder = core::program_folder(*local) / "WebView2",
        .init_scripts = {core::prepare_injected_script(core::navigation_guard_script(), origin),
                         core::prepare_injected_script(core::startup_timing_script(), origin)},
        .handlers = main_window_handlers(program),
    };
    auto window = program.shell->create_window(std::move(options));
    if (!window) {
        return std::unexpected(window.error());
    }
    return {};
}

// A later launch was handed over: bring the window forward. Each step is tried whatever the
// one before gave.
void focus_main_window(Program& program) {
    auto window = program.shell->find_window(core::kMainWindowLabel);
    if (!window) {
        return;
    }
    (void)window->show();
    (void)window->unminimize();
    (void)window->focus();
}

std::vector<platform::IconImage> icons_of(const context::AppContext& context) {
    std::vector<platform::IconImage> icons;
    for (const auto& icon : context.window_icons) {
        icons.push_back(platform::IconImage{icon.size, icon.png});
    }
    return icons;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef BV_TEST_HOOKS
    hooks = test::read_program_hooks(argc, argv);
    if (hooks.scenario) {
        auto started = test::start_program_scenario(*hooks.scenario);
        if (!started) {
            std::fprintf(stderr, "%s\n", started.error().c_str());
            return 1;
        }
        scenario = *started;
    }
#endif
    platform::set_application_id(std::string(identity::kAppIdentifier));
    // One instance per user, before any state or window exists.
    platform::LaunchMessage launch;
    for (int i = 1; i < argc; ++i) {
        launch.arguments.emplace_back(argv[i]);
    }
    if (char* cwd = ::getcwd(nullptr, 0)) {
        launch.working_directory = cwd;
        std::free(cwd);
    }
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    const auto folder = platform::single_instance_folder(
        runtime_dir ? std::optional<std::string>(runtime_dir) : std::nullopt,
        identity::kAppIdentifier, ::getuid());
    if (!platform::prepare_private_folder(folder, ::getuid())) {
        fail_start();
    }
    auto socket_path = platform::single_instance_socket_path(folder, identity::kAppIdentifier);
    if (!socket_path) {
        fail_start();
    }
    auto claim = platform::claim_single_instance(*socket_path, launch);
    if (!claim) {
        fail_start();
    }
    if (std::holds_alternative<platform::HandedOver>(*claim)) {
        return 0;
    }
    auto& listener = std::get<platform::InstanceListener>(*claim);

    Program program;
    program.stop_serving = [&listener] { listener.stop(); };
    program.context = build_context_on_thread(embedded_assets(), listener);

    // The web process extension that judges main-frame loads: among the program's own files,
    // trusted, or no start at all.
#ifdef BV_TEST_HOOKS
    const std::string_view extension_folder = platform::kWebProcessTestFolder;
    const std::string extension_data = hooks.workspace_origin.value_or("");
#else
    const std::string_view extension_folder = platform::kWebProcessFolder;
    const std::string extension_data;
#endif
    auto web_process_folder = platform::program_module_folder(extension_folder, ::getuid());
    if (!web_process_folder) {
        fail_start(&listener);
    }

    const context::AppContext& app = program.context;
    auto shell = platform::GtkShell::start(platform::ShellConfig{
        .asset_scheme = std::string(core::kAssetScheme),
        .asset_host = std::string(core::kAssetHost),
        .serve = [&app](std::string_view path) -> std::optional<platform::ServedFile> {
#ifdef BV_TEST_HOOKS
            if (hooks.bridge_log) {
                test::log_asset(*hooks.bridge_log, path);
            }
#endif
            auto asset = app.assets.find ? app.assets.find(path) : std::nullopt;
            if (!asset) {
                return std::nullopt;
            }
            platform::ServedFile file{asset->bytes, std::string(asset->mime), std::nullopt};
#ifdef BV_TEST_HOOKS
            if (hooks.inline_probe && (path == "/" || path == "/index.html")) {
                file.bytes = test::with_inline_probe(asset->bytes);
            }
#endif
            if (asset->mime == "text/html") {
                file.content_security_policy =
                    context::page_content_security_policy(app, path == "/" ? "/index.html" : path);
            }
            return file;
        },
        .bridge_page_script = std::string(core::bridge_page_script()),
        .bridge_relay_script = std::string(core::bridge_relay_script()),
        .invoke = invoke_handler(program),
        .icons = icons_of(app),
        .web_process_folder = *web_process_folder,
        .web_process_data = extension_data,
    });
    if (!shell) {
        fail_start(&listener);
    }
    program.shell = std::move(*shell);
    program.runtime = std::make_unique<core::TaskRuntime>();
#ifdef BV_TEST_HOOKS
    if (hooks.busy_task) {
        program.runtime->spawn([] { std::this_thread::sleep_for(std::chrono::minutes(1)); });
    }
#endif
    if (!setup_desktop(program)) {
        fail_start(&listener);
    }
    platform::serve_single_instance(
        listener, [&program](platform::LaunchMessage) { focus_main_window(program); });
    program.shell->run();
    // The loop ended: the window is gone, or a signal or quit ended it with the window still
    // open. Either way no later launch is handed to this program any more.
    listener.stop();
    if (!program.runtime->wait_until_idle(kExitGrace)) {
        // A command still runs past the grace time: end now rather than keep a launch waiting
        // on a program that shows nothing. Nothing of the program's own is lost by this.
        std::_Exit(0);
    }
    // Join the commands first, then close the window while the desktop state its closing
    // handler updates still exists.
    program.runtime.reset();
    program.shell.reset();
    return 0;
}
