/* The shapes of the SecuGen FDx runtime's twelve SGFPM_* entry points and of the two records they
 * exchange, as this program calls the vendor's Linux build. Written from what the program passes
 * and expects, not from the vendor's headers. Plain C, so that the stand-in runtime of the tests
 * is compiled against the same shapes as the loader.
 *
 * The runtime's DWORD is a C `unsigned long`: 8 bytes on LP64 Linux (4 on Windows). Every DWORD
 * argument, result, record field and out-parameter has that width, so the runtime writes 8 bytes
 * into each out-parameter and the device record is 96 bytes: the 8-byte id at 0, the 16-byte
 * serial at 8, then nine DWORDs (image width at 40, height at 48, resolution at 80). The finger
 * record is four 16-bit fields on every platform. Records are little-endian, naturally aligned.
 * The checks at the end of this header hold the layouts to those numbers. */
#ifndef BV_READERS_SECUGEN_SGFPM_H
#define BV_READERS_SECUGEN_SGFPM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The runtime's DWORD. */
typedef unsigned long SgfpmDword;

/* The session made by SGFPM_Create. */
typedef void* SgfpmHandle;

/* The device record that SGFPM_GetDeviceInfo fills. */
typedef struct SgfpmDeviceInfo {
    SgfpmDword device_id;
    uint8_t serial[16]; /* text ended by the first NUL */
    SgfpmDword vendor_a[2];
    SgfpmDword image_width;
    SgfpmDword image_height;
    SgfpmDword vendor_b[3];
    SgfpmDword image_dpi;
    SgfpmDword vendor_c;
} SgfpmDeviceInfo;

/* The finger description passed to SGFPM_CreateTemplate. */
typedef struct SgfpmFingerInfo {
    uint16_t finger_number;
    uint16_t view_number;
    uint16_t impression_type;
    uint16_t image_quality;
} SgfpmFingerInfo;

/* Every entry point answers a result code, 0 for success. */
typedef SgfpmDword (*SgfpmCreateFn)(SgfpmHandle* handle);
typedef SgfpmDword (*SgfpmTerminateFn)(SgfpmHandle handle);
typedef SgfpmDword (*SgfpmInitFn)(SgfpmHandle handle, SgfpmDword device_name);
typedef SgfpmDword (*SgfpmSetTemplateFormatFn)(SgfpmHandle handle, uint16_t format);
typedef SgfpmDword (*SgfpmGetMaxTemplateSizeFn)(SgfpmHandle handle, SgfpmDword* size);
typedef SgfpmDword (*SgfpmOpenDeviceFn)(SgfpmHandle handle, SgfpmDword device_index);
typedef SgfpmDword (*SgfpmCloseDeviceFn)(SgfpmHandle handle);
typedef SgfpmDword (*SgfpmGetDeviceInfoFn)(SgfpmHandle handle, SgfpmDeviceInfo* info);
typedef SgfpmDword (*SgfpmGetImageExFn)(SgfpmHandle handle, uint8_t* image, SgfpmDword timeout_ms,
                                        void* window, SgfpmDword minimum_quality);
typedef SgfpmDword (*SgfpmGetImageQualityFn)(SgfpmHandle handle, SgfpmDword width,
                                             SgfpmDword height, uint8_t* image,
                                             SgfpmDword* quality);
typedef SgfpmDword (*SgfpmCreateTemplateFn)(SgfpmHandle handle, SgfpmFingerInfo* finger,
                                            uint8_t* image, uint8_t* template_buffer);
typedef SgfpmDword (*SgfpmMatchTemplateFn)(SgfpmHandle handle, uint8_t* first, uint8_t* second,
                                           SgfpmDword security_level, SgfpmDword* matched);

#ifdef __cplusplus
}
#define BV_SGFPM_CHECK(condition) static_assert(condition, #condition)
#else
#define BV_SGFPM_CHECK(condition) _Static_assert(condition, #condition)
#endif

#if defined(_WIN32)
BV_SGFPM_CHECK(sizeof(SgfpmDword) == 4);
BV_SGFPM_CHECK(sizeof(SgfpmDeviceInfo) == 56);
BV_SGFPM_CHECK(offsetof(SgfpmDeviceInfo, serial) == 4);
BV_SGFPM_CHECK(offsetof(SgfpmDeviceInfo, image_width) == 28);
BV_SGFPM_CHECK(offsetof(SgfpmDeviceInfo, image_height) == 32);
BV_SGFPM_CHECK(offsetof(SgfpmDeviceInfo, image_dpi) == 48);
#else
BV_SGFPM_CHECK(sizeof(SgfpmDword) == 8);
BV_SGFPM_CHECK(sizeof(SgfpmDeviceInfo) == 96);
BV_SGFPM_CHECK(offsetof(SgfpmDeviceInfo, serial) == 8);
BV_SGFPM_CHECK(offsetof(SgfpmDeviceInfo, image_width) == 40);
BV_SGFPM_CHECK(offsetof(SgfpmDeviceInfo, image_height) == 48);
BV_SGFPM_CHECK(offsetof(SgfpmDeviceInfo, image_dpi) == 80);
#endif
BV_SGFPM_CHECK(offsetof(SgfpmDeviceInfo, device_id) == 0);
BV_SGFPM_CHECK(sizeof(SgfpmFingerInfo) == 8);

#undef BV_SGFPM_CHECK

#endif
