/* Stand-in for the runtime's main library: the twelve SGFPM_* entry points, each handing its call
 * to the control library, which holds the script and the log (sgfake_control.h). */
#include "library_events.h"

SGFAKE_LIBRARY_EVENTS(SGFAKE_SGFPLIB)

/* Each entry point must have exactly the shape the loader calls through. */
#define SGFAKE_SHAPE(name, type)                                          \
    _Static_assert(__builtin_types_compatible_p(__typeof__(&name), type), \
                   #name " has the wrong shape")

uint32_t SGFPM_Create(SgfpmHandle* handle) {
    return sgfake_sgfpm_create(handle);
}
uint32_t SGFPM_Terminate(SgfpmHandle handle) {
    return sgfake_sgfpm_terminate(handle);
}
uint32_t SGFPM_Init(SgfpmHandle handle, uint32_t device_name) {
    return sgfake_sgfpm_init(handle, device_name);
}
uint32_t SGFPM_SetTemplateFormat(SgfpmHandle handle, uint16_t format) {
    return sgfake_sgfpm_set_template_format(handle, format);
}
uint32_t SGFPM_GetMaxTemplateSize(SgfpmHandle handle, uint32_t* size) {
    return sgfake_sgfpm_get_max_template_size(handle, size);
}
uint32_t SGFPM_OpenDevice(SgfpmHandle handle, uint32_t device_index) {
    return sgfake_sgfpm_open_device(handle, device_index);
}
uint32_t SGFPM_CloseDevice(SgfpmHandle handle) {
    return sgfake_sgfpm_close_device(handle);
}
uint32_t SGFPM_GetDeviceInfo(SgfpmHandle handle, SgfpmDeviceInfo* info) {
    return sgfake_sgfpm_get_device_info(handle, info);
}
uint32_t SGFPM_GetImageEx(SgfpmHandle handle, uint8_t* image, uint32_t timeout_ms, void* window,
                          uint32_t minimum_quality) {
    return sgfake_sgfpm_get_image_ex(handle, image, timeout_ms, window, minimum_quality);
}
uint32_t SGFPM_GetImageQuality(SgfpmHandle handle, uint32_t width, uint32_t height, uint8_t* image,
                               uint32_t* quality) {
    return sgfake_sgfpm_get_image_quality(handle, width, height, image, quality);
}
uint32_t SGFPM_CreateTemplate(SgfpmHandle handle, SgfpmFingerInfo* finger, uint8_t* image,
                              uint8_t* template_buffer) {
    return sgfake_sgfpm_create_template(handle, finger, image, template_buffer);
}
uint32_t SGFPM_MatchTemplate(SgfpmHandle handle, uint8_t* first, uint8_t* second,
                             uint32_t security_level, uint32_t* matched) {
    return sgfake_sgfpm_match_template(handle, first, second, security_level, matched);
}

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
