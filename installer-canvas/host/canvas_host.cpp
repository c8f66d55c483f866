// Plays the installer around the plug-in: builds its string stack and extra record, answers the
// unload registration, creates wizard pages with labels, push buttons and a details list, and
// checks what the plug-in does through messages, visibility and pixels.
//   canvas_host               the behaviour cases at the prefix's display resolution
//   canvas_host --dpi-suite   the painter's geometry at several resolutions, one child process
//                             each, after setting the resolution in the registry
#include <windows.h>

#include <commctrl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "host_support.hpp"

using namespace host;

namespace {

plugin g;

// ---- helpers ------------------------------------------------------------------------------
constexpr COLORREF kSentinel = RGB(255, 0, 255);
// The plug-in leaves this colour outside the rounded border, so the corner pixel (0, 0) holding it
// is how the drawing cases tell that the plug-in painted rather than left the sentinel.
constexpr COLORREF kBackground = RGB(246, 246, 244);
// Border colour the focused primary case expects while focus cues are shown; with cues hidden the
// same state shows the normal border instead.
constexpr COLORREF kInk = RGB(23, 25, 31);

std::wstring attach(installer& in, HWND owner, HWND target) {
    return in.call(g.attach, owner, {handle_text(target)});
}
std::wstring buttons(installer& in, HWND owner) {
    return in.call(g.buttons, owner, {});
}
// Argument order is the list, the primary label, the text box and the second label; the cases pass
// nullptr for the box or second label they leave out.
std::wstring details(installer& in, HWND owner, HWND list, HWND label, HWND box, HWND second) {
    return in.call(g.details, owner,
                   {handle_text(list), handle_text(label), handle_text(box), handle_text(second)});
}

// A visible Static control; adding SS_NOTIFY, SS_ICON or SS_BITMAP makes the clickable kinds that
// the check-order and drag cases tell apart.
HWND label(HWND parent, int x, int y, int w = 80, int h = 20, DWORD style = 0) {
    return make_window(L"Static", L"label", WS_CHILD | WS_VISIBLE | style, parent, x, y, w, h);
}
// Every button is 80 by 26, the size of the canvases the drawing cases pass to custom_draw, so
// pixel coordinates in those cases are button coordinates.
HWND push_button(HWND parent, int id, int x, int y, const wchar_t* text = L"Next",
                 DWORD style = BS_PUSHBUTTON) {
    return make_window(L"Button", text, WS_CHILD | WS_VISIBLE | style, parent, x, y, 80, 26, id);
}
// A child of the dialog class #32770 stands for a wizard page; case_button_colours shows that a
// button with identifier 1 on such a page is not treated as the installer's primary button.
HWND page(HWND parent, int x = 10, int y = 10, int w = 560, int h = 440) {
    return make_window(L"#32770", L"", WS_CHILD | WS_VISIBLE, parent, x, y, w, h);
}

// Reads the WS_VISIBLE bit of the window alone rather than IsWindowVisible, so a companion counts
// as shown even while its page or owner is hidden.
bool visible_style(HWND w) {
    return (GetWindowLongW(w, GWL_STYLE) & WS_VISIBLE) != 0;
}

// Builds the notification a button sends its parent while painting and delivers it at once to
// receiver, the window the plug-in hooked. The result is what the plug-in or the receiver's own
// procedure answered: CDRF_SKIPDEFAULT when the plug-in painted. The identifier is taken from the
// button and repeated in wParam, as a real notification carries it.
LRESULT custom_draw(HWND receiver, HWND button, HDC dc, RECT rc, UINT state,
                    DWORD stage = CDDS_PREPAINT, UINT code = NM_CUSTOMDRAW) {
    NMCUSTOMDRAW nm{};
    nm.hdr.hwndFrom = button;
    nm.hdr.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(button));
    nm.hdr.code = code;
    nm.dwDrawStage = stage;
    nm.hdc = dc;
    nm.rc = rc;
    nm.uItemState = state;
    return SendMessageW(receiver, WM_NOTIFY, nm.hdr.idFrom, reinterpret_cast<LPARAM>(&nm));
}

// The user-interface state a button reports (focus and accelerator cues). The prefix's own
// keyboard-cue setting keeps every cue shown, so the host answers for the button itself.
LRESULT CALLBACK ui_state_proc(HWND w, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR,
                               DWORD_PTR) {
    // Answers the query from the property set_ui_state stored, so each case decides which cues the
    // button reports instead of the prefix setting.
    if (message == WM_QUERYUISTATE) {
        return static_cast<LRESULT>(reinterpret_cast<UINT_PTR>(GetPropW(w, L"CanvasHostUi")));
    }
    return DefSubclassProc(w, message, wparam, lparam);
}

// Applies UIS_SET or UIS_CLEAR to the stored bits, so calls combine: setting UISF_HIDEACCEL after
// UISF_HIDEFOCUS keeps both. A button never given the property reads as zero, since GetPropW
// returns null for a missing property.
void set_ui_state(HWND w, WORD action, WORD bits) {
    auto state = static_cast<WORD>(reinterpret_cast<UINT_PTR>(GetPropW(w, L"CanvasHostUi")));
    state = action == UIS_SET ? static_cast<WORD>(state | bits) : static_cast<WORD>(state & ~bits);
    SetPropW(w, L"CanvasHostUi", reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(state)));
    // Subclassing again with the same procedure and identifier only replaces the reference data,
    // so repeated calls on one button leave a single hook.
    SetWindowSubclass(w, ui_state_proc, 0x55495354, 0);
}

// Screen point at the middle of a window.
POINT middle_of(HWND w) {
    RECT r;
    GetWindowRect(w, &r);
    // Integer midpoint in screen coordinates: a window spanning left 30 to right 130 and top 40 to
    // bottom 60 gives (80, 50).
    return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

// Screen position the patched GetMessagePos import hands the plug-in; a sent WM_LBUTTONDOWN
// carries client coordinates only, so click_drags stores the matching screen point here before
// sending.
DWORD g_message_pos = 0;
DWORD WINAPI fake_message_pos() {
    return g_message_pos;
}

// Sends a left-button press to a hooked window as if the cursor were at a screen point; answers
// whether the owner was asked to move by its caption at that point.
bool click_drags(HWND receiver, HWND owner, POINT screen, WPARAM keys = MK_LBUTTON) {
    // Packed as GetMessagePos reports it, x in the low word and y in the high word.
    g_message_pos = static_cast<DWORD>(MAKELONG(screen.x, screen.y));
    const int before = log_of(owner).caption_presses;
    POINT client = screen;
    // The same point in the receiver's client coordinates, as the message's lParam carries it.
    ScreenToClient(receiver, &client);
    SendMessageW(receiver, WM_LBUTTONDOWN, keys, MAKELPARAM(client.x, client.y));
    const owner_log& log = log_of(owner);
    // A drag counts only if exactly one caption press reached the owner and it was made at the
    // faked position; a press elsewhere, or two presses, fails.
    return log.caption_presses == before + 1 && static_cast<DWORD>(log.last_press) == g_message_pos;
}

// A wizard page inside an installer window with a hidden details list and its three
// companions.
struct details_page {
    // Installer window from make_owner; every other handle is one of its descendants, so
    // destroying it ends the whole page.
    HWND owner;
    HWND page;
    HWND list;
    HWND label;
    HWND box;
    HWND second;
};

// The list starts hidden unless asked otherwise, so the companions start visible and each case
// chooses when the list first appears; the box holds one line and carries WS_VSCROLL for the
// scroll-bar case.
details_page make_details_page(bool list_visible = false) {
    details_page d{};
    d.owner = make_owner();
    d.page = page(d.owner);
    d.list = make_window(WC_LISTVIEWW, L"", WS_CHILD | (list_visible ? WS_VISIBLE : 0) | LVS_REPORT,
                         d.page, 10, 10, 400, 200);
    d.label = label(d.page, 10, 220, 200, 20);
    d.box = make_window(L"Edit", L"one line", WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE,
                        d.page, 10, 250, 300, 60);
    d.second = label(d.page, 10, 320, 200, 20);
    return d;
}

// ---- call frame and stack -----------------------------------------------------------------
HGLOBAL WINAPI no_global_memory(UINT, SIZE_T) {
    // Replaces GlobalAlloc in the plug-in, so it cannot allocate the stack entry for its status
    // word.
    return nullptr;
}

void case_stack_frame() {
    HWND owner = make_owner();
    HWND plain = label(owner, 10, 10);
    {
        installer in;
        // An entry of the host's own below the argument, so the check after the call can see
        // exactly one entry was consumed.
        in.push_text(L"kept");
        installer_entry* kept = in.top;
        // The sentinel and "kept" stay: Attach pops exactly one entry.
        CHECK_WORD(in.call(g.attach, owner, {handle_text(owner)}), L"ok");
        CHECK(in.top == kept);
        wchar_t hex[32];
        // A handle also parses from hexadecimal text with a 0x prefix, while signed decimal text
        // such as +1 is refused as no target.
        std::swprintf(hex, 32, L"0x%lX",
                      static_cast<unsigned long>(reinterpret_cast<UINT_PTR>(plain)));
        CHECK_WORD(in.call(g.attach, owner, {hex}), L"ok");
        CHECK_WORD(in.call(g.attach, owner, {L"+1"}), L"invalid_target");
    }
    {
        installer in;  // an empty stack
        // Freeing the only entry and clearing top leaves the plug-in nothing to pop; the checks
        // expect its word to be the only entry and top to be empty again once it is read.
        GlobalFree(in.top);
        in.top = nullptr;
        CHECK_WORD(in.call(g.attach, owner, {}), L"invalid_target");
        CHECK(in.top == nullptr);
        CHECK_WORD(in.call(g.details, owner, {}), L"invalid_details_target");
    }
    struct size_case {
        int string_size;
        const wchar_t* expected;
    };
    // A word is written only for string sizes from 16 to 32768: with every handle null the full
    // word is "invalid_details_target"; at 16 it is cut to its first 15 characters plus the
    // terminator, "invalid_details"; at 15 and 32769 nothing is pushed.
    for (const size_case& c :
         {size_case{15, L"<none>"}, size_case{16, L"invalid_details"},
          size_case{32768, L"invalid_details_target"}, size_case{32769, L"<none>"}}) {
        installer in;
        in.string_size = c.string_size;
        CHECK_WORD(details(in, owner, nullptr, nullptr, nullptr, nullptr), c.expected);
    }
    {
        // No memory for the word: the call's effect stands, nothing is pushed.
        installer in;
        // The patch lasts to the end of this block, so later cases allocate normally.
        auto no_memory = PATCH_IMPORT(g.module, "kernel32.dll", GlobalAlloc, no_global_memory);
        CHECK(no_memory.active());
        HWND late = label(owner, 10, 40);
        CHECK_WORD(attach(in, owner, late), L"<none>");
    }
    DestroyWindow(owner);
}

// ---- checks, in their order ---------------------------------------------------------------
DWORD WINAPI foreign_thread(LPVOID param) {
    // One array carries the window out and the ready event in, the event cast to HWND so a single
    // pointer serves both.
    auto* shared = static_cast<HWND*>(param);
    // Created on this thread, so the window belongs to a thread other than the one the host's
    // checks run on.
    shared[0] = make_window(L"#32770", L"other", WS_POPUP, nullptr, 0, 0, 50, 50);
    SetEvent(reinterpret_cast<HANDLE>(shared[1]));
    MSG msg;
    // Keeps the thread alive until the main thread posts WM_QUIT; messages sent to its window can
    // only be answered while this loop runs.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        DispatchMessageW(&msg);
    }
    // Destroyed here because only the thread that created a window may destroy it.
    DestroyWindow(shared[0]);
    return 0;
}

void case_check_order() {
    installer in;
    HWND owner = make_owner();
    HWND other_owner = make_owner(50, 50, 100, 100);
    HWND edit = make_window(L"Edit", L"", WS_CHILD | WS_VISIBLE, owner, 10, 10, 80, 20);
    HWND plain = label(owner, 10, 40);
    HWND clickable_text = label(owner, 10, 70, 80, 20, SS_NOTIFY);
    HWND clickable_icon = label(owner, 10, 100, 32, 32, SS_NOTIFY | SS_ICON);
    HWND clickable_picture = label(owner, 50, 100, 32, 32, SS_NOTIFY | SS_BITMAP);
    HWND button = push_button(owner, 7, 10, 140);
    HWND stranger = label(other_owner, 5, 5);

    // The class check comes before the lifetime check, which comes before anything else.
    CHECK_WORD(in.call(g.attach, owner, {handle_text(edit)}, false), L"unsupported_control");
    // With the last call argument false, a label that passes the class check reaches the lifetime
    // check and fails there, while the edit is refused before it and the stranger's label before
    // both.
    CHECK_WORD(in.call(g.attach, owner, {handle_text(plain)}, false), L"api_lifetime_failed");
    CHECK_WORD(in.call(g.attach, owner, {handle_text(stranger)}, false), L"invalid_target");
    // With the lifetime offer in place: a window outside the owner's tree is invalid_target; an
    // edit, a push button or a clickable text label is unsupported_control; clickable icons and
    // pictures, plain labels and the owner itself pass.
    CHECK_WORD(attach(in, owner, stranger), L"invalid_target");
    CHECK_WORD(attach(in, owner, edit), L"unsupported_control");
    CHECK_WORD(attach(in, owner, button), L"unsupported_control");
    CHECK_WORD(attach(in, owner, clickable_text), L"unsupported_control");
    CHECK_WORD(attach(in, owner, clickable_icon), L"ok");
    CHECK_WORD(attach(in, owner, clickable_picture), L"ok");
    CHECK_WORD(attach(in, owner, plain), L"ok");
    CHECK_WORD(attach(in, owner, owner), L"ok");
    // A null owner is refused, as is a handle value that names no window this case created, for
    // attach and buttons alike.
    CHECK_WORD(in.call(g.attach, nullptr, {handle_text(plain)}), L"invalid_target");
    CHECK_WORD(in.call(g.buttons, reinterpret_cast<HWND>(0x7FFF0), {}), L"invalid_target");

    // A window of another thread, even as its own owner.
    HWND shared[2] = {nullptr, reinterpret_cast<HWND>(CreateEventW(nullptr, TRUE, FALSE, nullptr))};
    DWORD thread_id = 0;
    HANDLE thread = CreateThread(nullptr, 0, foreign_thread, shared, 0, &thread_id);
    WaitForSingleObject(reinterpret_cast<HANDLE>(shared[1]), 10000);
    CHECK(shared[0] != nullptr);
    // Passed as its own owner, so only the thread that made it can be the reason it is refused.
    CHECK_WORD(attach(in, shared[0], shared[0]), L"invalid_target");
    PostThreadMessageW(thread_id, WM_QUIT, 0, 0);
    WaitForSingleObject(thread, 10000);
    CloseHandle(thread);
    CloseHandle(reinterpret_cast<HANDLE>(shared[1]));

    // A destroyed window.
    HWND gone = label(owner, 200, 10);
    // The handle no longer names a window, so attach must refuse it rather than use it.
    DestroyWindow(gone);
    CHECK_WORD(attach(in, owner, gone), L"invalid_target");

    DestroyWindow(other_owner);
    DestroyWindow(owner);
}

// ---- windows of another process -----------------------------------------------------------
// Waits for an object while answering this thread's messages (a window of another process whose
// parent is ours sends to this thread as it is made and destroyed).
bool wait_pumping(HANDLE object, DWORD limit_ms) {
    // Times against GetTickCount with unsigned subtraction, so a counter wrap between start and
    // now still gives the true elapsed time.
    const DWORD start = GetTickCount();
    for (;;) {
        const DWORD elapsed = GetTickCount() - start;
        if (elapsed >= limit_ms) {
            return false;
        }
        // QS_ALLINPUT wakes the wait for any message, including those sent by the child's window;
        // WAIT_OBJECT_0 + 1 means input arrived, and any other result, a timeout or a failure,
        // ends the wait as false.
        const DWORD r =
            MsgWaitForMultipleObjects(1, &object, FALSE, limit_ms - elapsed, QS_ALLINPUT);
        if (r == WAIT_OBJECT_0) {
            return true;
        }
        if (r != WAIT_OBJECT_0 + 1) {
            return false;
        }
        pump();
    }
}

// Parses the decimal numbers case_foreign_process writes with %llu; text without a number yields
// 0.
std::uintptr_t number_argument(const char* text) {
    return static_cast<std::uintptr_t>(std::strtoull(text, nullptr, 10));
}

// The child process: a top-level dialog of its own and a label inside the given page of the
// parent process's installer window; both stay until the parent says done.
int foreign_windows_child(const char* page_text, const char* ready_text, const char* done_text) {
    // Window handles hold across processes, and both events were created inheritable and the child
    // started with inheritance on, so the parent's handle values work here unchanged.
    HWND page_of_parent = reinterpret_cast<HWND>(number_argument(page_text));
    HANDLE ready = reinterpret_cast<HANDLE>(number_argument(ready_text));
    HANDLE done = reinterpret_cast<HANDLE>(number_argument(done_text));
    HWND top = make_window(L"#32770", L"foreign installer", WS_POPUP | WS_VISIBLE, nullptr, 20, 20,
                           200, 150);
    // Its parent is the parent process's page, which puts a window of this process inside the
    // other process's installer tree.
    HWND inside = make_window(L"Static", L"foreign label", WS_CHILD | WS_VISIBLE, page_of_parent,
                              420, 60, 100, 20);
    if (top == nullptr || inside == nullptr) {
        std::printf("child: cannot create its windows (error %lu)\n", GetLastError());
        return 1;
    }
    // Signalled only once both windows exist, so the parent's FindWindow calls cannot miss them.
    SetEvent(ready);
    // Pumps while waiting because its label's parent lives in the other process, which sends to
    // this thread as well; no signal within 60 seconds makes the exit code 1.
    const bool told = wait_pumping(done, 60000);
    DestroyWindow(inside);
    DestroyWindow(top);
    return told ? 0 : 1;
}

void case_foreign_process() {
    installer in;
    details_page d = make_details_page();
    // Inheritable events, so the child receives working copies at the same handle values it is
    // given as numbers.
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE ready = CreateEventW(&inherit, TRUE, FALSE, nullptr);
    HANDLE done = CreateEventW(&inherit, TRUE, FALSE, nullptr);
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    wchar_t arguments[128];
    std::swprintf(arguments, 128, L" --foreign-windows %llu %llu %llu",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(d.page)),
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(ready)),
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(done)));
    // The executable path is quoted so spaces in it survive; CreateProcessW may write into the
    // command line, hence the writable copy.
    std::wstring command = L"\"" + std::wstring(exe) + L"\"" + arguments;
    std::vector<wchar_t> line(command.begin(), command.end());
    line.push_back(L'\0');
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    const BOOL started =
        CreateProcessW(exe, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CHECK(started);
    // Without a child nothing below can be checked, so the case releases what it made and returns.
    if (!started) {
        CloseHandle(ready);
        CloseHandle(done);
        DestroyWindow(d.owner);
        return;
    }
    CHECK(wait_pumping(ready, 60000));
    // The dialog is found by class and title among top-level windows, the label among the page's
    // direct children.
    HWND top = FindWindowW(L"#32770", L"foreign installer");
    HWND inside = FindWindowExW(d.page, nullptr, L"Static", L"foreign label");
    CHECK(top != nullptr && inside != nullptr);
    DWORD top_process = 0;
    DWORD inside_process = 0;
    GetWindowThreadProcessId(top, &top_process);
    GetWindowThreadProcessId(inside, &inside_process);
    // Both windows must really belong to the child, or the refusals below would prove nothing.
    CHECK(top_process == pi.dwProcessId && inside_process == pi.dwProcessId);
    // The label sits in this installer's page, so only its process tells it apart.
    CHECK(GetParent(inside) == d.page && IsChild(d.owner, inside));

    // A foreign window is refused as a target even as its own owner, and the foreign label inside
    // this installer's page is refused as attach target, as details label and as second label.
    CHECK_WORD(attach(in, top, top), L"invalid_target");
    CHECK_WORD(attach(in, d.owner, inside), L"invalid_target");
    CHECK_WORD(details(in, d.owner, d.list, inside, nullptr, nullptr), L"invalid_details_target");
    CHECK_WORD(details(in, d.owner, d.list, d.label, nullptr, inside), L"invalid_details_target");
    // This process's windows on the same page pass.
    CHECK_WORD(attach(in, d.owner, d.label), L"ok");
    CHECK_WORD(details(in, d.owner, d.list, d.label, nullptr, d.second), L"ok");

    // Setting done lets the child destroy its windows and exit; waiting with pumping answers the
    // sends its label makes to this thread meanwhile.
    SetEvent(done);
    CHECK(wait_pumping(pi.hProcess, 60000));
    DWORD code = 1;
    // Exit code 0 from the child means it made its windows and was told done within its own limit.
    GetExitCodeProcess(pi.hProcess, &code);
    CHECK(code == 0);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(ready);
    CloseHandle(done);
    DestroyWindow(d.owner);
}

// ---- lifetime -----------------------------------------------------------------------------
void case_lifetime() {
    // A fresh load, so the checks below expect the registration count to start from zero.
    unload_plugin(g);
    g = load_plugin();
    installer in;
    HWND owner = make_owner();
    HWND plain = label(owner, 10, 10);

    // With this flag value the registration is not even tried: attach fails and the count stays
    // zero; with 0x10000 it is tried.
    in.flags[7] = 0xFFFF;
    CHECK_WORD(attach(in, owner, plain), L"api_lifetime_failed");
    CHECK(registration.calls == 0);
    in.flags[7] = 0x10000;
    // With the registration answering -1, each attach tries again and fails; the buttons call in
    // between finds no push button and tries nothing, so two attaches leave the count at two.
    registration.answer = -1;
    CHECK_WORD(attach(in, owner, plain), L"api_lifetime_failed");
    CHECK_WORD(buttons(in, owner), L"ok");  // no push button: nothing to hook
    CHECK_WORD(attach(in, owner, plain), L"api_lifetime_failed");
    CHECK(registration.calls == 2);
    // The successful registration records this module and a callback; after it a failing answer no
    // longer matters, since no further call is made and the count stays three.
    registration.answer = 0;
    CHECK_WORD(attach(in, owner, plain), L"ok");
    CHECK(registration.calls == 3);
    CHECK(registration.module == g.module);
    CHECK(registration.callback != nullptr);
    registration.answer = -1;
    CHECK_WORD(attach(in, owner, owner), L"ok");
    CHECK(registration.calls == 3);
    // The offer itself is checked on every attach.
    in.extra.register_unload = nullptr;
    CHECK_WORD(attach(in, owner, plain), L"api_lifetime_failed");
    // Restored from a newly made installer, whose record holds the host's registration entry.
    in.extra.register_unload = installer().extra.register_unload;
    in.extra.flags = nullptr;
    CHECK_WORD(attach(in, owner, plain), L"api_lifetime_failed");
    in.extra.flags = in.flags;
    // A value far above 0x10000 is accepted too, and with registration already done this attach
    // answers ok.
    in.flags[7] = 0x7FFFFFFF;
    CHECK_WORD(attach(in, owner, plain), L"ok");
    DestroyWindow(owner);
}

// ---- target table -------------------------------------------------------------------------
void case_target_limit() {
    installer in;
    HWND owner = make_owner();
    // The owner takes the first of 64 table entries, leaving room for 63 labels, so the 64th label
    // is refused.
    CHECK_WORD(attach(in, owner, owner), L"ok");
    std::vector<HWND> labels;
    for (int i = 0; i < 64; ++i) {
        labels.push_back(label(owner, (i % 8) * 70, (i / 8) * 30, 60, 20));
    }
    for (int i = 0; i < 63; ++i) {
        CHECK_WORD(attach(in, owner, labels[i]), L"ok");
    }
    CHECK_WORD(attach(in, owner, labels[63]), L"target_limit");
    // Attaching a window that already has an entry finds it again and uses no new one.
    CHECK_WORD(attach(in, owner, labels[0]), L"ok");  // its own entry again
    // A destroyed window gives its entry back: the waiting label takes it, and the next new label
    // meets a full table again.
    DestroyWindow(labels[5]);
    CHECK_WORD(attach(in, owner, labels[63]), L"ok");
    CHECK_WORD(attach(in, owner, label(owner, 500, 400)), L"target_limit");
    DestroyWindow(owner);
    // Every entry went with its window.
    HWND next = make_owner();
    // All 64 entries are needed here, the new owner has none yet, so a single entry left behind by
    // the destroyed windows would make the last attach answer target_limit.
    for (int i = 0; i < 64; ++i) {
        CHECK_WORD(attach(in, next, label(next, (i % 8) * 70, (i / 8) * 30, 60, 20)), L"ok");
    }
    DestroyWindow(next);
}

// ---- push buttons -------------------------------------------------------------------------
bool painted_by_plugin(HWND receiver, HWND button) {
    // Canvas and rectangle match the 80 by 26 button; it counts as painted only if the plug-in
    // claimed the notification and put its background into the corner outside the rounded border.
    dib canvas(80, 26, kSentinel);
    const LRESULT r = custom_draw(receiver, button, canvas.dc(), RECT{0, 0, 80, 26}, 0);
    return r == CDRF_SKIPDEFAULT && canvas.at(0, 0) == kBackground;
}

void case_buttons_enumeration() {
    installer in;
    HWND owner = make_owner();
    HWND first = push_button(owner, 1, 10, 10);
    std::vector<HWND> fillers;
    // With 127 labels between them, the last button is the 129th descendant: the call answers
    // control_limit yet keeps the hook it set on the first button.
    for (int i = 0; i < 127; ++i) {
        fillers.push_back(label(owner, 100 + (i % 10) * 40, 50 + (i / 10) * 25, 30, 20));
    }
    HWND last = push_button(owner, 2, 10, 400);  // the 129th descendant
    CHECK_WORD(buttons(in, owner), L"control_limit");
    CHECK(painted_by_plugin(owner, first));
    CHECK(!painted_by_plugin(owner, last));
    // One filler gone makes the last button the 128th descendant, within the enumeration's reach.
    DestroyWindow(fillers.back());
    CHECK_WORD(buttons(in, owner), L"ok");
    CHECK(painted_by_plugin(owner, last));
    DestroyWindow(owner);

    // Other button types are passed over; a push button on a plain window stops the call.
    HWND second = make_owner();
    // Check box, radio button and group box are buttons of other types and stay unhooked;
    // BS_DEFPUSHBUTTON counts as a push button.
    HWND check_box = push_button(second, 3, 10, 10, L"Check", BS_AUTOCHECKBOX);
    HWND radio = push_button(second, 4, 10, 40, L"Radio", BS_AUTORADIOBUTTON);
    HWND group = push_button(second, 5, 10, 70, L"Group", BS_GROUPBOX);
    HWND default_button = push_button(second, 6, 10, 100, L"Go", BS_DEFPUSHBUTTON);
    CHECK_WORD(buttons(in, second), L"ok");
    CHECK(!painted_by_plugin(second, check_box));
    CHECK(!painted_by_plugin(second, radio));
    CHECK(!painted_by_plugin(second, group));
    CHECK(painted_by_plugin(second, default_button));
    // CanvasHostBox, from register_box_class, has DefWindowProcW as its procedure and is neither
    // the owner nor a dialog page.
    HWND holder =
        make_window(L"CanvasHostBox", L"", WS_CHILD | WS_VISIBLE, second, 200, 10, 200, 100);
    push_button(holder, 8, 10, 10);
    CHECK_WORD(buttons(in, second), L"unsupported_control");
    DestroyWindow(second);
}

// Expected pixels for one state: border at the left edge, fill inside, and inner telling whether a
// second outline sits at x 1 just inside the border.
struct look_case {
    const char* name;
    bool primary;
    bool enabled;
    UINT state;
    bool hide_focus;
    COLORREF fill;
    COLORREF border;
    bool inner;
};

void case_button_colours() {
    installer in;
    HWND owner = make_owner();
    HWND primary = push_button(owner, 1, 10, 10);
    HWND secondary = push_button(owner, 2, 100, 10, L"Cancel");
    // A second button with identifier 1 on an inner page, to show that the identifier alone does
    // not make a button primary.
    HWND inner_page = page(owner, 10, 60, 300, 200);
    HWND inner_primary = push_button(inner_page, 1, 10, 10);
    CHECK_WORD(buttons(in, owner), L"ok");

    const COLORREF red = RGB(220, 31, 61);
    const look_case cases[] = {
        {"primary normal", true, true, 0, false, red, RGB(176, 20, 44), false},
        {"primary pressed", true, true, CDIS_SELECTED, false, RGB(176, 20, 44), RGB(148, 16, 37),
         false},
        {"primary hot", true, true, CDIS_HOT, false, red, RGB(232, 51, 79), true},
        {"pressed and hot", true, true, CDIS_SELECTED | CDIS_HOT, false, RGB(176, 20, 44),
         RGB(148, 16, 37), true},
        {"primary focused", true, true, CDIS_FOCUS, false, red, kInk, true},
        {"focus cues hidden", true, true, CDIS_FOCUS, true, red, RGB(176, 20, 44), false},
        {"secondary normal", false, true, 0, false, RGB(255, 255, 255), RGB(135, 141, 151), false},
        {"secondary pressed", false, true, CDIS_SELECTED, false, RGB(225, 228, 232),
         RGB(85, 91, 102), false},
        {"secondary hot", false, true, CDIS_HOT, false, RGB(237, 239, 241), RGB(85, 91, 102), true},
        {"disabled window", true, false, CDIS_HOT | CDIS_FOCUS, false, RGB(231, 232, 230),
         RGB(207, 210, 213), false},
        {"disabled item", false, true, CDIS_DISABLED | CDIS_SELECTED, false, RGB(231, 232, 230),
         RGB(207, 210, 213), false},
    };
    // Each case reads row 13, the vertical middle of 26: x 0 is the border, x 1 the inner outline
    // or fill, x 2 fill; the point (40, 2) near the top is fill and the corner pixel is
    // background.
    for (const look_case& c : cases) {
        HWND b = c.primary ? primary : secondary;
        // Window state counts as well as uItemState: a disabled window paints as disabled even
        // when the notification says hot and focused.
        EnableWindow(b, c.enabled);
        // The focus cue is set on every pass, so a case that hides focus cannot carry over into
        // the next one.
        set_ui_state(b, c.hide_focus ? UIS_SET : UIS_CLEAR, UISF_HIDEFOCUS);
        dib canvas(80, 26, kSentinel);
        const LRESULT r = custom_draw(owner, b, canvas.dc(), RECT{0, 0, 80, 26}, c.state);
        std::printf("  case %s\n", c.name);
        CHECK(r == CDRF_SKIPDEFAULT);
        CHECK(canvas.at(0, 0) == kBackground);
        CHECK(canvas.at(0, 13) == c.border);
        CHECK(canvas.at(1, 13) == (c.inner ? c.border : c.fill));
        CHECK(canvas.at(2, 13) == c.fill);
        CHECK(canvas.at(40, 2) == c.fill);
        // Re-enabled at once, since the next case may use the same button.
        EnableWindow(b, TRUE);
    }
    // Identifier 1 on an inner page is not the installer's own primary button.
    set_ui_state(inner_primary, UIS_SET, UISF_HIDEFOCUS);
    dib canvas(80, 26, kSentinel);
    CHECK(custom_draw(inner_page, inner_primary, canvas.dc(), RECT{0, 0, 80, 26}, 0) ==
          CDRF_SKIPDEFAULT);
    CHECK(canvas.at(0, 13) == RGB(135, 141, 151));
    CHECK(canvas.at(2, 13) == RGB(255, 255, 255));
    DestroyWindow(owner);
}

// What a device context carries that the painter changes on its way.
struct dc_state {
    HGDIOBJ brush;
    HGDIOBJ pen;
    HGDIOBJ font;
    COLORREF text;
    int background_mode;
    COLORREF background;
    // Default comparison of all six fields, so one object or colour left changed fails the check.
    bool operator==(const dc_state&) const = default;
};

dc_state state_of(HDC dc) {
    return dc_state{GetCurrentObject(dc, OBJ_BRUSH),
                    GetCurrentObject(dc, OBJ_PEN),
                    GetCurrentObject(dc, OBJ_FONT),
                    GetTextColor(dc),
                    GetBkMode(dc),
                    GetBkColor(dc)};
}

void case_painter_restores_context() {
    installer in;
    HWND owner = make_owner();
    HWND primary = push_button(owner, 1, 10, 10, L"Install");
    HWND secondary = push_button(owner, 2, 100, 10, L"Cancel");
    CHECK_WORD(buttons(in, owner), L"ok");
    // The button has a font of its own, so the painter selects one.
    HFONT button_font =
        CreateFontW(-13, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                    CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, L"Tahoma");
    // FALSE sets the font without a redraw; only the painter's use of it matters here.
    SendMessageW(primary, WM_SETFONT, reinterpret_cast<WPARAM>(button_font), FALSE);
    SendMessageW(secondary, WM_SETFONT, reinterpret_cast<WPARAM>(button_font), FALSE);

    // The installer's context, with its own brush, pen, font, colours and mode selected.
    dib canvas(80, 26, kSentinel);
    // Distinct objects and colours unlike the painter's own, so any selection or colour the
    // painter leaves behind shows as a mismatch.
    HBRUSH brush = CreateHatchBrush(HS_DIAGCROSS, RGB(10, 120, 30));
    HPEN pen = CreatePen(PS_DASH, 1, RGB(40, 50, 160));
    HFONT font = CreateFontW(-20, 0, 0, 0, FW_NORMAL, TRUE, FALSE, FALSE, DEFAULT_CHARSET,
                             OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                             DEFAULT_PITCH, L"Courier New");
    HGDIOBJ old_brush = SelectObject(canvas.dc(), brush);
    HGDIOBJ old_pen = SelectObject(canvas.dc(), pen);
    HGDIOBJ old_font = SelectObject(canvas.dc(), font);
    SetTextColor(canvas.dc(), RGB(1, 2, 3));
    SetBkMode(canvas.dc(), OPAQUE);
    SetBkColor(canvas.dc(), RGB(4, 5, 6));
    // Taken once and compared after every case, so a change left by one case also fails each case
    // after it.
    const dc_state before = state_of(canvas.dc());
    CHECK(before == (dc_state{brush, pen, font, RGB(1, 2, 3), OPAQUE, RGB(4, 5, 6)}));

    struct paint_case {
        const char* name;
        HWND button;
        bool enabled;
        UINT state;
    };
    const paint_case cases[] = {
        {"primary normal", primary, true, 0},
        {"primary hot and focused", primary, true, CDIS_HOT | CDIS_FOCUS},
        {"secondary pressed", secondary, true, CDIS_SELECTED},
        {"disabled", secondary, false, CDIS_HOT},
    };
    for (const paint_case& c : cases) {
        std::printf("  case %s\n", c.name);
        EnableWindow(c.button, c.enabled);
        CHECK(custom_draw(owner, c.button, canvas.dc(), RECT{0, 0, 80, 26}, c.state) ==
              CDRF_SKIPDEFAULT);
        CHECK(canvas.at(0, 0) == kBackground);  // it did draw
        CHECK(state_of(canvas.dc()) == before);
        EnableWindow(c.button, TRUE);
    }

    // The originals go back into the context before the created objects are deleted, as GDI
    // objects should not be deleted while still selected.
    SelectObject(canvas.dc(), old_brush);
    SelectObject(canvas.dc(), old_pen);
    SelectObject(canvas.dc(), old_font);
    DeleteObject(brush);
    DeleteObject(pen);
    DeleteObject(font);
    DestroyWindow(owner);
    // Deleted only after the buttons that use it are gone.
    DeleteObject(button_font);
}

void case_real_paint() {
    installer in;
    HWND owner = make_owner();
    HWND primary = push_button(owner, 1, 10, 10, L"Install");
    CHECK_WORD(buttons(in, owner), L"ok");
    // Focus cues hidden, so the primary button has no inner outline to find at x 1.
    set_ui_state(primary, UIS_SET, UISF_HIDEFOCUS);
    dib canvas(80, 26, kSentinel);
    // Asks the button to paint its own client area into the canvas, so the colours checked below
    // reach it through the common-controls drawing path rather than a built notification.
    SendMessageW(primary, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(canvas.dc()), PRF_CLIENT);
    CHECK(canvas.at(0, 0) == kBackground);
    // Border colour of the normal primary case at x 0; fill at x 3.
    CHECK(canvas.at(0, 13) == RGB(176, 20, 44));
    CHECK(canvas.at(3, 13) == RGB(220, 31, 61));
    // The caption is drawn in white over the fill.
    CHECK(canvas.count(RGB(255, 255, 255), 10, 4, 70, 22) > 0);
    DestroyWindow(owner);
}

void case_custom_draw_passed_on() {
    installer in;
    HWND owner = make_owner();
    HWND button = push_button(owner, 1, 10, 10);
    HWND plain = label(owner, 10, 50);
    HWND inner_page = page(owner, 10, 100, 300, 200);
    HWND inner_button = push_button(inner_page, 2, 10, 10);
    CHECK_WORD(buttons(in, owner), L"ok");
    CHECK_WORD(attach(in, owner, plain), L"ok");
    HWND unhooked = push_button(owner, 3, 100, 10);

    struct pass_case {
        const char* name;
        HWND sender;
        DWORD stage;
        UINT code;
    };
    // Each case must reach the owner's own procedure unchanged: a later drawing stage, a code
    // other than NM_CUSTOMDRAW, an attached label as sender, a button whose parent is another
    // page, and a push button made after buttons ran.
    const pass_case cases[] = {
        {"post-paint stage", button, CDDS_POSTPAINT, static_cast<UINT>(NM_CUSTOMDRAW)},
        {"item pre-paint stage", button, CDDS_ITEMPREPAINT, static_cast<UINT>(NM_CUSTOMDRAW)},
        {"another code", button, CDDS_PREPAINT, static_cast<UINT>(NM_CLICK)},
        {"drag surface sender", plain, CDDS_PREPAINT, static_cast<UINT>(NM_CUSTOMDRAW)},
        {"sender of another parent", inner_button, CDDS_PREPAINT, static_cast<UINT>(NM_CUSTOMDRAW)},
        {"unhooked sender", unhooked, CDDS_PREPAINT, static_cast<UINT>(NM_CUSTOMDRAW)},
    };
    for (const pass_case& c : cases) {
        std::printf("  case %s\n", c.name);
        dib canvas(80, 26, kSentinel);
        const int before = log_of(owner).notifications;
        const LRESULT r =
            custom_draw(owner, c.sender, canvas.dc(), RECT{0, 0, 80, 26}, 0, c.stage, c.code);
        CHECK(r != CDRF_SKIPDEFAULT);
        CHECK(log_of(owner).notifications == before + 1);
        CHECK(canvas.at(0, 0) == kSentinel);
    }
    // A notification the plug-in paints is consumed and never reaches the owner's log.
    const int before = log_of(owner).notifications;
    CHECK(painted_by_plugin(owner, button));
    CHECK(log_of(owner).notifications == before);
    DestroyWindow(owner);
}

// ---- caption ------------------------------------------------------------------------------
std::wstring g_drawn_text;
// Flags and count of the plug-in's latest DrawTextW call, set by record_draw_text together with
// the text above.
UINT g_drawn_flags = 0;
int g_drawn_count = 0;
using draw_text_fn = int(WINAPI*)(HDC, LPCWSTR, int, LPRECT, UINT);
// The real DrawTextW from the patch, so the caption is still drawn after its arguments are
// recorded.
draw_text_fn g_real_draw_text = nullptr;

int WINAPI record_draw_text(HDC dc, LPCWSTR text, int count, LPRECT rect, UINT flags) {
    g_drawn_text = text;
    g_drawn_count = count;
    g_drawn_flags = flags;
    return g_real_draw_text(dc, text, count, rect, flags);
}

void case_caption() {
    installer in;
    HWND owner = make_owner();
    HWND button = push_button(owner, 1, 10, 10, L"&Next");
    CHECK_WORD(buttons(in, owner), L"ok");
    // Only the plug-in's own import of DrawTextW is replaced; the host's calls go to the real
    // function.
    auto patch = PATCH_IMPORT(g.module, "user32.dll", DrawTextW, record_draw_text);
    CHECK(patch.active());
    g_real_draw_text = patch.original();
    // The flags every caption is expected with: one line, centred both ways.
    const UINT base = DT_CENTER | DT_VCENTER | DT_SINGLELINE;

    // Accelerators shown: the caption goes out with its ampersand, count -1 for a null-terminated
    // string, and no DT_HIDEPREFIX.
    set_ui_state(button, UIS_CLEAR, UISF_HIDEACCEL);
    CHECK(painted_by_plugin(owner, button));
    CHECK_WORD(g_drawn_text, L"&Next");
    CHECK(g_drawn_count == -1);
    CHECK(g_drawn_flags == base);

    set_ui_state(button, UIS_SET, UISF_HIDEACCEL);
    CHECK(painted_by_plugin(owner, button));
    CHECK(g_drawn_flags == (base | DT_HIDEPREFIX));

    // Right-to-left reading order on the button adds DT_RTLREADING to the flags.
    SetWindowLongW(button, GWL_EXSTYLE, GetWindowLongW(button, GWL_EXSTYLE) | WS_EX_RTLREADING);
    CHECK(painted_by_plugin(owner, button));
    CHECK((g_drawn_flags & DT_RTLREADING) != 0);

    // 300 characters, so the check sees the caption cut to its first 255.
    const std::wstring long_caption(300, L'W');
    SetWindowTextW(button, long_caption.c_str());
    CHECK(painted_by_plugin(owner, button));
    CHECK_WORD(g_drawn_text, long_caption.substr(0, 255));
    DestroyWindow(owner);
}

// ---- high contrast ------------------------------------------------------------------------
int g_contrast_mode = 0;  // 1: high contrast on, 2: the query fails
using spi_fn = BOOL(WINAPI*)(UINT, UINT, PVOID, UINT);
spi_fn g_real_spi = nullptr;

// Fakes only SPI_GETHIGHCONTRAST in the plug-in's import; a structure whose cbSize is wrong fails,
// so the plug-in must fill it in properly. Every other action goes to the real function.
BOOL WINAPI fake_spi(UINT action, UINT param, PVOID data, UINT ini) {
    if (action == SPI_GETHIGHCONTRAST) {
        if (g_contrast_mode == 2) {
            return FALSE;
        }
        auto* hc = static_cast<HIGHCONTRASTW*>(data);
        if (hc->cbSize != sizeof(HIGHCONTRASTW)) {
            return FALSE;
        }
        hc->dwFlags = g_contrast_mode == 1 ? (HCF_HIGHCONTRASTON | HCF_AVAILABLE) : HCF_AVAILABLE;
        hc->lpszDefaultScheme = nullptr;
        return TRUE;
    }
    return g_real_spi(action, param, data, ini);
}

void case_high_contrast() {
    installer in;
    HWND owner = make_owner();
    HWND button = push_button(owner, 1, 10, 10);
    CHECK_WORD(buttons(in, owner), L"ok");
    auto patch = PATCH_IMPORT(g.module, "user32.dll", SystemParametersInfoW, fake_spi);
    CHECK(patch.active());
    g_real_spi = patch.original();

    // With high contrast on, the plug-in passes the notification on and paints nothing: all 80 *
    // 26 = 2080 pixels keep the sentinel.
    g_contrast_mode = 1;
    dib canvas(80, 26, kSentinel);
    const int before = log_of(owner).notifications;
    CHECK(custom_draw(owner, button, canvas.dc(), RECT{0, 0, 80, 26}, 0) != CDRF_SKIPDEFAULT);
    CHECK(log_of(owner).notifications == before + 1);
    CHECK(canvas.count(kSentinel, 0, 0, 80, 26) == 80 * 26);
    // The system draws it in its own colours.
    dib real(80, 26, kSentinel);
    SendMessageW(button, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(real.dc()), PRF_CLIENT);
    CHECK(real.count(RGB(220, 31, 61), 0, 0, 80, 26) == 0);

    g_contrast_mode = 2;  // unknown: the plug-in draws
    CHECK(painted_by_plugin(owner, button));
    // Off again, the plug-in paints as usual.
    g_contrast_mode = 0;
    CHECK(painted_by_plugin(owner, button));
    DestroyWindow(owner);
}

// ---- failing hooks ------------------------------------------------------------------------
int g_subclass_successes_left = 0;
using set_subclass_fn = BOOL(WINAPI*)(HWND, SUBCLASSPROC, UINT_PTR, DWORD_PTR);
// The real SetWindowSubclass from the patch, used for the calls that are let through.
set_subclass_fn g_real_set_subclass = nullptr;

// Lets g_subclass_successes_left calls through and fails every later one, so a case picks exactly
// which hook in a sequence fails.
BOOL WINAPI flaky_set_subclass(HWND w, SUBCLASSPROC proc, UINT_PTR id, DWORD_PTR ref) {
    if (g_subclass_successes_left <= 0) {
        return FALSE;
    }
    --g_subclass_successes_left;
    return g_real_set_subclass(w, proc, id, ref);
}

void case_subclass_failed() {
    installer in;
    details_page d = make_details_page();
    {
        auto patch = PATCH_IMPORT(g.module, "comctl32.dll", SetWindowSubclass, flaky_set_subclass);
        CHECK(patch.active());
        g_real_set_subclass = patch.original();
        // No success allowed, so the attach's first hook fails.
        g_subclass_successes_left = 0;
        CHECK_WORD(attach(in, d.owner, d.label), L"subclass_failed");
        g_subclass_successes_left = 1;  // the page is hooked, the list is not
        CHECK_WORD(details(in, d.owner, d.list, d.label, d.box, d.second),
                   L"details_subclass_failed");
    }
    // The failed slot is empty: showing the list changes no companion.
    ShowWindow(d.list, SW_SHOW);
    CHECK(visible_style(d.label) && visible_style(d.box) && visible_style(d.second));
    ShowWindow(d.list, SW_HIDE);
    // With the hooks working again the same binding succeeds.
    CHECK_WORD(details(in, d.owner, d.list, d.label, d.box, d.second), L"ok");

    // A rebinding whose hook fails empties the slot; the list it failed for keeps its old hook,
    // and its end must not undo the binding that takes the slot next.
    {
        auto patch = PATCH_IMPORT(g.module, "comctl32.dll", SetWindowSubclass, flaky_set_subclass);
        // One success: the page hook goes through and the list hook fails, emptying the slot the
        // list held.
        g_subclass_successes_left = 1;
        CHECK_WORD(details(in, d.owner, d.list, d.label, nullptr, nullptr),
                   L"details_subclass_failed");
    }
    details_page e = make_details_page();
    CHECK_WORD(details(in, e.owner, e.list, e.label, e.box, e.second), L"ok");
    // Only the first installer's windows go; the second page's list must still hide and show its
    // companions afterwards.
    DestroyWindow(d.owner);
    ShowWindow(e.list, SW_SHOW);
    CHECK(!visible_style(e.label) && !visible_style(e.box));
    ShowWindow(e.list, SW_HIDE);
    CHECK(visible_style(e.label) && visible_style(e.box));
    DestroyWindow(e.owner);
}

// ---- dragging -----------------------------------------------------------------------------
void case_drag() {
    installer in;
    // Patched for the whole case, so every click_drags here reaches the plug-in with its faked
    // position.
    auto patch = PATCH_IMPORT(g.module, "user32.dll", GetMessagePos, fake_message_pos);
    CHECK(patch.active());
    HWND owner = make_owner();
    HWND p = page(owner);
    HWND plain = label(p, 20, 20, 100, 20);
    HWND button = push_button(p, 1, 20, 60);
    HWND edit = make_window(L"Edit", L"", WS_CHILD | WS_VISIBLE, p, 20, 100, 100, 20);
    HWND list = make_window(WC_LISTVIEWW, L"", WS_CHILD | WS_VISIBLE, p, 200, 100, 100, 80);
    HWND icon = label(p, 200, 20, 32, 32, SS_NOTIFY | SS_ICON | SS_REALSIZECONTROL);
    // Sizes the icon explicitly after creation, so middle_of finds a point inside it.
    SetWindowPos(icon, nullptr, 200, 20, 32, 32, SWP_NOZORDER);
    HWND clickable_text = label(p, 300, 20, 80, 20, SS_NOTIFY);
    // Page and label become drag surfaces, and buttons runs before any click.
    CHECK_WORD(attach(in, owner, p), L"ok");
    CHECK_WORD(attach(in, owner, plain), L"ok");
    CHECK_WORD(buttons(in, owner), L"ok");

    RECT pr;
    GetWindowRect(p, &pr);
    // A point on the bare page: inside it the controls reach at most x 380 (the clickable text at
    // 300 plus 80) and y 180 (the list at 100 plus 80), and the page is 560 by 440.
    const POINT bare{pr.left + 400, pr.top + 300};
    // Attached surfaces drag, including the page clicked where its attached label sits; a button,
    // edit, list or clickable text under the point does not.
    CHECK(click_drags(plain, owner, middle_of(plain)));
    CHECK(click_drags(p, owner, bare));
    CHECK(click_drags(p, owner, middle_of(plain)));
    CHECK(!click_drags(button, owner, middle_of(button)));
    CHECK(!click_drags(p, owner, middle_of(edit)));
    CHECK(!click_drags(p, owner, middle_of(list)));
    CHECK(!click_drags(p, owner, middle_of(clickable_text)));
    // The same left press reported with MK_RBUTTON instead of MK_LBUTTON does not drag.
    CHECK(!click_drags(p, owner, bare, MK_RBUTTON));
    // A disabled installer window is not dragged.
    EnableWindow(owner, FALSE);
    CHECK(!click_drags(p, owner, bare));
    EnableWindow(owner, TRUE);
    // A hidden control is looked through.
    ShowWindow(edit, SW_HIDE);
    CHECK(click_drags(p, owner, middle_of(edit)));
    // A clickable icon drags only once it has been attached.
    CHECK(!click_drags(p, owner, middle_of(icon)));
    CHECK_WORD(attach(in, owner, icon), L"ok");
    CHECK(click_drags(p, owner, middle_of(icon)));
    DestroyWindow(owner);

    // Nesting: a label 15 levels below the installer window drags, one 16 levels below not.
    for (int depth : {15, 16}) {
        HWND top = make_owner(50, 50, 400, 400);
        HWND parent = top;
        // Makes depth - 1 nested boxes, each 4 pixels smaller; the label in the innermost is depth
        // levels below top, so 15 means 14 boxes.
        for (int level = 1; level < depth; ++level) {
            parent = make_window(L"CanvasHostBox", L"", WS_CHILD | WS_VISIBLE, parent, 2, 2,
                                 380 - 4 * level, 380 - 4 * level);
        }
        HWND deep = label(parent, 2, 2, 60, 20);
        CHECK_WORD(attach(in, top, deep), L"ok");
        std::printf("  depth %d\n", depth);
        CHECK(click_drags(deep, top, middle_of(deep)) == (depth == 15));
        DestroyWindow(top);
    }
}

// ---- details list -------------------------------------------------------------------------
// The show commands the plug-in passes, in order, recorded as the drawing calls are.
struct show_call {
    HWND window;
    int command;
    bool operator==(const show_call&) const = default;
};
// Calls recorded while the ShowWindow import is patched; each step clears it before the call it
// checks.
std::vector<show_call> g_show_calls;
using show_window_fn = BOOL(WINAPI*)(HWND, int);
show_window_fn g_real_show_window = nullptr;

BOOL WINAPI record_show_window(HWND window, int command) {
    g_show_calls.push_back(show_call{window, command});
    return g_real_show_window(window, command);
}

// Prints the recorded calls, so a failed comparison can be read in the log.
void print_show_calls() {
    for (const show_call& c : g_show_calls) {
        std::printf("  ShowWindow(%p, %d)\n", static_cast<void*>(c.window), c.command);
    }
}

void case_details_companions() {
    installer in;
    details_page d = make_details_page();
    ShowWindow(d.second, SW_HIDE);  // already hidden: must stay hidden
    // Binding alone changes no visibility: label and box stay shown.
    CHECK_WORD(details(in, d.owner, d.list, d.label, d.box, d.second), L"ok");
    CHECK(visible_style(d.label) && visible_style(d.box));

    {
        // Only the plug-in's ShowWindow calls are recorded; the host's own calls on the list go
        // straight to the real function.
        auto patch = PATCH_IMPORT(g.module, "user32.dll", ShowWindow, record_show_window);
        CHECK(patch.active());
        g_real_show_window = patch.original();
        // Focus and active window taken before the run, to show that bringing the companions back
        // changes neither.
        HWND focus_before = GetFocus();
        HWND active_before = GetActiveWindow();
        g_show_calls.clear();
        ShowWindow(d.list, SW_SHOW);
        CHECK(!visible_style(d.label) && !visible_style(d.box) && !visible_style(d.second));
        // Exactly the visible companions are hidden; the hidden second label is left alone.
        CHECK(g_show_calls == (std::vector<show_call>{{d.label, SW_HIDE}, {d.box, SW_HIDE}}));
        print_show_calls();
        g_show_calls.clear();
        ShowWindow(d.list, SW_HIDE);
        CHECK(visible_style(d.label) && visible_style(d.box));
        CHECK(!visible_style(d.second));
        // They come back shown without being activated.
        CHECK(g_show_calls == (std::vector<show_call>{{d.label, SW_SHOWNA}, {d.box, SW_SHOWNA}}));
        print_show_calls();
        CHECK(GetFocus() == focus_before);
        CHECK(GetActiveWindow() == active_before);
    }

    // Shown or hidden along with its parent: no companion changes.
    ShowWindow(d.list, SW_SHOW);
    ShowWindow(d.second, SW_SHOW);
    // SW_PARENTCLOSING in lParam marks a change caused by the parent rather than a ShowWindow on
    // the list, so the second label shown just above stays visible.
    SendMessageW(d.list, WM_SHOWWINDOW, FALSE, SW_PARENTCLOSING);
    CHECK(!visible_style(d.label) && !visible_style(d.box) && visible_style(d.second));
    // The same binding again applies a further show: the second label, visible since, hides
    // and comes back with the others.
    CHECK_WORD(details(in, d.owner, d.list, d.label, d.box, d.second), L"ok");
    CHECK(!visible_style(d.second));
    ShowWindow(d.list, SW_HIDE);
    CHECK(visible_style(d.label) && visible_style(d.box) && visible_style(d.second));

    // Rebinding with another text box first restores what the old binding hid.
    HWND box2 =
        make_window(L"Edit", L"", WS_CHILD | WS_VISIBLE | ES_MULTILINE, d.page, 320, 250, 200, 60);
    ShowWindow(d.list, SW_SHOW);
    CHECK(!visible_style(d.box));
    // Rebinding while the list is shown: the old box and second label come back, and the new
    // binding at once hides the label and the new box, as the list is still visible.
    CHECK_WORD(details(in, d.owner, d.list, d.label, box2, nullptr), L"ok");
    CHECK(visible_style(d.box) && visible_style(d.second));
    CHECK(!visible_style(d.label) && !visible_style(box2));
    ShowWindow(d.list, SW_HIDE);
    CHECK(visible_style(d.label) && visible_style(box2));

    // Only the primary label.
    CHECK_WORD(details(in, d.owner, d.list, d.label, nullptr, nullptr), L"ok");
    ShowWindow(d.list, SW_SHOW);
    CHECK(!visible_style(d.label) && visible_style(d.box) && visible_style(box2));
    ShowWindow(d.list, SW_HIDE);
    CHECK(visible_style(d.label));

    // The page was made a drag surface.
    {
        // A point near the page's lower right corner, away from every control on it.
        auto patch = PATCH_IMPORT(g.module, "user32.dll", GetMessagePos, fake_message_pos);
        RECT pr;
        GetWindowRect(d.page, &pr);
        CHECK(click_drags(d.page, d.owner, POINT{pr.right - 20, pr.bottom - 20}));
    }
    DestroyWindow(d.owner);
}

void case_details_validation() {
    installer in;
    details_page d = make_details_page();
    // A second page in the same installer window; its label cannot be a companion for the first
    // page's list.
    HWND other_page = page(d.owner, 10, 10, 100, 100);
    HWND foreign_label = label(other_page, 5, 5);
    // A page nested in the first page, so its list's page is not a child of the installer window
    // itself.
    HWND nested_page = page(d.page, 400, 300, 150, 130);
    HWND nested_list = make_window(WC_LISTVIEWW, L"", WS_CHILD, nested_page, 0, 0, 50, 50);
    HWND nested_label = label(nested_page, 0, 60);
    HWND not_a_list = label(d.page, 300, 10);

    struct invalid_case {
        const char* name;
        HWND owner, list, label, box, second;
    };
    // Each case breaks one rule and must be refused with the same word.
    const invalid_case cases[] = {
        {"list as a companion", d.owner, d.list, d.list, nullptr, nullptr},
        {"same label twice", d.owner, d.list, d.label, nullptr, d.label},
        {"companion on another page", d.owner, d.list, foreign_label, nullptr, nullptr},
        {"page not a child of the installer", d.owner, nested_list, nested_label, nullptr, nullptr},
        {"list of the wrong class", d.owner, not_a_list, d.label, nullptr, nullptr},
        {"text box of the wrong class", d.owner, d.list, d.label, d.second, nullptr},
        {"second label of the wrong class", d.owner, d.list, d.label, nullptr, d.box},
        {"no label", d.owner, d.list, nullptr, d.box, nullptr},
        {"no installer window", nullptr, d.list, d.label, nullptr, nullptr},
    };
    for (const invalid_case& c : cases) {
        std::printf("  case %s\n", c.name);
        CHECK_WORD(details(in, c.owner, c.list, c.label, c.box, c.second),
                   L"invalid_details_target");
    }
    // Nothing was bound: showing the list changes nothing.
    ShowWindow(d.list, SW_SHOW);
    CHECK(visible_style(d.label));
    ShowWindow(d.list, SW_HIDE);

    // Two slots.
    details_page e = make_details_page();
    details_page f = make_details_page();
    // Two bindings fit; the third answers details_limit until destroying a bound list frees its
    // slot.
    CHECK_WORD(details(in, d.owner, d.list, d.label, nullptr, nullptr), L"ok");
    CHECK_WORD(details(in, e.owner, e.list, e.label, nullptr, nullptr), L"ok");
    CHECK_WORD(details(in, f.owner, f.list, f.label, nullptr, nullptr), L"details_limit");
    DestroyWindow(e.list);
    CHECK_WORD(details(in, f.owner, f.list, f.label, nullptr, nullptr), L"ok");
    // The freed slot works: showing the new list hides its label.
    ShowWindow(f.list, SW_SHOW);
    CHECK(!visible_style(f.label));
    for (HWND w : {d.owner, e.owner, f.owner}) {
        DestroyWindow(w);
    }
}

void case_scroll_bar() {
    installer in;
    details_page d = make_details_page();
    // One line fits the box, so the binding removes the vertical scroll bar the box was created
    // with.
    SetWindowTextW(d.box, L"one line");
    CHECK_WORD(details(in, d.owner, d.list, d.label, d.box, nullptr), L"ok");
    CHECK((GetWindowLongW(d.box, GWL_STYLE) & WS_VSCROLL) == 0);

    // Forty pixels tall for thirty lines, with its scroll bar hidden first, so the binding must
    // turn it back on.
    HWND tall = make_window(L"Edit", L"", WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE, d.page,
                            320, 250, 200, 40);
    std::wstring text;
    for (int i = 0; i < 30; ++i) {
        text += L"line " + std::to_wstring(i) + L"\r\n";
    }
    SetWindowTextW(tall, text.c_str());
    ShowScrollBar(tall, SB_VERT, FALSE);
    SCROLLINFO info{sizeof(info), SIF_RANGE | SIF_PAGE, 0, 0, 0, 0, 0};
    GetScrollInfo(tall, SB_VERT, &info);
    // Printed to show that the text really overflows the box.
    std::printf("  tall box: page %u range %d..%d\n", info.nPage, info.nMin, info.nMax);
    CHECK_WORD(details(in, d.owner, d.list, d.label, tall, nullptr), L"ok");
    CHECK((GetWindowLongW(tall, GWL_STYLE) & WS_VSCROLL) != 0);
    DestroyWindow(d.owner);
}

// A companion that answers its own hiding and showing by announcing the opposite for the list,
// as an installer page might.
struct ping_pong {
    // Shared with ping_proc, which gets no pointer to the case: the list to announce to, the page
    // and installer for a re-entrant Details request, the answers left, and the hide-or-show
    // events the label saw.
    HWND list = nullptr;
    details_page* page = nullptr;
    installer* in = nullptr;
    int toggles_left = 0;
    int events = 0;
    bool ask_details = false;
    std::wstring details_answer;
};
// Global because the subclass procedure has no other way to reach it; each use resets it first.
ping_pong g_ping;

LRESULT CALLBACK ping_proc(HWND w, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR,
                           DWORD_PTR) {
    // lParam 0 marks a direct ShowWindow on the label; changes caused by a parent are ignored.
    // wParam is TRUE when the label is being shown.
    if (message == WM_SHOWWINDOW && lparam == 0) {
        ++g_ping.events;
        if (g_ping.ask_details) {
            g_ping.ask_details = false;
            details_page& d = *g_ping.page;
            // Asked while the plug-in is still in its show-or-hide pass for this slot.
            g_ping.details_answer = details(*g_ping.in, d.owner, d.list, d.label, d.box, d.second);
        }
        if (g_ping.toggles_left > 0) {
            --g_ping.toggles_left;
            // Announces the label's own new state as the list's: hidden by a shown list, it says
            // the list is hidden, which makes the plug-in show the companions, and so on.
            SendMessageW(g_ping.list, WM_SHOWWINDOW, wparam == 0 ? FALSE : TRUE, 0);
        }
    }
    return DefSubclassProc(w, message, wparam, lparam);
}

void case_details_reentrant() {
    installer in;
    details_page d = make_details_page();
    CHECK_WORD(details(in, d.owner, d.list, d.label, d.box, d.second), L"ok");
    // Identifier 1, removed with the same pair at the end of the case.
    SetWindowSubclass(d.label, ping_proc, 1, 0);
    g_ping = ping_pong{};
    g_ping.list = d.list;
    g_ping.page = &d;
    g_ping.in = &in;

    // A request during the run for the same slot: Details is refused meanwhile.
    g_ping.ask_details = true;
    SendMessageW(d.list, WM_SHOWWINDOW, TRUE, 0);
    CHECK_WORD(g_ping.details_answer, L"details_busy");
    CHECK(!visible_style(d.label) && !visible_style(d.box));
    SendMessageW(d.list, WM_SHOWWINDOW, FALSE, 0);
    CHECK(visible_style(d.label) && visible_style(d.box) && visible_style(d.second));

    // The label's answers alternate: the first says the list is hidden, the second shown, and
    // so on. Six answers: the sixth (shown) arrives during the sixth pass and the seventh
    // applies it, so the companions end hidden.
    g_ping.events = 0;
    g_ping.toggles_left = 6;
    SendMessageW(d.list, WM_SHOWWINDOW, TRUE, 0);
    CHECK(g_ping.events == 7);
    CHECK(!visible_style(d.label) && !visible_style(d.box) && !visible_style(d.second));
    SendMessageW(d.list, WM_SHOWWINDOW, FALSE, 0);
    CHECK(visible_style(d.label) && visible_style(d.box) && visible_style(d.second));

    // Eight answers: the eighth (shown) arrives during the eighth pass, the last a run makes,
    // and is dropped; the companions stay as the seventh (hidden) left them.
    g_ping.events = 0;
    g_ping.toggles_left = 8;
    SendMessageW(d.list, WM_SHOWWINDOW, TRUE, 0);
    CHECK(g_ping.events == 8);
    CHECK(visible_style(d.label) && visible_style(d.box) && visible_style(d.second));

    // Endless answers: the run still ends, after eight passes.
    g_ping.events = 0;
    g_ping.toggles_left = 100000;
    SendMessageW(d.list, WM_SHOWWINDOW, TRUE, 0);
    std::printf("  label changes in one endless run: %d\n", g_ping.events);
    CHECK(g_ping.events == 8);
    g_ping.toggles_left = 0;
    // With the answers stopped, the same binding is accepted again, so the endless run released
    // the slot.
    CHECK_WORD(details(in, d.owner, d.list, d.label, d.box, d.second), L"ok");
    RemoveWindowSubclass(d.label, ping_proc, 1);
    DestroyWindow(d.owner);
}

// ---- unload -------------------------------------------------------------------------------
void case_unload() {
    // A fresh load, with GetMessagePos patched in the new module, so drags can be checked before
    // and after the unload notification.
    unload_plugin(g);
    g = load_plugin();
    installer in;
    auto patch = PATCH_IMPORT(g.module, "user32.dll", GetMessagePos, fake_message_pos);
    details_page d = make_details_page();
    HWND plain = label(d.page, 420, 10);
    HWND button = push_button(d.owner, 1, 420, 400);
    CHECK_WORD(attach(in, d.owner, plain), L"ok");
    CHECK_WORD(buttons(in, d.owner), L"ok");
    CHECK_WORD(details(in, d.owner, d.list, d.label, d.box, d.second), L"ok");
    // Attach, buttons and details together register for unload once.
    CHECK(registration.calls == 1);
    unload_fn callback = registration.callback;
    CHECK(callback != nullptr);
    if (callback == nullptr) {
        DestroyWindow(d.owner);
        return;
    }

    // Any other code changes nothing.
    CHECK(callback(2) == 0);
    // After code 2 the drag, the painting and the companion hiding all still work.
    CHECK(click_drags(plain, d.owner, middle_of(plain)));
    CHECK(painted_by_plugin(d.owner, button));
    ShowWindow(d.list, SW_SHOW);
    CHECK(!visible_style(d.label));

    // Unload: every hook goes; companions hidden for the list stay hidden.
    CHECK(callback(0) == 0);
    CHECK(!click_drags(plain, d.owner, middle_of(plain)));
    CHECK(!painted_by_plugin(d.owner, button));
    ShowWindow(d.list, SW_HIDE);
    CHECK(!visible_style(d.label));
    // Shown by hand, the label now stays visible while the list shows, since the list is no longer
    // hooked.
    ShowWindow(d.label, SW_SHOW);
    ShowWindow(d.list, SW_SHOW);
    CHECK(visible_style(d.label));

    // The table is free again and the notification is not registered twice.
    std::vector<HWND> labels;
    // Sixty-four new labels fill the whole table, which only works if the unload emptied it.
    for (int i = 0; i < 64; ++i) {
        labels.push_back(label(d.owner, (i % 8) * 70, 300 + (i / 8) * 20, 60, 18));
    }
    for (HWND l : labels) {
        CHECK_WORD(attach(in, d.owner, l), L"ok");
    }
    CHECK(registration.calls == 1);
    // The new attach hooked again, so the first label drags without a second registration.
    CHECK(click_drags(labels[0], d.owner, middle_of(labels[0])));

    // The installer's user interface ends after its windows are gone: only the tables clear.
    DestroyWindow(d.owner);
    // Code 1 after the windows are gone: the plug-in only clears its tables, and an attach on a
    // new window succeeds.
    CHECK(callback(1) == 0);
    HWND owner = make_owner();
    CHECK_WORD(attach(in, owner, owner), L"ok");
    DestroyWindow(owner);
}

// ---- display resolution -------------------------------------------------------------------
const wchar_t* kDesktopKey = L"Control Panel\\Desktop";

int dpi_child(int dpi) {
    // Whole steps with rounding: (dpi + 48) / 96 gives 1 at 120 (168 / 96), 2 at 144 (192 / 96)
    // and 2 at 192 (240 / 96); 96 and below use 1.
    const int scale = dpi <= 96 ? 1 : (dpi + 48) / 96;
    char name[64];
    std::snprintf(name, sizeof(name), "geometry at %d dpi", dpi);
    // The case lambda captures nothing, so resolution and scale reach it through these statics.
    static int s_dpi;
    static int s_scale;
    s_dpi = dpi;
    s_scale = scale;
    run_case(name, [] {
        HDC screen = GetDC(nullptr);
        const int actual = GetDeviceCaps(screen, LOGPIXELSX);
        ReleaseDC(nullptr, screen);
        std::printf("  resolution %d\n", actual);
        // The geometry checks only mean something if the registry setting took effect when this
        // process started.
        CHECK(actual == s_dpi);
        installer in;
        HWND owner = make_owner();
        HWND button = push_button(owner, 1, 10, 10);
        CHECK_WORD(buttons(in, owner), L"ok");
        const COLORREF red = RGB(220, 31, 61);
        const COLORREF hot_border = RGB(232, 51, 79);
        // Forty pixels tall, so row 20 is the vertical middle, away from the rounded corners.
        dib canvas(80, 40, kSentinel);
        CHECK(custom_draw(owner, button, canvas.dc(), RECT{0, 0, 80, 40}, CDIS_HOT) ==
              CDRF_SKIPDEFAULT);
        const int s = s_scale;
        // Outer border, then the inner outline s pixels inside it, fill between.
        CHECK(canvas.at(0, 20) == hot_border);
        CHECK(canvas.at(s, 20) == hot_border);
        CHECK(canvas.at(s + 1, 20) == red);
        for (int x = 1; x < s; ++x) {
            CHECK(canvas.at(x, 20) == red);
        }
        // The outline also lies scale pixels inside the top edge, and at 79 - scale inside the
        // right edge of the 80-pixel width.
        CHECK(canvas.at(40, s) == hot_border);
        CHECK(canvas.at(79 - s, 20) == hot_border);
        // The corners round with the scale: along each edge a corner ellipse 6 * s across
        // leaves 2 * s pixels of background before the border begins.
        int left_edge_start = 0;
        // Counts background pixels down the left edge and along the top edge until the rounded
        // corner gives way to the border.
        while (left_edge_start < 20 && canvas.at(0, left_edge_start) == kBackground) {
            ++left_edge_start;
        }
        int top_edge_start = 0;
        while (top_edge_start < 40 && canvas.at(top_edge_start, 0) == kBackground) {
            ++top_edge_start;
        }
        std::printf("  corner starts %d/%d\n", left_edge_start, top_edge_start);
        CHECK(left_edge_start == 2 * s);
        CHECK(top_edge_start == 2 * s);
        CHECK(canvas.at(0, 2 * s) == hot_border);
        // At scale 1 the pixel diagonally inside the corner is already drawn; from scale 2 on it
        // is still background.
        CHECK((canvas.at(1, 1) == kBackground) == (s >= 2));
        DestroyWindow(owner);
    });
    // The parent's case_dpi_child_process checks this exit code.
    return failed_cases() == 0 ? 0 : 1;
}

// Writes the logical resolution as LogPixels under the current user's desktop settings, before the
// child that is to use it starts.
bool set_logical_dpi(DWORD dpi) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kDesktopKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        return false;
    }
    const LONG rc = RegSetValueExW(key, L"LogPixels", 0, REG_DWORD,
                                   reinterpret_cast<const BYTE*>(&dpi), sizeof(dpi));
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

// Removes the value again so later runs start at the prefix's own resolution.
void clear_logical_dpi() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kDesktopKey, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
        RegDeleteValueW(key, L"LogPixels");
        RegCloseKey(key);
    }
}

// Resolution for the next child; main sets it before each run_case, since the case function takes
// no arguments.
int g_suite_dpi = 0;

void case_dpi_child_process() {
    CHECK(set_logical_dpi(static_cast<DWORD>(g_suite_dpi)));
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring command =
        L"\"" + std::wstring(exe) + L"\" --dpi-child " + std::to_wstring(g_suite_dpi);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    std::vector<wchar_t> line(command.begin(), command.end());
    line.push_back(L'\0');
    std::fflush(stdout);
    const BOOL started =
        CreateProcessW(exe, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CHECK(started);
    if (started) {
        // A child still running after 60 seconds is terminated with code 9 and fails both checks.
        const DWORD waited = WaitForSingleObject(pi.hProcess, 60000);
        CHECK(waited == WAIT_OBJECT_0);
        if (waited != WAIT_OBJECT_0) {
            TerminateProcess(pi.hProcess, 9);
        }
        DWORD code = 1;
        GetExitCodeProcess(pi.hProcess, &code);
        CHECK(code == 0);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    // Cleared whether or not the child started, so one resolution never carries into the next run.
    clear_logical_dpi();
}

// Default handling only: CanvasHostBox windows are plain containers with no behaviour of their
// own.
LRESULT CALLBACK box_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    return DefWindowProcW(w, m, wp, lp);
}

void register_box_class() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = box_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"CanvasHostBox";
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    RegisterClassW(&wc);
}

}  // namespace

int main(int argc, char** argv) {
    // Unbuffered, so nothing waits in a buffer when a child process writes to the same output.
    setvbuf(stdout, nullptr, _IONBF, 0);
    // List views and standard controls are registered before any case creates them.
    INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_LISTVIEW_CLASSES | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);
    register_box_class();
    // The foreign-windows child returns before load_plugin, so it runs without the plug-in.
    if (argc >= 5 && std::string(argv[1]) == "--foreign-windows") {
        return foreign_windows_child(argv[2], argv[3], argv[4]);
    }
    g = load_plugin();

    // A DPI child loads the plug-in and runs its one geometry case at the resolution set in the
    // registry.
    if (argc >= 3 && std::string(argv[1]) == "--dpi-child") {
        const int code = dpi_child(std::atoi(argv[2]));
        std::printf("child at %s dpi ends with %d\n", argv[2], code);
        return code;
    }
    if (argc >= 2 && std::string(argv[1]) == "--dpi-suite") {
        // These give scales 1, 1, 2 and 2 in dpi_child.
        for (int dpi : {96, 120, 144, 192}) {
            g_suite_dpi = dpi;
            char name[64];
            std::snprintf(name, sizeof(name), "painter in a process at %d dpi", dpi);
            run_case(name, case_dpi_child_process);
        }
        return finish();
    }

    // The behaviour cases share one loaded plug-in; case_lifetime and case_unload reload it so
    // that their registration counts start fresh.
    run_case("stack frame and status words", case_stack_frame);
    run_case("check order", case_check_order);
    run_case("windows of another process", case_foreign_process);
    run_case("unload registration lifetime", case_lifetime);
    run_case("target table limit and reuse", case_target_limit);
    run_case("buttons enumeration", case_buttons_enumeration);
    run_case("button colours by role and state", case_button_colours);
    run_case("painter restores the device context", case_painter_restores_context);
    run_case("button painted through common controls", case_real_paint);
    run_case("custom draw passed on", case_custom_draw_passed_on);
    run_case("caption text and flags", case_caption);
    run_case("high contrast", case_high_contrast);
    run_case("failing window hooks", case_subclass_failed);
    run_case("dragging", case_drag);
    run_case("details companions", case_details_companions);
    run_case("details validation and slots", case_details_validation);
    run_case("details scroll bar", case_scroll_bar);
    run_case("details re-entrant requests", case_details_reentrant);
    run_case("unload notification", case_unload);
    unload_plugin(g);
    return finish();
}
