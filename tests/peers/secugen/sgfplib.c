/* Stand-in for the runtime's main library: the twelve SGFPM_* entry points, each handing its call
 * to the control library, which holds the script and the log (sgfake_control.h).
 *
 * Built like the vendor's: it needs libsgimage.so, libsgfpamx.so and libsgnfiq.so by their
 * SONAMEs, and opens the reader family's library (libsgfdu03.so) by name when a reader is opened,
 * closing it with the reader. A family library that cannot be opened makes SGFPM_OpenDevice
 * answer SGFAKE_CODE_NO_FAMILY.
 *
 * Built with SGFAKE_ROUTES (secugen-shapes/main-routes) it also needs libltdl and reaches the
 * dynamic linker by every route of sgfake_route, and its constructor opens names while the set is
 * still loading (sgfake_constructor_open). */
#ifdef SGFAKE_ROUTES
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <string.h>

#include "library_events.h"

SGFAKE_LIBRARY_EVENTS(SGFAKE_SGFPLIB)

int sgfake_sgimage_marker(void);
int sgfake_sgfpamx_marker(void);
int sgfake_sgnfiq_marker(void);

/* The entry points are written with the runtime's Linux shapes spelt out on their own (each DWORD
 * an unsigned long), not through the program's typedefs: the checks at the end fail the build
 * when the program's shapes disagree with them. */
typedef unsigned long (*family_open_fn)(void* handle, unsigned long device_index);

static void* family; /* the reader family's library while a reader is open */

static void close_family(void) {
    if (family != NULL) {
        dlclose(family);
        family = NULL;
    }
}

unsigned long SGFPM_Create(void** handle) {
    /* Calls into each sibling, so that each is bound when this library loads. */
    if (sgfake_sgimage_marker() != SGFAKE_SGIMAGE || sgfake_sgfpamx_marker() != SGFAKE_SGFPAMX ||
        sgfake_sgnfiq_marker() != SGFAKE_SGNFIQ) {
        return SGFAKE_CODE_MISUSE;
    }
    return sgfake_sgfpm_create(handle);
}
unsigned long SGFPM_Terminate(void* handle) {
    close_family();
    return sgfake_sgfpm_terminate(handle);
}
unsigned long SGFPM_Init(void* handle, unsigned long device_name) {
    return sgfake_sgfpm_init(handle, device_name);
}
unsigned long SGFPM_SetTemplateFormat(void* handle, unsigned short format) {
    return sgfake_sgfpm_set_template_format(handle, format);
}
unsigned long SGFPM_GetMaxTemplateSize(void* handle, unsigned long* size) {
    return sgfake_sgfpm_get_max_template_size(handle, size);
}
unsigned long SGFPM_OpenDevice(void* handle, unsigned long device_index) {
    close_family();
    void* opened = dlopen(SGFAKE_FAMILY_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (opened == NULL)
        return SGFAKE_CODE_NO_FAMILY;
    void* symbol = dlsym(opened, "sgfake_family_open_device");
    if (symbol == NULL) {
        dlclose(opened);
        return SGFAKE_CODE_NO_FAMILY;
    }
    family_open_fn open_device;
    memcpy(&open_device, &symbol, sizeof open_device);
    const unsigned long code = open_device(handle, device_index);
    if (code != 0) {
        dlclose(opened);
        return code;
    }
    family = opened;
    return 0;
}
/* Opens a library by name from inside the runtime, as the runtime may: what answers is what the
 * runtime's own opens get. */
void* sgfake_sgfplib_open_library(const char* name) {
    return dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

/* The same open reached by a jump, as an optimizing compiler writes a tail call: the return
 * address dlopen sees lies in the caller's code, not in this library. */
#if defined(__x86_64__)
__asm__(
    ".text\n"
    ".globl sgfake_sgfplib_open_by_jump\n"
    ".type sgfake_sgfplib_open_by_jump, @function\n"
    "sgfake_sgfplib_open_by_jump:\n"
    "    movl $2, %esi\n" /* RTLD_NOW | RTLD_LOCAL */
    "    jmp dlopen@PLT\n"
    ".size sgfake_sgfplib_open_by_jump, .-sgfake_sgfplib_open_by_jump\n");
#endif

#ifdef SGFAKE_ROUTES
/* libltdl's interface, as its header declares it. */
typedef struct lt__handle* lt_dlhandle;
int lt_dlinit(void);
lt_dlhandle lt_dlopen(const char* filename);
int lt_dlclose(lt_dlhandle handle);
int lt_dlexit(void);

void* sgfake_sgimage_open_library(const char* name);

typedef void* (*open_fn)(const char*, int);

static open_fn stored_open;
static void* constructor_opened[SGFAKE_CONSTRUCTOR_OPEN_KINDS];

__attribute__((constructor)) static void sgfake_routes_constructor(void) {
    stored_open = dlopen;
    constructor_opened[SGFAKE_CONSTRUCTOR_PLANTED] =
        dlopen(SGFAKE_PLANTED_ONLY_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    constructor_opened[SGFAKE_CONSTRUCTOR_SIBLING] = dlopen("libsgfpamx.so", RTLD_NOW | RTLD_LOCAL);
    constructor_opened[SGFAKE_CONSTRUCTOR_THROUGH] = sgfake_sgimage_open_library("libsgfpamx.so");
    constructor_opened[SGFAKE_CONSTRUCTOR_LATER] =
        sgfake_sgimage_open_library(SGFAKE_FAMILY_LIBRARY);
}

__attribute__((destructor)) static void sgfake_routes_destructor(void) {
    for (int i = 0; i < SGFAKE_CONSTRUCTOR_OPEN_KINDS; ++i) {
        if (constructor_opened[i] != NULL)
            dlclose(constructor_opened[i]);
    }
}

int sgfake_routes_opened_in_constructor(int which) {
    return which >= 0 && which < SGFAKE_CONSTRUCTOR_OPEN_KINDS && constructor_opened[which] != NULL;
}

static open_fn as_open(void* symbol) {
    open_fn open;
    memcpy(&open, &symbol, sizeof open);
    return open;
}

/* Opens `name` by one route; gives whether something answered (what did is left open). */
int sgfake_routes_open(int route, const char* name) {
    void* handle = NULL;
    switch (route) {
        case SGFAKE_ROUTE_DLOPEN:
            handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
            break;
        case SGFAKE_ROUTE_DLSYM_DEFAULT:
            handle = as_open(dlsym(RTLD_DEFAULT, "dlopen"))(name, RTLD_NOW | RTLD_LOCAL);
            break;
        case SGFAKE_ROUTE_DLSYM_NEXT:
            handle = as_open(dlsym(RTLD_NEXT, "dlopen"))(name, RTLD_NOW | RTLD_LOCAL);
            break;
        case SGFAKE_ROUTE_DLVSYM:
            handle = as_open(dlvsym(RTLD_DEFAULT, "dlopen", "GLIBC_2.34"))(name, RTLD_NOW);
            break;
        case SGFAKE_ROUTE_SELF_HANDLE: {
            void* self = dlopen(NULL, RTLD_NOW);
            handle = as_open(dlsym(self, "dlopen"))(name, RTLD_NOW | RTLD_LOCAL);
            break;
        }
        case SGFAKE_ROUTE_STORED:
            handle = stored_open(name, RTLD_NOW | RTLD_LOCAL);
            break;
        case SGFAKE_ROUTE_DLMOPEN_BASE:
            handle = dlmopen(LM_ID_BASE, name, RTLD_NOW | RTLD_LOCAL);
            break;
        case SGFAKE_ROUTE_DLMOPEN_NEW:
            handle = dlmopen(LM_ID_NEWLM, name, RTLD_NOW | RTLD_LOCAL);
            break;
        case SGFAKE_ROUTE_LTDL: {
            /* libltdl's own bookkeeping is given back: only the answer counts. */
            if (lt_dlinit() != 0)
                return 0;
            lt_dlhandle opened = lt_dlopen(name);
            if (opened != NULL)
                lt_dlclose(opened);
            lt_dlexit();
            return opened != NULL;
        }
        default:
            break;
    }
    return handle != NULL;
}
#endif

/* What a family's library that calls back into this one reaches. */
unsigned long sgfake_sgfplib_open_device(void* handle, unsigned long device_index) {
    return sgfake_sgfpm_open_device(handle, device_index);
}
unsigned long SGFPM_CloseDevice(void* handle) {
    close_family();
    return sgfake_sgfpm_close_device(handle);
}
unsigned long SGFPM_GetDeviceInfo(void* handle, SgfpmDeviceInfo* info) {
    return sgfake_sgfpm_get_device_info(handle, info);
}
unsigned long SGFPM_GetImageEx(void* handle, unsigned char* image, unsigned long timeout_ms,
                               void* window, unsigned long minimum_quality) {
    return sgfake_sgfpm_get_image_ex(handle, image, timeout_ms, window, minimum_quality);
}
unsigned long SGFPM_GetImageQuality(void* handle, unsigned long width, unsigned long height,
                                    unsigned char* image, unsigned long* quality) {
    return sgfake_sgfpm_get_image_quality(handle, width, height, image, quality);
}
unsigned long SGFPM_CreateTemplate(void* handle, SgfpmFingerInfo* finger, unsigned char* image,
                                   unsigned char* template_buffer) {
    return sgfake_sgfpm_create_template(handle, finger, image, template_buffer);
}
unsigned long SGFPM_MatchTemplate(void* handle, unsigned char* first, unsigned char* second,
                                  unsigned long security_level, unsigned long* matched) {
    return sgfake_sgfpm_match_template(handle, first, second, security_level, matched);
}

#define SGFAKE_SHAPE(name, type)                                          \
    _Static_assert(__builtin_types_compatible_p(__typeof__(&name), type), \
                   #name " has the wrong shape")

SGFAKE_SHAPE(SGFPM_Create, SgfpmCreateFn);
SGFAKE_SHAPE(SGFPM_Terminate, SgfpmTerminateFn);
SGFAKE_SHAPE(SGFPM_Init, SgfpmInitFn);
SGFAKE_SHAPE(SGFPM_SetTemplateFormat, SgfpmSetTemplateFormatFn);
SGFAKE_SHAPE(SGFPM_GetMaxTemplateSize, SgfpmGetMaxTemplateSizeFn);
SGFAKE_SHAPE(SGFPM_OpenDevice, SgfpmOpenDeviceFn);
SGFAKE_SHAPE(SGFPM_CloseDevice, SgfpmCloseDeviceFn);
SGFAKE_SHAPE(SGFPM_GetDeviceInfo, SgfpmGetDeviceInfoFn);
SGFAKE_SHAPE(SGFPM_GetImageEx, SgfpmGetImageExFn);
SGFAKE_SHAPE(SGFPM_GetImageQuality, SgfpmGetImageQualityFn);
SGFAKE_SHAPE(SGFPM_CreateTemplate, SgfpmCreateTemplateFn);
SGFAKE_SHAPE(SGFPM_MatchTemplate, SgfpmMatchTemplateFn);
