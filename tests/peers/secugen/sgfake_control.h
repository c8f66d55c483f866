/* The control library of the stand-in SecuGen runtime.
 *
 * The three stand-in libraries (libsgwsqlib.so, libsgfpamx.so, libsgfplib.so) are loaded and
 * unloaded by every runtime operation, so they keep no state: every SGFPM_* entry point of
 * libsgfplib.so forwards to this library, which every test executable links directly and which
 * therefore outlives them. It exports no SGFPM_* name.
 *
 * A test scripts what the runtime answers (attached readers and their 56-byte records, result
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

enum sgfake_library { SGFAKE_SGWSQLIB, SGFAKE_SGFPAMX, SGFAKE_SGFPLIB, SGFAKE_LIBRARIES };

/* What SGFPM_Create leaves in the handle. */
enum sgfake_create_handle {
    SGFAKE_HANDLE_ON_SUCCESS, /* a new handle when it answers 0, null otherwise */
    SGFAKE_HANDLE_ALWAYS,     /* a new handle even with a nonzero answer */
    SGFAKE_HANDLE_NEVER       /* null even with 0 */
};

#define SGFAKE_LABEL_BYTES 32
#define SGFAKE_TEMPLATE_BYTES 400
#define SGFAKE_DEVICE_RECORD_BYTES 56
/* The stand-in's answer to a call that breaks the runtime's rules (a stale handle, no reader
 * open). No real code of the runtime means this. */
#define SGFAKE_CODE_MISUSE 0x5F5Fu

/* One logged call. `args` by call:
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
    uint32_t args[4];
    uint32_t code;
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

/* Readers by USB index (0 to 9), each with its 56-byte SgfpmDeviceInfo record. */
void sgfake_attach_device(uint32_t index, const uint8_t record[SGFAKE_DEVICE_RECORD_BYTES]);
void sgfake_detach_device(uint32_t index);

/* The next call of that kind answers `code` without doing anything else (first pushed, first
 * answered). A pushed 54 for SGFPM_GetImageEx moves the clock by the call's time-out. */
void sgfake_push_code(int call, uint32_t code);
/* Every call of that kind answers `code` (0: behave normally again). Pushed codes come first. */
void sgfake_set_code(int call, uint32_t code);
void sgfake_set_create_handle(int mode);
void sgfake_set_max_template_size(uint32_t size);

/* A finger touching the sensor at `at_ns` on the clock. */
void sgfake_add_touch(int64_t at_ns, const char* label, uint32_t quality);
/* What SGFPM_MatchTemplate answers in its flag for templates of these two labels. */
void sgfake_add_match_rule(const char* first, const char* second, uint32_t flag);
/* The template the stand-in makes for a finger label (at most 31 bytes are kept). */
void sgfake_make_template(const char* label, uint8_t out[SGFAKE_TEMPLATE_BYTES]);

int64_t sgfake_now_ns(void);
size_t sgfake_log_size(void);
/* Copies entry `index` of the log; 0 when there is no such entry. */
int sgfake_log_entry(size_t index, struct sgfake_entry* out);
/* 1 while the library's constructor has run and its destructor has not. */
int sgfake_library_loaded(int library);

/* For the stand-in libraries. */
void sgfake_library_event(int library, int loaded);
uint32_t sgfake_sgfpm_create(SgfpmHandle* handle);
uint32_t sgfake_sgfpm_terminate(SgfpmHandle handle);
uint32_t sgfake_sgfpm_init(SgfpmHandle handle, uint32_t device_name);
uint32_t sgfake_sgfpm_set_template_format(SgfpmHandle handle, uint16_t format);
uint32_t sgfake_sgfpm_get_max_template_size(SgfpmHandle handle, uint32_t* size);
uint32_t sgfake_sgfpm_open_device(SgfpmHandle handle, uint32_t device_index);
uint32_t sgfake_sgfpm_close_device(SgfpmHandle handle);
uint32_t sgfake_sgfpm_get_device_info(SgfpmHandle handle, SgfpmDeviceInfo* info);
uint32_t sgfake_sgfpm_get_image_ex(SgfpmHandle handle, uint8_t* image, uint32_t timeout_ms,
                                   void* window, uint32_t minimum_quality);
uint32_t sgfake_sgfpm_get_image_quality(SgfpmHandle handle, uint32_t width, uint32_t height,
                                        uint8_t* image, uint32_t* quality);
uint32_t sgfake_sgfpm_create_template(SgfpmHandle handle, SgfpmFingerInfo* finger, uint8_t* image,
                                      uint8_t* template_buffer);
uint32_t sgfake_sgfpm_match_template(SgfpmHandle handle, uint8_t* first, uint8_t* second,
                                     uint32_t security_level, uint32_t* matched);

#ifdef __cplusplus
}
#endif

#endif
