// What the host program needs to play the installer around the plug-in: a tiny check harness
// that ends with "N passed, N failed", the installer's string stack and extra record laid out as
// the installer does, loading the plug-in, patching its imports to inject faults, and reading
// pixels back from a device-independent bitmap.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace host {

// ---- checks -------------------------------------------------------------------------------
void check(bool ok, const char* what, const char* file, int line);
void check_text(const std::wstring& actual, const std::wstring& expected, const char* what,
                const char* file, int line);
#define CHECK(cond) ::host::check((cond), #cond, __FILE__, __LINE__)
#define CHECK_WORD(actual, expected) \
    ::host::check_text((actual), (expected), #actual, __FILE__, __LINE__)

using case_fn = void (*)();
void run_case(const char* name, case_fn fn);
// Prints the closing line and answers the process exit code.
int finish();
int failed_cases();

// ---- the installer's records --------------------------------------------------------------
struct installer_entry {
    installer_entry* next;
    wchar_t text[1];
};
using unload_fn = UINT_PTR(__cdecl*)(unsigned int);
using register_fn = int(__stdcall*)(HMODULE, unload_fn);
struct installer_extra_record {
    std::int32_t* flags;
    void* first;
    void* second;
    register_fn register_unload;
};
#if !defined(_WIN64)
static_assert(sizeof(installer_extra_record) == 16);
#endif

using export_fn = void(__cdecl*)(HWND, int, wchar_t*, installer_entry**, installer_extra_record*);

// What the registration function saw and answers.
struct registration_log {
    int answer = 0;
    int calls = 0;
    HMODULE module = nullptr;
    unload_fn callback = nullptr;
};
extern registration_log registration;

class installer {
  public:
    installer();
    ~installer();
    installer(const installer&) = delete;
    installer& operator=(const installer&) = delete;

    int string_size = 1024;
    std::int32_t flags[16] = {};
    installer_extra_record extra{};

    // Pushes texts so that the first is on top, calls the export, pops and answers the status
    // word ("<none>" when nothing was pushed). The entry below the call's texts must be left.
    std::wstring call(export_fn fn, HWND owner, const std::vector<std::wstring>& texts,
                      bool with_extra = true);
    void push_text(const std::wstring& text);
    installer_entry* top = nullptr;
};

std::wstring handle_text(HWND window);

struct plugin {
    HMODULE module = nullptr;
    export_fn attach = nullptr;
    export_fn buttons = nullptr;
    export_fn details = nullptr;
};
// Loads a fresh copy of the plug-in's state (the library is unloaded first if loaded).
plugin load_plugin();
void unload_plugin(plugin& p);

// ---- import patching ----------------------------------------------------------------------
// Replaces one import of the module for as long as the patch lives, whatever the replacement's
// type. Use PATCH_IMPORT, which checks that type.
class raw_import_patch {
  public:
    raw_import_patch(HMODULE module, const char* dll, const char* function, void* replacement);
    ~raw_import_patch();
    raw_import_patch(const raw_import_patch&) = delete;
    raw_import_patch& operator=(const raw_import_patch&) = delete;
    bool active() const { return slot_ != nullptr; }
    void* original() const { return original_; }

  private:
    void** slot_ = nullptr;
    void* original_ = nullptr;
};

// An import replaced by a function of exactly the imported function's type. On 32-bit Windows
// the calling convention belongs to that type: the plug-in's code after a system call assumes
// the callee removed its own arguments, so a replacement of another convention (a plain
// function or a lambda, both cdecl there) would leave its stack pointer off and its return
// would jump into the stack. Such a replacement does not convert to Fn* and fails to compile.
template <typename Fn>
class import_patch {
  public:
    import_patch(HMODULE module, const char* dll, const char* function, Fn* replacement)
        : raw_(module, dll, function, reinterpret_cast<void*>(replacement)) {}
    bool active() const { return raw_.active(); }
    Fn* original() const { return reinterpret_cast<Fn*>(raw_.original()); }

  private:
    raw_import_patch raw_;
};

// Names the import once: its declaration gives the type, its name the entry to look up.
//   auto patch = PATCH_IMPORT(module, "user32.dll", GetMessagePos, fake_message_pos);
#define PATCH_IMPORT(module, dll, function, replacement) \
    ::host::import_patch<decltype(::function)>((module), (dll), #function, (replacement))

// ---- windows and pixels -------------------------------------------------------------------
HWND make_window(const wchar_t* cls, const wchar_t* text, DWORD style, HWND parent, int x, int y,
                 int w, int h, int id = 0, DWORD ex_style = 0);
// A visible top-level dialog that records WM_NCLBUTTONDOWN and WM_NOTIFY instead of starting a
// system move loop.
HWND make_owner(int x = 100, int y = 100, int w = 600, int h = 500);
struct owner_log {
    int caption_presses = 0;
    LPARAM last_press = 0;
    int notifications = 0;
};
owner_log& log_of(HWND owner);
void pump();

class dib {
  public:
    dib(int w, int h, COLORREF fill);
    ~dib();
    dib(const dib&) = delete;
    dib& operator=(const dib&) = delete;
    HDC dc() const { return dc_; }
    COLORREF at(int x, int y) const;
    int count(COLORREF c, int x0, int y0, int x1, int y1) const;
    int width() const { return w_; }
    int height() const { return h_; }

  private:
    HDC dc_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ old_ = nullptr;
    std::uint32_t* bits_ = nullptr;
    int w_;
    int h_;
};

}  // namespace host
