/* The control library of the stand-in SecuGen runtime.
 *
 * The stand-in libraries are loaded and unloaded by every runtime operation (all but
 * libsgnfiq.so, which cannot unload), so they keep no state: every SGFPM_* entry point of
 * libsgfplib.so forwards to this library, some through the reader family's libsgfdu03.so, and
 * every test executable links this library directly, so it outlives them. It exports no SGFPM_*
 * name. The stand-ins do not need it by name: their calls into it are bound, when they load, from
 * the executable's own dependencies.
 *
 * A test scripts what the runtime answers (attached readers and their 96-byte records, result
 * codes per call, finger touches arriving at clock times, match rules) and reads back a log of
 * every call with its arguments, and of every library load and unload (logged from the
 * libraries' ELF constructors and destructors).
 *
 * Behaviour without a script:
 * - SGFPM_Create answers 0 with a new non-null handle; every other call made with a handle other
 *   than the live one answers SGFAKE_CODE_MISUSE.
 * - SGFPM_GetMaxTemplateSize answers the template size (400 unless set) once the template
 *   format is 0x0200, and 0 before.
 * - SGFPM_OpenDevice answers 55 for an index with no attached reader; SGFPM_GetDeviceInfo copies
 *   the open reader's record; SGFPM_CloseDevice answers 0, a reader open or not.
 * - SGFPM_GetImageEx waits, on the clock, for the first touch not yet taken that arrives within
 *   its time-out: the clock moves to the touch and the image carries the touch's label and
 *   quality. No such touch: the clock moves by the whole time-out and the call answers 54.
 * - SGFPM_GetImageQuality answers the quality of the touch in the image (0 for a blank image).
 * - SGFPM_CreateTemplate writes the 400-byte template of the image's label
 *   (sgfake_make_template).
 * - SGFPM_MatchTemplate answers a match rule of the two labels when one was added (in either
 *   order), else 1 for equal non-empty labels and 0 otherwise.
 *
 * The clock is the library's own counter (starting at 0) unless the test binds its own. All
 * functions are thread-safe. */
#ifndef BV_TESTS_SGFAKE_CONTROL_H
#define BV_TESTS_SGFAKE_CONTROL_H

#include <stddef.h>
#include <stdint.h>

#include "readers/secugen_sgfpm.h"

#ifdef __cplusplus
extern "C" {
#endif

enum sgfake_call {
    SGFAKE_CREATE,
    SGFAKE_TERMINATE,
    SGFAKE_INIT,
    SGFAKE_SET_TEMPLATE_FORMAT,
    SGFAKE_GET_MAX_TEMPLATE_SIZE,
    SGFAKE_OPEN_DEVICE,
    SGFAKE_CLOSE_DEVICE,
    SGFAKE_GET_DEVICE_INFO,
    SGFAKE_GET_IMAGE_EX,
    SGFAKE_GET_IMAGE_QUALITY,
    SGFAKE_CREATE_TEMPLATE,
    SGFAKE_MATCH_TEMPLATE,
    SGFAKE_LIBRARY_LOADED,
    SGFAKE_LIBRARY_UNLOADED,
    SGFAKE_CALL_KINDS
};

/* The stand-in libraries, and the copies a test plants on the library search path (any of them). */
enum sgfake_library {
    SGFAKE_SGIMAGE,
    SGFAKE_SGFPAMX,
    SGFAKE_SGFPLIB,
    SGFAKE_SGNFIQ,
    SGFAKE_SGFDU03,
    SGFAKE_PLANTED,
    SGFAKE_LIBRARIES
};

/* The reader family's library that libsgfplib.so opens by name, and what SGFPM_OpenDevice answers
 * when it cannot. */
#define SGFAKE_FAMILY_LIBRARY "libsgfdu03.so"
/* A name only planted copies carry (they report themselves as SGFAKE_PLANTED). */
#define SGFAKE_PLANTED_ONLY_LIBRARY "libsgextra.so"

/* The routes by which the main library built as secugen-shapes/main-routes reaches the dynamic
 * linker with a name (sgfake_routes_open). */
enum sgfake_route {
    SGFAKE_ROUTE_DLOPEN,        /* its own call of dlopen */
    SGFAKE_ROUTE_DLSYM_DEFAULT, /* dlopen found with dlsym(RTLD_DEFAULT, ...) */
    SGFAKE_ROUTE_DLSYM_NEXT,    /* ... with dlsym(RTLD_NEXT, ...) */
    SGFAKE_ROUTE_DLVSYM,        /* ... with dlvsym */
    SGFAKE_ROUTE_SELF_HANDLE,   /* ... with dlsym on dlopen(NULL) */
    SGFAKE_ROUTE_STORED,        /* a dlopen pointer its constructor stored */
    SGFAKE_ROUTE_DLMOPEN_BASE,  /* dlmopen(LM_ID_BASE, ...) */
    SGFAKE_ROUTE_DLMOPEN_NEW,   /* dlmopen(LM_ID_NEWLM, ...) */
    SGFAKE_ROUTE_LTDL,          /* libltdl's lt_dlopen: a system library opening the name */
    SGFAKE_ROUTE_KINDS
};
/* What its constructor opened, in this order. */
enum sgfake_constructor_open {
    SGFAKE_CONSTRUCTOR_PLANTED, /* SGFAKE_PLANTED_ONLY_LIBRARY, by its own dlopen */
    SGFAKE_CONSTRUCTOR_SIBLING, /* libsgfpamx.so, a member loaded before it, by its own dlopen */
    SGFAKE_CONSTRUCTOR_THROUGH, /* libsgfpamx.so, through libsgimage.so's own dlopen */
    SGFAKE_CONSTRUCTOR_LATER,   /* libsgfdu03.so, a member not loaded yet, the same way */
    SGFAKE_CONSTRUCTOR_OPEN_KINDS
};
#define SGFAKE_CODE_NO_FAMILY 5u

/* A pushed or set code that makes the call throw a C++ exception instead of answering, as the
 * vendor's C++ code may. The call is logged with this code first. */
#define SGFAKE_CODE_THROW 0x7E7Eu

/* What SGFPM_Create leaves in the handle. */
enum sgfake_create_handle {
    SGFAKE_HANDLE_ON_SUCCESS, /* a new handle when it answers 0, null otherwise */
    SGFAKE_HANDLE_ALWAYS,     /* a new handle even with a nonzero answer */
    SGFAKE_HANDLE_NEVER       /* null even with 0 */
};

#define SGFAKE_LABEL_BYTES 32
#define SGFAKE_TEMPLATE_BYTES 400
/* The device record of the runtime's Linux build: the 8-byte id at 0, the serial at 8, then nine
 * 8-byte fields with the image width at 40, its height at 48 and the resolution at 80. */
#define SGFAKE_DEVICE_RECORD_BYTES 96
#define SGFAKE_RECORD_SERIAL 8
#define SGFAKE_RECORD_WIDTH 40
#define SGFAKE_RECORD_HEIGHT 48
#define SGFAKE_RECORD_DPI 80
/* The stand-in's answer to a call that breaks the runtime's rules (a stale handle, no reader
 * open). No real code of the runtime means this. */
#define SGFAKE_CODE_MISUSE 0x5F5Fu

/* One logged call. Arguments, result codes and the values found in out-parameters are logged at
 * the runtime's full DWORD width. `args` by call:
 *   CREATE                the handle's value before the call in `handle`; args[0] the handle made
 *   INIT                  args[0] device name
 *   SET_TEMPLATE_FORMAT   args[0] format
 *   GET_MAX_TEMPLATE_SIZE args[0] the size's value before the call, args[1] the size answered
 *   OPEN_DEVICE           args[0] index
 *   GET_IMAGE_EX          args[0] time-out (ms), args[1] minimum quality, args[2] 1 when the
 *                         window was not null; `label` the touch taken
 *   GET_IMAGE_QUALITY     args[0] width, args[1] height, args[2] the quality's value before the
 *                         call, args[3] the quality answered
 *   CREATE_TEMPLATE       args[0..3] finger number, view number, impression type, image quality;
 *                         `label` the image's label
 *   MATCH_TEMPLATE        args[0] security level, args[1] the flag's value before the call,
 *                         args[2] the flag answered; `label` the first template's label
 *   LIBRARY_LOADED/UNLOADED `library` names it */
struct sgfake_entry {
    int call;
    int library;
    uint64_t handle;
    SgfpmDword args[4];
    SgfpmDword code;
    int64_t at_ns;
    char label[SGFAKE_LABEL_BYTES];
};

/* Forgets the whole script, the log, the hooks and the clock. Whether a library is loaded is a
 * fact, not script: it is kept. */
void sgfake_reset(void);

/* Binds the clock to the test's own: `now_ns` reads it, `advance_ns` moves it forward. */
void sgfake_set_clock(int64_t (*now_ns)(void* context), void (*advance_ns)(void* context, int64_t),
                      void* context);
/* Called after every logged call, outside the library's lock, with the entry just logged. */
void sgfake_set_call_hook(void (*hook)(void* context, const struct sgfake_entry* entry),
                          void* context);

/* Readers by USB index (0 to 9), each with its 96-byte device record. */
void sgfake_attach_device(uint32_t index, const uint8_t record[SGFAKE_DEVICE_RECORD_BYTES]);
void sgfake_detach_device(uint32_t index);

/* The next call of that kind answers `code` without doing anything else (first pushed, first
 * answered). A pushed 54 for SGFPM_GetImageEx moves the clock by the call's time-out. */
void sgfake_push_code(int call, SgfpmDword code);
/* Every call of that kind answers `code` (0: behave normally again). Pushed codes come first. */
void sgfake_set_code(int call, SgfpmDword code);
void sgfake_set_create_handle(int mode);
void sgfake_set_max_template_size(SgfpmDword size);

/* A finger touching the sensor at `at_ns` on the clock. */
void sgfake_add_touch(int64_t at_ns, const char* label, SgfpmDword quality);
/* What SGFPM_MatchTemplate answers in its flag for templates of these two labels. */
void sgfake_add_match_rule(const char* first, const char* second, SgfpmDword flag);
/* The template the stand-in makes for a finger label (at most 31 bytes are kept). */
void sgfake_make_template(const char* label, uint8_t out[SGFAKE_TEMPLATE_BYTES]);

int64_t sgfake_now_ns(void);
size_t sgfake_log_size(void);
/* Copies entry `index` of the log; 0 when there is no such entry. */
int sgfake_log_entry(size_t index, struct sgfake_entry* out);
/* 1 while the library's constructor has run and its destructor has not. */
int sgfake_library_loaded(int library);

/* Throws a C++ exception (std::runtime_error). */
void sgfake_throw(void);

/* For the stand-in libraries. */
void sgfake_library_event(int library, int loaded);
SgfpmDword sgfake_sgfpm_create(SgfpmHandle* handle);
SgfpmDword sgfake_sgfpm_terminate(SgfpmHandle handle);
SgfpmDword sgfake_sgfpm_init(SgfpmHandle handle, SgfpmDword device_name);
SgfpmDword sgfake_sgfpm_set_template_format(SgfpmHandle handle, uint16_t format);
SgfpmDword sgfake_sgfpm_get_max_template_size(SgfpmHandle handle, SgfpmDword* size);
SgfpmDword sgfake_sgfpm_open_device(SgfpmHandle handle, SgfpmDword device_index);
SgfpmDword sgfake_sgfpm_close_device(SgfpmHandle handle);
SgfpmDword sgfake_sgfpm_get_device_info(SgfpmHandle handle, SgfpmDeviceInfo* info);
SgfpmDword sgfake_sgfpm_get_image_ex(SgfpmHandle handle, uint8_t* image, SgfpmDword timeout_ms,
                                     void* window, SgfpmDword minimum_quality);
SgfpmDword sgfake_sgfpm_get_image_quality(SgfpmHandle handle, SgfpmDword width, SgfpmDword height,
                                          uint8_t* image, SgfpmDword* quality);
SgfpmDword sgfake_sgfpm_create_template(SgfpmHandle handle, SgfpmFingerInfo* finger, uint8_t* image,
                                        uint8_t* template_buffer);
SgfpmDword sgfake_sgfpm_match_template(SgfpmHandle handle, uint8_t* first, uint8_t* second,
                                       SgfpmDword security_level, SgfpmDword* matched);

#ifdef __cplusplus
}
#endif

#endif
