/* The shapes of the SecuGen FDx runtime's twelve SGFPM_* entry points and of the two records they
 * exchange, as this program calls them. Written from what the program passes and expects, not
 * from the vendor's headers. Plain C, so that the stand-in runtime of the tests is compiled
 * against the same shapes as the loader.
 *
 * Every entry point returns a 32-bit unsigned result code, 0 for success. The records are
 * little-endian and packed by natural alignment: 56 and 8 bytes. */
#ifndef BV_READERS_SECUGEN_SGFPM_H
#define BV_READERS_SECUGEN_SGFPM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The session made by SGFPM_Create. */
typedef void* SgfpmHandle;

/* The device record that SGFPM_GetDeviceInfo fills. */
typedef struct SgfpmDeviceInfo {
    uint32_t device_id;
    uint8_t serial[16]; /* text ended by the first NUL */
    uint32_t vendor_a[2];
    uint32_t image_width;
    uint32_t image_height;
    uint32_t vendor_b[3];
    uint32_t image_dpi;
    uint32_t vendor_c;
} SgfpmDeviceInfo;

/* The finger description passed to SGFPM_CreateTemplate. */
typedef struct SgfpmFingerInfo {
    uint16_t finger_number;
    uint16_t view_number;
    uint16_t impression_type;
    uint16_t image_quality;
} SgfpmFingerInfo;

typedef uint32_t (*SgfpmCreateFn)(SgfpmHandle* handle);
typedef uint32_t (*SgfpmTerminateFn)(SgfpmHandle handle);
typedef uint32_t (*SgfpmInitFn)(SgfpmHandle handle, uint32_t device_name);
typedef uint32_t (*SgfpmSetTemplateFormatFn)(SgfpmHandle handle, uint16_t format);
typedef uint32_t (*SgfpmGetMaxTemplateSizeFn)(SgfpmHandle handle, uint32_t* size);
typedef uint32_t (*SgfpmOpenDeviceFn)(SgfpmHandle handle, uint32_t device_index);
typedef uint32_t (*SgfpmCloseDeviceFn)(SgfpmHandle handle);
typedef uint32_t (*SgfpmGetDeviceInfoFn)(SgfpmHandle handle, SgfpmDeviceInfo* info);
typedef uint32_t (*SgfpmGetImageExFn)(SgfpmHandle handle, uint8_t* image, uint32_t timeout_ms,
                                      void* window, uint32_t minimum_quality);
typedef uint32_t (*SgfpmGetImageQualityFn)(SgfpmHandle handle, uint32_t width, uint32_t height,
                                           uint8_t* image, uint32_t* quality);
typedef uint32_t (*SgfpmCreateTemplateFn)(SgfpmHandle handle, SgfpmFingerInfo* finger,
                                          uint8_t* image, uint8_t* template_buffer);
typedef uint32_t (*SgfpmMatchTemplateFn)(SgfpmHandle handle, uint8_t* first, uint8_t* second,
                                         uint32_t security_level, uint32_t* matched);

#ifdef __cplusplus
}
#endif

#endif
