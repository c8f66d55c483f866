/*
 * Supplies the host side of the plug-in tests: a check harness that counts failures per case, a
 * string stack and extra record handed to the plug-in's exports, loading of the plug-in library,
 * temporary rewriting of its import table, owner windows that log messages, and a 32-bit bitmap
 * whose pixels can be read back. Each test runs through run_case, which resets the per-case
 * failure count that check and check_text raise. It then drains the message queue before judging
 * the case. Exports are driven through installer::call, which builds the stack, calls the export
 * and pops the single result it must leave.
 */
#include "host_support.hpp"

#include <commctrl.h>

#include <cstdio>
#include <cstring>
#include <map>

namespace host {

// ---- checks -------------------------------------------------------------------------------
namespace {
int g_passed = 0;
int g_failed = 0;
// Counts failures in the current case only; run_case zeroes it before each case and reads it
// afterwards.
int g_case_failures = 0;
const char* g_case = "";
}  // namespace

void check(bool ok, const char* what, const char* file, int line) {
    if (!ok) {
        ++g_case_failures;
        // Only the part after the last '/' is printed, so "src/a.cpp" shows as "a.cpp"; a path
        // with only backslashes prints whole.
        const char* base = std::strrchr(file, '/');
        std::printf("  FAIL %s: %s (%s:%d)\n", g_case, what, base ? base + 1 : file, line);
        std::fflush(stdout);
    }
}

void check_text(const std::wstring& actual, const std::wstring& expected, const char* what,
                const char* file, int line) {
    if (actual != expected) {
        ++g_case_failures;
        const char* base = std::strrchr(file, '/');
        std::printf("  FAIL %s: %s is \"%ls\", expected \"%ls\" (%s:%d)\n", g_case, what,
                    actual.c_str(), expected.c_str(), base ? base + 1 : file, line);
        std::fflush(stdout);
    }
}

void run_case(const char* name, case_fn fn) {
    g_case = name;
    g_case_failures = 0;
    fn();
    // Messages posted during the case are dispatched now, so failures they cause still count
    // against this case.
    pump();
    if (g_case_failures == 0) {
        ++g_passed;
        std::printf("ok %s\n", name);
    } else {
        ++g_failed;
        std::printf("FAILED %s\n", name);
    }
    std::fflush(stdout);
}

int failed_cases() {
    return g_failed;
}

int finish() {
    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    std::fflush(stdout);
    return g_failed == 0 ? 0 : 1;
}

// ---- the installer ------------------------------------------------------------------------
registration_log registration;

namespace {

// The extra record hands this to the plug-in. It logs each call and answers whatever
// registration.answer the test set in advance.
int __stdcall register_unload(HMODULE module, unload_fn callback) {
    ++registration.calls;
    registration.module = module;
    registration.callback = callback;
    return registration.answer;
}

std::wstring text_of(installer_entry* e) {
    return std::wstring(reinterpret_cast<wchar_t*>(reinterpret_cast<unsigned char*>(e) +
                                                   offsetof(installer_entry, text)));
}

}  // namespace

installer::installer() {
    flags[7] = 0x10000;
    extra.flags = flags;
    extra.register_unload = register_unload;
    // A base entry stays under every call's texts, so below is never null and call's stack check
    // has an entry to compare against.
    push_text(L"sentinel");
}

installer::~installer() {
    // Frees whatever is left, including the sentinel and entries an export left behind.
    while (top != nullptr) {
        installer_entry* e = top;
        top = e->next;
        GlobalFree(e);
    }
}

void installer::push_text(const std::wstring& text) {
    const std::size_t units = 1024;
    // GPTR gives zeroed fixed memory: 8 bytes ahead of 1024 wide characters, so a text and its
    // terminator must fit in 1024 units.
    auto* e = static_cast<installer_entry*>(GlobalAlloc(GPTR, units * 2 + 8));
    std::wmemcpy(reinterpret_cast<wchar_t*>(reinterpret_cast<unsigned char*>(e) +
                                            offsetof(installer_entry, text)),
                 text.c_str(), text.size() + 1);
    e->next = top;
    top = e;
}

std::wstring installer::call(export_fn fn, HWND owner, const std::vector<std::wstring>& texts,
                             bool with_extra) {
    installer_entry* below = top;
    // Pushing in reverse puts the first text on top: for {"a","b"}, "b" is pushed, then "a".
    for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
        push_text(*it);
    }
    wchar_t variables[64] = {};
    // When with_extra is false, the extra record is withheld.
    fn(owner, string_size, variables, &top, with_extra ? &extra : nullptr);
    if (top == below) {
        return L"<none>";
    }
    installer_entry* word = top;
    // The stack must hold exactly one entry above below. If an export left its inputs or pushed
    // two results, the call stops here, and those entries are freed only by the destructor.
    if (word->next != below) {
        return L"<stack damaged>";
    }
    std::wstring result = text_of(word);
    top = word->next;
    GlobalFree(word);
    return result;
}

std::wstring handle_text(HWND window) {
    // Gives the handle value as decimal text; a handle of 0x1A2 gives "418".
    return std::to_wstring(static_cast<long>(reinterpret_cast<INT_PTR>(window)));
}

plugin load_plugin() {
    plugin p;
    // If the library won't load or lacks any of the three exports, the process ends with code 3.
    p.module = LoadLibraryW(L"BrelvantaCanvas.dll");
    if (p.module == nullptr) {
        std::printf("cannot load BrelvantaCanvas.dll (error %lu)\n", GetLastError());
        std::fflush(stdout);
        ExitProcess(3);
    }
    p.attach =
        reinterpret_cast<export_fn>(reinterpret_cast<void*>(GetProcAddress(p.module, "Attach")));
    p.buttons =
        reinterpret_cast<export_fn>(reinterpret_cast<void*>(GetProcAddress(p.module, "Buttons")));
    p.details =
        reinterpret_cast<export_fn>(reinterpret_cast<void*>(GetProcAddress(p.module, "Details")));
    if (!p.attach || !p.buttons || !p.details) {
        std::printf("BrelvantaCanvas.dll lacks an export\n");
        ExitProcess(3);
    }
    // The log is reset after each load, so it covers only calls made to this copy of the library.
    registration = registration_log{};
    return p;
}

void unload_plugin(plugin& p) {
    if (p.module != nullptr) {
        FreeLibrary(p.module);
    }
    p = plugin{};
}

// ---- import patching ----------------------------------------------------------------------
raw_import_patch::raw_import_patch(HMODULE module, const char* dll, const char* function,
                                   void* replacement) {
    auto* base = reinterpret_cast<unsigned char*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    auto* desc = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
    for (; desc->Name != 0; ++desc) {
        if (lstrcmpiA(reinterpret_cast<const char*>(base + desc->Name), dll) != 0) {
            continue;
        }
        // Name thunks and address slots run in parallel, so the n-th name belongs to the n-th slot
        // the loader filled.
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + desc->OriginalFirstThunk);
        auto* addresses = reinterpret_cast<IMAGE_THUNK_DATA*>(base + desc->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++addresses) {
            // Imports by ordinal carry no name to compare and are skipped.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            const auto* by_name =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) == 0) {
                // The scan doesn't stop at a match, so with duplicates the last matching slot is
                // patched.
                slot_ = reinterpret_cast<void**>(&addresses->u1.Function);
            }
        }
    }
    // With no match the patch stays inactive, and its destructor does nothing.
    if (slot_ == nullptr) {
        std::printf("  import %s!%s not found\n", dll, function);
        return;
    }
    DWORD old = 0;
    // Import slots may be read-only, so protection is lifted for the write and put back
    // afterwards.
    VirtualProtect(slot_, sizeof(void*), PAGE_READWRITE, &old);
    original_ = *slot_;
    *slot_ = replacement;
    VirtualProtect(slot_, sizeof(void*), old, &old);
}

raw_import_patch::~raw_import_patch() {
    if (slot_ != nullptr) {
        DWORD old = 0;
        VirtualProtect(slot_, sizeof(void*), PAGE_READWRITE, &old);
        *slot_ = original_;
        VirtualProtect(slot_, sizeof(void*), old, &old);
    }
}

// ---- windows ------------------------------------------------------------------------------
namespace {

// operator[] creates an empty log for any window not yet seen, so log_of never fails.
std::map<HWND, owner_log> g_owner_logs;
constexpr UINT_PTR kOwnerHookId = 0x484F5354;

LRESULT CALLBACK owner_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR id,
                            DWORD_PTR) {
    switch (message) {
        case WM_NCLBUTTONDOWN:
            // Caption presses are counted and answered with 0, so no system move loop starts.
            // Other hit areas go on to default handling.
            if (wparam == HTCAPTION) {
                owner_log& log = g_owner_logs[window];
                ++log.caption_presses;
                log.last_press = lparam;
                return 0;  // no system move loop in a test
            }
            break;
        case WM_NOTIFY:
            ++g_owner_logs[window].notifications;
            break;
        case WM_NCDESTROY:
            // NCDESTROY is the window's last message, so the subclass and its log are dropped
            // here.
            RemoveWindowSubclass(window, owner_proc, id);
            g_owner_logs.erase(window);
            break;
        default:
            break;
    }
    return DefSubclassProc(window, message, wparam, lparam);
}

}  // namespace

HWND make_window(const wchar_t* cls, const wchar_t* text, DWORD style, HWND parent, int x, int y,
                 int w, int h, int id, DWORD ex_style) {
    // The id goes through the menu parameter, which child windows take as their control id.
    return CreateWindowExW(ex_style, cls, text, style, x, y, w, h, parent,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                           GetModuleHandleW(nullptr), nullptr);
}

HWND make_owner(int x, int y, int w, int h) {
    HWND owner = make_window(L"#32770", L"Installer", WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN,
                             nullptr, x, y, w, h);
    SetWindowSubclass(owner, owner_proc, kOwnerHookId, 0);
    // Each owner starts with a zero log, replacing any log left under a reused handle.
    g_owner_logs[owner] = owner_log{};
    return owner;
}

owner_log& log_of(HWND owner) {
    return g_owner_logs[owner];
}

void pump() {
    MSG msg;
    // Drains the queue without blocking and returns once it is empty.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// ---- pixels -------------------------------------------------------------------------------
dib::dib(int w, int h, COLORREF fill) : w_(w), h_(h) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = w;
    // A negative height makes row 0 the top, so pixel (x, y) lives at y * width + x.
    info.bmiHeader.biHeight = -h;  // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    HDC screen = GetDC(nullptr);
    dc_ = CreateCompatibleDC(screen);
    ReleaseDC(nullptr, screen);
    void* bits = nullptr;
    bitmap_ = CreateDIBSection(dc_, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    bits_ = static_cast<std::uint32_t*>(bits);
    old_ = SelectObject(dc_, bitmap_);
    // Memory holds pixels as 0x00RRGGBB while COLORREF is 0x00BBGGRR, so red 0x0000FF becomes
    // 0xFF0000.
    const std::uint32_t pixel = (GetRValue(fill) << 16) | (GetGValue(fill) << 8) |
                                static_cast<std::uint32_t>(GetBValue(fill));
    GdiFlush();
    for (int i = 0; i < w * h; ++i) {
        bits_[i] = pixel;
    }
}

dib::~dib() {
    SelectObject(dc_, old_);
    DeleteObject(bitmap_);
    DeleteDC(dc_);
}

COLORREF dib::at(int x, int y) const {
    // GDI may batch drawing, so it is flushed before the memory is read directly.
    GdiFlush();
    const std::uint32_t p = bits_[y * w_ + x];
    return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
}

// Counts matches in the half-open rectangle [x0, x1) by [y0, y1); count(c, 0, 0, 2, 3) tests six
// pixels.
int dib::count(COLORREF c, int x0, int y0, int x1, int y1) const {
    int n = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            if (at(x, y) == c) {
                ++n;
            }
        }
    }
    return n;
}

}  // namespace host
