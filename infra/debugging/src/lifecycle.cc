// Library load and unload, the registration of the library's error texts,
// and the switches with which a process picks the event manager and the
// moment of the first connect.
#include <stdlib.h>
#include <string.h>

#include "libdebug/export.h"
#include "platform/errors.h"

// The message record is part of the library's interface; its visibility must
// be given on the first declaration, before the internal one.
extern "C" DEBUG_API const zor_msg_rec zor_msg_rec_debug_verr_register;

#include "converge.h"
#include "internal.h"
#include "registry.h"

extern "C" {

DEBUG_API int dummy_unused_var = 0;

const zor_msg_rec zor_msg_rec_debug_verr_register = {
    "DEBUG_VERR",
    "OS",
    "REGISTER",
    "%s: could not register the debug specific structured error messages: %s",
    DEBUG_COMPONENT,
};

}  // extern "C"

namespace {

constexpr const char *CLEANUP_FN = "_cleanup_debugging";

// The texts of the library's codes, from the one table of the public header.
#define DEBUG_TEXT_ROW(name, text) {name, text},
constexpr verr_text kErrorTexts[] = {DEBUG_ERROR_TABLE(DEBUG_TEXT_ROW)};
#undef DEBUG_TEXT_ROW

constexpr bool texts_are_sound() {
    for (size_t i = 0; i < sizeof kErrorTexts / sizeof kErrorTexts[0]; i++) {
        if (VERR_COMPONENT_OF(kErrorTexts[i].code) != DEBUG_COMPONENT) return false;
        for (size_t j = 0; j < i; j++)
            if (kErrorTexts[j].code == kErrorTexts[i].code) return false;
    }
    return true;
}
static_assert(texts_are_sound(), "every code of the table is distinct and of component 710");
constexpr const char *ERROR_FILE = "verrno/libdebug_error.dll";
// The errno-like part of a platform code, for strerror.
constexpr uint32_t ERRNO_BITS = 0x1ff;

// Reasons of _cleanup_debugging.
constexpr int32_t REASON_LOAD = 0;
constexpr int32_t REASON_UNLOAD = 1;

bool dllmain_disabled() { return getenv("NO_DLLMAIN") != nullptr; }

// Frees every record of one list, head first; false when a teardown failed.
bool free_list(uint32_t list) {
    for (;;) {
        bool found = false;
        uint32_t rc = dbg::free_first_registration(list, CLEANUP_FN, &found);
        if (!found) return rc == DEBUG_OK;
        if (rc != DEBUG_OK) return false;
    }
}

__attribute__((constructor)) void debug_library_load() {
    dummy_unused_var = 0;
    if (dllmain_disabled()) return;
    _cleanup_debugging(nullptr, REASON_LOAD, nullptr);
}

// At process exit the registrations die with the process: freeing them
// would only race the threads still running.
__attribute__((destructor)) void debug_library_unload() {
    dummy_unused_var = 0;
    if (dllmain_disabled()) return;
    if (__in_dlclose() == 0) return;
    _cleanup_debugging(nullptr, REASON_UNLOAD, nullptr);
    dbg::converge_unload();
}

}  // namespace

extern "C" {

uint32_t _cleanup_debugging(void *module, int32_t reason, void *reserved) {
    (void)module;
    (void)reserved;
    if (reason == REASON_LOAD) {
        _init_debugging_verrno();
    } else if (reason == REASON_UNLOAD) {
        if (free_list(LIST_ACTIVE)) free_list(LIST_PENDING);
    }
    return DEBUG_OK;
}

uint32_t _init_debugging_verrno(void) {
    uint32_t rc = verr_register_texts(DEBUG_COMPONENT, kErrorTexts,
                                      sizeof kErrorTexts / sizeof kErrorTexts[0]);
    if (rc == DEBUG_OK) rc = verr_register_dll(DEBUG_COMPONENT, ERROR_FILE);
    if (rc == DEBUG_OK) return DEBUG_OK;
    return zor_errmsg(&zor_msg_rec_debug_verr_register, LOG_FAIL, "_init_debugging_verrno",
                      strerror(static_cast<int>(rc & ERRNO_BITS)));
}

DEBUG_API void debug_libdebug(void) { __atomic_store_n(&debug_trace, 1, __ATOMIC_RELAXED); }

DEBUG_API uint64_t *debug_events_evh(uint64_t evh) {
    __atomic_store_n(&override_evh, evh, __ATOMIC_RELAXED);
    return &override_evh;
}

DEBUG_API uint64_t *debug_defer_connect(uint64_t evh) {
    __atomic_store_n(&defer_connect_evh, evh, __ATOMIC_RELAXED);
    uint64_t none = 0;
    __atomic_compare_exchange_n(&override_evh, &none, evh, false, __ATOMIC_RELAXED,
                                __ATOMIC_RELAXED);
    return &override_evh;
}

DEBUG_API uint64_t *debug_defer_connect_without_override(uint64_t evh) {
    __atomic_store_n(&defer_connect_evh, evh, __ATOMIC_RELAXED);
    return &defer_connect_evh;
}

// All work runs on the caller's event loop; nothing is left pending here.
DEBUG_API void debug_process_pending_event(void) {}
DEBUG_API void debug_process_pending_event_async(void)
    __attribute__((alias("debug_process_pending_event")));
DEBUG_API void debug_process_pending_event_signal(void)
    __attribute__((alias("debug_process_pending_event")));

}  // extern "C"
