/* The state and behaviour of the stand-in SecuGen runtime: see sgfake_control.h. */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "sgfake_control.h"

/* Device indexes at or above this are ignored by attach and detach and refused by open_device. */
#define DEVICE_SLOTS 10
/* Handles are this base plus a running count, so the first handle made is 0x5A01. No handle is 0,
   and create hands out 0 when it makes none. */
#define HANDLE_BASE 0x5A00u
#define IMAGE_HEADER_BYTES 44 /* "SGIM", the 8-byte quality, the label */
#define TEMPLATE_HEADER_BYTES (4 + SGFAKE_LABEL_BYTES)
/* Only under this format does get_max_template_size report the configured size; any other format
   leaves it 0. */
#define FORMAT_0200 0x0200u

/* The record as the stand-in lays it out must be the record the program reads. */
_Static_assert(SGFAKE_DEVICE_RECORD_BYTES == sizeof(SgfpmDeviceInfo), "record size");
_Static_assert(SGFAKE_RECORD_SERIAL == offsetof(SgfpmDeviceInfo, serial), "serial offset");
_Static_assert(SGFAKE_RECORD_WIDTH == offsetof(SgfpmDeviceInfo, image_width), "width offset");
_Static_assert(SGFAKE_RECORD_HEIGHT == offsetof(SgfpmDeviceInfo, image_height), "height offset");
_Static_assert(SGFAKE_RECORD_DPI == offsetof(SgfpmDeviceInfo, image_dpi), "dpi offset");

/* A finger placement scheduled on the fake clock. get_image_ex sets taken when it delivers one, so
   each touch is delivered at most once. */
struct touch {
    int64_t at_ns;
    char label[SGFAKE_LABEL_BYTES];
    SgfpmDword quality;
    int taken;
};

/* Overrides the match result for a pair of labels, in either order. When several rules fit, the
   last one added wins. */
struct rule {
    char first[SGFAKE_LABEL_BYTES];
    char second[SGFAKE_LABEL_BYTES];
    SgfpmDword flag;
};

/* Codes are answered first in, first out. head moves past consumed codes, and none are freed
   before sgfake_reset. */
struct code_queue {
    SgfpmDword* codes;
    size_t head;
    size_t size;
    size_t capacity;
};

struct state {
    /* When now is null the clock is own_ns, which advance_locked moves; a test can supply its own
       clock through sgfake_set_clock. */
    int64_t (*now)(void*);
    void (*advance)(void*, int64_t);
    void* clock_context;
    int64_t own_ns;
    void (*hook)(void*, const struct sgfake_entry*);
    void* hook_context;

    /* Detaching clears only the flag; the record stays until another attach overwrites it or a
       reset clears it. */
    int attached[DEVICE_SLOTS];
    uint8_t records[DEVICE_SLOTS][SGFAKE_DEVICE_RECORD_BYTES];
    /* For each call kind, queued codes are used before the fixed one; see scripted(). */
    struct code_queue pushed[SGFAKE_CALL_KINDS];
    SgfpmDword fixed[SGFAKE_CALL_KINDS];
    int create_mode;
    SgfpmDword template_size;

    struct touch* touches;
    size_t touch_count;
    size_t touch_capacity;
    struct rule* rules;
    size_t rule_count;
    size_t rule_capacity;
    struct sgfake_entry* log;
    size_t log_count;
    size_t log_capacity;

    /* The one live handle, or 0 when there is none. Each create that makes a handle replaces it,
       so handles from earlier creates then fail live(). */
    uint64_t session;
    uint64_t handles_made;
    /* Index of the opened device slot, or -1 when none is open. Create, terminate and close_device
       reset it. */
    int open_index;
    uint32_t format;
};

/* Every field not named starts zero or null, so the clock is own_ns from 0, nothing is attached
   and no code is scripted. */
#define INITIAL_STATE \
    { .template_size = 400, .open_index = -1, .create_mode = SGFAKE_HANDLE_ON_SUCCESS }

/* The mutex is not recursive. finish() unlocks it before the hook runs, so a hook may call back
   into these functions. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct state s = INITIAL_STATE;
/* Facts about the process, not script: kept by sgfake_reset. */
static int loaded[SGFAKE_LIBRARIES];

/* Grows `*items` (of `size` bytes each) so that one more fits; aborts when memory runs out. */
static void reserve_one(void** items, size_t* capacity, size_t count, size_t size) {
    if (count < *capacity)
        return;
    /* Capacity goes 0, 16, 32, 64 and so on, doubling each time count reaches it; realloc keeps
       the existing items. */
    size_t grown = *capacity == 0 ? 16 : *capacity * 2;
    void* moved = realloc(*items, grown * size);
    if (moved == NULL)
        abort();
    *items = moved;
    *capacity = grown;
}

/* The label is cut to SGFAKE_LABEL_BYTES - 1 bytes and zero padded. It is therefore always
   terminated, and whole arrays compare and copy byte for byte; NULL gives the empty label. */
static void copy_label(char out[SGFAKE_LABEL_BYTES], const char* label) {
    memset(out, 0, SGFAKE_LABEL_BYTES);
    if (label != NULL)
        strncpy(out, label, SGFAKE_LABEL_BYTES - 1);
}

static uint32_t le32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static uint64_t le64(const uint8_t* p) {
    return (uint64_t)le32(p) | ((uint64_t)le32(p + 4) << 32);
}

static void put_le32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

static int64_t now_locked(void) {
    return s.now != NULL ? s.now(s.clock_context) : s.own_ns;
}

static void advance_locked(int64_t ns) {
    if (s.advance != NULL)
        s.advance(s.clock_context, ns);
    else
        s.own_ns += ns;
}

/* Library -1 marks an entry that is not a library event. Args and label start zeroed, so unused
   ones log as 0. */
static struct sgfake_entry begin(int call, uint64_t handle) {
    struct sgfake_entry e;
    memset(&e, 0, sizeof e);
    e.call = call;
    e.library = -1;
    e.handle = handle;
    return e;
}

static uint64_t handle_value(SgfpmHandle handle) {
    return (uint64_t)(uintptr_t)handle;
}

static int live(SgfpmHandle handle) {
    return s.session != 0 && handle_value(handle) == s.session;
}

/* A scripted answer for this call, if any. Called with the lock held. */
static int scripted(int call, SgfpmDword* code) {
    /* The queue is drained first, then the fixed code answers every later call. A fixed code of 0
       means none, so a scripted 0 must be queued. Example: push 7 and set 9, and the next call
       answers 7, every later one 9. */
    struct code_queue* q = &s.pushed[call];
    if (q->head < q->size) {
        *code = q->codes[q->head++];
        return 1;
    }
    if (s.fixed[call] != 0) {
        *code = s.fixed[call];
        return 1;
    }
    return 0;
}

/* Logs the entry, releases the lock and runs the hook. */
static SgfpmDword finish(struct sgfake_entry* e, SgfpmDword code) {
    /* Must be entered with the lock held. The entry is stamped with the clock after any advance
       the call made and is logged. Only then is the lock released and the hook run.
       SGFAKE_CODE_THROW reaches sgfake_throw after both. */
    e->code = code;
    e->at_ns = now_locked();
    reserve_one((void**)&s.log, &s.log_capacity, s.log_count, sizeof *s.log);
    s.log[s.log_count++] = *e;
    void (*hook)(void*, const struct sgfake_entry*) = s.hook;
    void* context = s.hook_context;
    pthread_mutex_unlock(&lock);
    if (hook != NULL)
        hook(context, e);
    if (code == SGFAKE_CODE_THROW)
        sgfake_throw();
    return code;
}

static const uint8_t* open_record(void) {
    return s.open_index >= 0 ? s.records[s.open_index] : NULL;
}

/* Width times height, each read as a 64-bit little-endian field of the record. For example, 260 by
   300 gives 78000 bytes. */
static size_t image_bytes(const uint8_t* record) {
    return (size_t)le64(record + SGFAKE_RECORD_WIDTH) * (size_t)le64(record + SGFAKE_RECORD_HEIGHT);
}

/* 32-bit FNV-1a of the label. It seeds the filler bytes, so the same label always gives the same
   image and template bytes. */
static uint32_t fnv1a(const char* text) {
    uint32_t h = 2166136261u;
    for (; *text != '\0'; ++text) {
        h ^= (uint8_t)*text;
        h *= 16777619u;
    }
    return h;
}

/* Only buffers starting with SGTP carry a label. Anything else yields the empty label, which never
   matches by equality alone. */
static void template_label(const uint8_t* t, char out[SGFAKE_LABEL_BYTES]) {
    if (memcmp(t, "SGTP", 4) == 0) {
        memcpy(out, t + 4, SGFAKE_LABEL_BYTES);
        out[SGFAKE_LABEL_BYTES - 1] = '\0';
    } else {
        memset(out, 0, SGFAKE_LABEL_BYTES);
    }
}

/* A buffer shorter than the header, or one without the SGIM magic, gives quality 0 and the empty
   label. */
static void image_label(const uint8_t* image, size_t size, char out[SGFAKE_LABEL_BYTES],
                        SgfpmDword* quality) {
    memset(out, 0, SGFAKE_LABEL_BYTES);
    *quality = 0;
    if (size >= IMAGE_HEADER_BYTES && memcmp(image, "SGIM", 4) == 0) {
        *quality = le64(image + 4);
        memcpy(out, image + 12, SGFAKE_LABEL_BYTES);
        out[SGFAKE_LABEL_BYTES - 1] = '\0';
    }
}

/* Frees all scripted items and returns to INITIAL_STATE. This also drops the clock, the hook, the
   devices and the handle count, so the next handle is again HANDLE_BASE + 1; only `loaded`
   survives. */
void sgfake_reset(void) {
    pthread_mutex_lock(&lock);
    for (int i = 0; i < SGFAKE_CALL_KINDS; ++i)
        free(s.pushed[i].codes);
    free(s.touches);
    free(s.rules);
    free(s.log);
    s = (struct state)INITIAL_STATE;
    pthread_mutex_unlock(&lock);
}

/* The two callbacks act independently. now_ns replaces own_ns for reads and advance_ns replaces it
   for waits, each only when non-null. */
void sgfake_set_clock(int64_t (*now_ns)(void*), void (*advance_ns)(void*, int64_t), void* context) {
    pthread_mutex_lock(&lock);
    s.now = now_ns;
    s.advance = advance_ns;
    s.clock_context = context;
    pthread_mutex_unlock(&lock);
}

void sgfake_set_call_hook(void (*hook)(void*, const struct sgfake_entry*), void* context) {
    pthread_mutex_lock(&lock);
    s.hook = hook;
    s.hook_context = context;
    pthread_mutex_unlock(&lock);
}

void sgfake_attach_device(uint32_t index, const uint8_t record[SGFAKE_DEVICE_RECORD_BYTES]) {
    if (index >= DEVICE_SLOTS)
        return;
    pthread_mutex_lock(&lock);
    s.attached[index] = 1;
    memcpy(s.records[index], record, SGFAKE_DEVICE_RECORD_BYTES);
    pthread_mutex_unlock(&lock);
}

void sgfake_detach_device(uint32_t index) {
    if (index >= DEVICE_SLOTS)
        return;
    pthread_mutex_lock(&lock);
    s.attached[index] = 0;
    pthread_mutex_unlock(&lock);
}

void sgfake_push_code(int call, SgfpmDword code) {
    if (call < 0 || call >= SGFAKE_CALL_KINDS)
        return;
    pthread_mutex_lock(&lock);
    struct code_queue* q = &s.pushed[call];
    reserve_one((void**)&q->codes, &q->capacity, q->size, sizeof *q->codes);
    q->codes[q->size++] = code;
    pthread_mutex_unlock(&lock);
}

/* Setting 0 removes the fixed answer, which brings back the default behaviour. */
void sgfake_set_code(int call, SgfpmDword code) {
    if (call < 0 || call >= SGFAKE_CALL_KINDS)
        return;
    pthread_mutex_lock(&lock);
    s.fixed[call] = code;
    pthread_mutex_unlock(&lock);
}

void sgfake_set_create_handle(int mode) {
    pthread_mutex_lock(&lock);
    s.create_mode = mode;
    pthread_mutex_unlock(&lock);
}

void sgfake_set_max_template_size(SgfpmDword size) {
    pthread_mutex_lock(&lock);
    s.template_size = size;
    pthread_mutex_unlock(&lock);
}

void sgfake_add_touch(int64_t at_ns, const char* label, SgfpmDword quality) {
    pthread_mutex_lock(&lock);
    reserve_one((void**)&s.touches, &s.touch_capacity, s.touch_count, sizeof *s.touches);
    struct touch* t = &s.touches[s.touch_count++];
    t->at_ns = at_ns;
    copy_label(t->label, label);
    t->quality = quality;
    t->taken = 0;
    pthread_mutex_unlock(&lock);
}

void sgfake_add_match_rule(const char* first, const char* second, SgfpmDword flag) {
    pthread_mutex_lock(&lock);
    reserve_one((void**)&s.rules, &s.rule_capacity, s.rule_count, sizeof *s.rules);
    struct rule* r = &s.rules[s.rule_count++];
    copy_label(r->first, first);
    copy_label(r->second, second);
    r->flag = flag;
    pthread_mutex_unlock(&lock);
}

/* Deterministic: SGTP, the truncated label, then xorshift32 bytes seeded from the label's hash.
   Or-ing in 1 keeps the seed nonzero, since xorshift never leaves zero. */
void sgfake_make_template(const char* label, uint8_t out[SGFAKE_TEMPLATE_BYTES]) {
    char kept[SGFAKE_LABEL_BYTES];
    copy_label(kept, label);
    memset(out, 0, SGFAKE_TEMPLATE_BYTES);
    memcpy(out, "SGTP", 4);
    memcpy(out + 4, kept, SGFAKE_LABEL_BYTES);
    uint32_t x = fnv1a(kept) | 1u;
    for (size_t i = TEMPLATE_HEADER_BYTES; i < SGFAKE_TEMPLATE_BYTES; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = (uint8_t)x;
    }
}

int64_t sgfake_now_ns(void) {
    pthread_mutex_lock(&lock);
    int64_t now = now_locked();
    pthread_mutex_unlock(&lock);
    return now;
}

size_t sgfake_log_size(void) {
    pthread_mutex_lock(&lock);
    size_t n = s.log_count;
    pthread_mutex_unlock(&lock);
    return n;
}

int sgfake_log_entry(size_t index, struct sgfake_entry* out) {
    pthread_mutex_lock(&lock);
    int found = index < s.log_count;
    if (found)
        *out = s.log[index];
    pthread_mutex_unlock(&lock);
    return found;
}

int sgfake_library_loaded(int library) {
    if (library < 0 || library >= SGFAKE_LIBRARIES)
        return 0;
    pthread_mutex_lock(&lock);
    int result = loaded[library];
    pthread_mutex_unlock(&lock);
    return result;
}

/* Logged as an entry with code 0; finish() releases the lock taken here. */
void sgfake_library_event(int library, int is_loaded) {
    if (library < 0 || library >= SGFAKE_LIBRARIES)
        return;
    struct sgfake_entry e = begin(is_loaded ? SGFAKE_LIBRARY_LOADED : SGFAKE_LIBRARY_UNLOADED, 0);
    e.library = library;
    pthread_mutex_lock(&lock);
    loaded[library] = is_loaded;
    finish(&e, 0);
}

/* Logs what *handle held on entry. Unscripted, create answers 0 and makes a handle unless the mode
   is NEVER; a scripted failure still makes one under ALWAYS. When none is made, *handle gets 0 and
   the previous session stays live. */
SgfpmDword sgfake_sgfpm_create(SgfpmHandle* handle) {
    struct sgfake_entry e = begin(SGFAKE_CREATE, handle != NULL ? handle_value(*handle) : 0);
    pthread_mutex_lock(&lock);
    SgfpmDword code = 0;
    /* When nothing is scripted, code keeps its 0. */
    scripted(SGFAKE_CREATE, &code);
    int make =
        code == 0 ? s.create_mode != SGFAKE_HANDLE_NEVER : s.create_mode == SGFAKE_HANDLE_ALWAYS;
    uint64_t made = 0;
    if (make && handle != NULL) {
        made = HANDLE_BASE + ++s.handles_made;
        s.session = made;
        s.open_index = -1;
        s.format = 0;
    }
    if (handle != NULL)
        *handle = (SgfpmHandle)(uintptr_t)made;
    e.args[0] = (SgfpmDword)made;
    return finish(&e, code);
}

/* Only the live handle ends the session, and every later call with it is refused. A scripted
   answer leaves the session as it was. */
SgfpmDword sgfake_sgfpm_terminate(SgfpmHandle handle) {
    struct sgfake_entry e = begin(SGFAKE_TERMINATE, handle_value(handle));
    pthread_mutex_lock(&lock);
    SgfpmDword code;
    if (!scripted(SGFAKE_TERMINATE, &code)) {
        code = live(handle) ? 0 : SGFAKE_CODE_MISUSE;
        if (code == 0) {
            s.session = 0;
            s.open_index = -1;
        }
    }
    return finish(&e, code);
}

SgfpmDword sgfake_sgfpm_init(SgfpmHandle handle, SgfpmDword device_name) {
    struct sgfake_entry e = begin(SGFAKE_INIT, handle_value(handle));
    e.args[0] = device_name;
    pthread_mutex_lock(&lock);
    SgfpmDword code;
    if (!scripted(SGFAKE_INIT, &code))
        code = live(handle) ? 0 : SGFAKE_CODE_MISUSE;
    return finish(&e, code);
}

SgfpmDword sgfake_sgfpm_set_template_format(SgfpmHandle handle, uint16_t format) {
    struct sgfake_entry e = begin(SGFAKE_SET_TEMPLATE_FORMAT, handle_value(handle));
    e.args[0] = format;
    pthread_mutex_lock(&lock);
    SgfpmDword code;
    if (!scripted(SGFAKE_SET_TEMPLATE_FORMAT, &code)) {
        code = live(handle) ? 0 : SGFAKE_CODE_MISUSE;
        if (code == 0)
            s.format = format;
    }
    return finish(&e, code);
}

/* args[0] logs the size passed in and args[1] the size answered. That is the configured size (400
   by default) once format 0x0200 is set, otherwise 0. */
SgfpmDword sgfake_sgfpm_get_max_template_size(SgfpmHandle handle, SgfpmDword* size) {
    struct sgfake_entry e = begin(SGFAKE_GET_MAX_TEMPLATE_SIZE, handle_value(handle));
    e.args[0] = size != NULL ? *size : 0;
    pthread_mutex_lock(&lock);
    SgfpmDword code;
    if (!scripted(SGFAKE_GET_MAX_TEMPLATE_SIZE, &code)) {
        code = live(handle) && size != NULL ? 0 : SGFAKE_CODE_MISUSE;
        if (code == 0) {
            *size = s.format == FORMAT_0200 ? s.template_size : 0;
            e.args[1] = *size;
        }
    }
    return finish(&e, code);
}

/* Any attached slot opens, replacing one already open. A detached or out-of-range index answers 55
   and leaves the open slot unchanged. */
SgfpmDword sgfake_sgfpm_open_device(SgfpmHandle handle, SgfpmDword device_index) {
    struct sgfake_entry e = begin(SGFAKE_OPEN_DEVICE, handle_value(handle));
    e.args[0] = device_index;
    pthread_mutex_lock(&lock);
    SgfpmDword code;
    if (!scripted(SGFAKE_OPEN_DEVICE, &code)) {
        if (!live(handle)) {
            code = SGFAKE_CODE_MISUSE;
        } else if (device_index < DEVICE_SLOTS && s.attached[device_index]) {
            s.open_index = (int)device_index;
            code = 0;
        } else {
            code = 55;
        }
    }
    return finish(&e, code);
}

SgfpmDword sgfake_sgfpm_close_device(SgfpmHandle handle) {
    struct sgfake_entry e = begin(SGFAKE_CLOSE_DEVICE, handle_value(handle));
    pthread_mutex_lock(&lock);
    SgfpmDword code;
    if (!scripted(SGFAKE_CLOSE_DEVICE, &code)) {
        code = live(handle) ? 0 : SGFAKE_CODE_MISUSE;
        if (code == 0)
            s.open_index = -1;
    }
    return finish(&e, code);
}

/* Copies the open slot's raw record; the asserts above make its bytes line up with
   SgfpmDeviceInfo's fields. */
SgfpmDword sgfake_sgfpm_get_device_info(SgfpmHandle handle, SgfpmDeviceInfo* info) {
    struct sgfake_entry e = begin(SGFAKE_GET_DEVICE_INFO, handle_value(handle));
    pthread_mutex_lock(&lock);
    SgfpmDword code;
    if (!scripted(SGFAKE_GET_DEVICE_INFO, &code)) {
        const uint8_t* record = open_record();
        code = live(handle) && record != NULL && info != NULL ? 0 : SGFAKE_CODE_MISUSE;
        if (code == 0)
            memcpy(info, record, SGFAKE_DEVICE_RECORD_BYTES);
    }
    return finish(&e, code);
}

/* Waits happen only on the fake clock. Otherwise the earliest untaken touch due within the timeout
   is delivered, and the clock moves forward to its time; with none due, the clock moves by the
   whole timeout and 54 is answered. Example: at now 0 with a 1000 ms timeout, a touch at 300 ms is
   delivered at 300 ms, while one at 1500 ms waits for a later call. */
SgfpmDword sgfake_sgfpm_get_image_ex(SgfpmHandle handle, uint8_t* image, SgfpmDword timeout_ms,
                                     void* window, SgfpmDword minimum_quality) {
    struct sgfake_entry e = begin(SGFAKE_GET_IMAGE_EX, handle_value(handle));
    e.args[0] = timeout_ms;
    e.args[1] = minimum_quality;
    e.args[2] = window != NULL;
    const int64_t wait_ns = (int64_t)timeout_ms * 1000000;
    pthread_mutex_lock(&lock);
    SgfpmDword code;
    if (scripted(SGFAKE_GET_IMAGE_EX, &code)) {
        if (code == 54)
            advance_locked(wait_ns);
        return finish(&e, code);
    }
    const uint8_t* record = open_record();
    if (!live(handle) || record == NULL || image == NULL)
        return finish(&e, SGFAKE_CODE_MISUSE);

    const int64_t now = now_locked();
    struct touch* next = NULL;
    for (size_t i = 0; i < s.touch_count; ++i) {
        struct touch* t = &s.touches[i];
        /* Strict less-than keeps the first added among touches at the same time. Touches already
           past are due as well and cost no wait. */
        if (!t->taken && t->at_ns <= now + wait_ns && (next == NULL || t->at_ns < next->at_ns))
            next = t;
    }
    if (next == NULL) {
        advance_locked(wait_ns);
        return finish(&e, 54);
    }
    next->taken = 1;
    if (next->at_ns > now)
        advance_locked(next->at_ns - now);
    /* The size comes from the open device's record, so `image` must hold width times height bytes. */
    const size_t size = image_bytes(record);
    uint8_t header[IMAGE_HEADER_BYTES];
    memcpy(header, "SGIM", 4);
    put_le32(header + 4, (uint32_t)next->quality);
    put_le32(header + 8, (uint32_t)(next->quality >> 32));
    memcpy(header + 12, next->label, SGFAKE_LABEL_BYTES);
    /* An image smaller than the header gets only the header's first bytes, and image_label will
       not recognise it. */
    memcpy(image, header, size < IMAGE_HEADER_BYTES ? size : IMAGE_HEADER_BYTES);
    uint32_t x = fnv1a(next->label) | 1u;
    for (size_t i = IMAGE_HEADER_BYTES; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        image[i] = (uint8_t)x;
    }
    memcpy(e.label, next->label, SGFAKE_LABEL_BYTES);
    return finish(&e, 0);
}

/* Uses the width and height passed in, not the device record. args[2] logs the incoming quality
   and args[3] the one read from the image's header. */
SgfpmDword sgfake_sgfpm_get_image_quality(SgfpmHandle handle, SgfpmDword width, SgfpmDword height,
                                          uint8_t* image, SgfpmDword* quality) {
    struct sgfake_entry e = begin(SGFAKE_GET_IMAGE_QUALITY, handle_value(handle));
    e.args[0] = width;
    e.args[1] = height;
    e.args[2] = quality != NULL ? *quality : 0;
    pthread_mutex_lock(&lock);
    SgfpmDword code;
    if (!scripted(SGFAKE_GET_IMAGE_QUALITY, &code)) {
        code = live(handle) && image != NULL && quality != NULL ? 0 : SGFAKE_CODE_MISUSE;
        if (code == 0) {
            image_label(image, (size_t)width * height, e.label, quality);
            e.args[3] = *quality;
        }
    }
    return finish(&e, code);
}

/* Recovers the label from the image using the open device's size, then builds the template for
   that label. A template thus depends only on the touch that produced the image. */
SgfpmDword sgfake_sgfpm_create_template(SgfpmHandle handle, SgfpmFingerInfo* finger, uint8_t* image,
                                        uint8_t* template_buffer) {
    struct sgfake_entry e = begin(SGFAKE_CREATE_TEMPLATE, handle_value(handle));
    if (finger != NULL) {
        e.args[0] = finger->finger_number;
        e.args[1] = finger->view_number;
        e.args[2] = finger->impression_type;
        e.args[3] = finger->image_quality;
    }
    pthread_mutex_lock(&lock);
    SgfpmDword code;
    if (!scripted(SGFAKE_CREATE_TEMPLATE, &code)) {
        const uint8_t* record = open_record();
        code = live(handle) && record != NULL && finger != NULL && image != NULL &&
                       template_buffer != NULL
                   ? 0
                   : SGFAKE_CODE_MISUSE;
        if (code == 0) {
            SgfpmDword ignored;
            image_label(image, image_bytes(record), e.label, &ignored);
            sgfake_make_template(e.label, template_buffer);
        }
    }
    return finish(&e, code);
}

/* Two templates match by default when both carry the same nonempty label. Every rule naming the
   pair in either order is then applied, and the last one wins. Example: labels a and b give 0, and
   a rule (b, a, 1) makes it 1. args[1] logs the incoming *matched and args[2] the result. */
SgfpmDword sgfake_sgfpm_match_template(SgfpmHandle handle, uint8_t* first, uint8_t* second,
                                       SgfpmDword security_level, SgfpmDword* matched) {
    struct sgfake_entry e = begin(SGFAKE_MATCH_TEMPLATE, handle_value(handle));
    e.args[0] = security_level;
    e.args[1] = matched != NULL ? *matched : 0;
    pthread_mutex_lock(&lock);
    SgfpmDword code;
    if (!scripted(SGFAKE_MATCH_TEMPLATE, &code)) {
        code = live(handle) && first != NULL && second != NULL && matched != NULL
                   ? 0
                   : SGFAKE_CODE_MISUSE;
        if (code == 0) {
            char a[SGFAKE_LABEL_BYTES];
            char b[SGFAKE_LABEL_BYTES];
            template_label(first, a);
            template_label(second, b);
            SgfpmDword flag = a[0] != '\0' && strcmp(a, b) == 0;
            for (size_t i = 0; i < s.rule_count; ++i) {
                const struct rule* r = &s.rules[i];
                if ((strcmp(r->first, a) == 0 && strcmp(r->second, b) == 0) ||
                    (strcmp(r->first, b) == 0 && strcmp(r->second, a) == 0)) {
                    flag = r->flag;
                }
            }
            *matched = flag;
            e.args[2] = flag;
            memcpy(e.label, a, SGFAKE_LABEL_BYTES);
        }
    }
    return finish(&e, code);
}
