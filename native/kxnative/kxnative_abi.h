#pragma once

// The C entry points of the kxnative library. The program resolves them by name
// after loading the library from its own folder; strings are UTF-8.
#include <cstddef>
#include <cstdint>

extern "C" {
typedef void (*kx_crash_set_log_path_fn)(const char* pathUtf8);
typedef int (*kx_crash_install_fn)(int role); // role 0 app, 1 clone; 1 on success
// Copies the crash folder into buf (NUL-terminated); returns its length, or the
// needed length when cap is too small.
typedef int (*kx_crash_directory_fn)(char* buf, int cap);
// Writes an out-of-memory report; the .dmp path (or nothing) goes to outPath.
typedef int (*kx_crash_write_oom_dump_fn)(const char* reasonUtf8, const char* reportUtf8,
                                          char* outPath, int cap);
typedef void* (*kx_perf_create_fn)();
typedef void (*kx_perf_op_fn)(void* mode);
typedef int (*kx_perf_active_fn)(void* mode);
typedef void (*kx_flashfix_set_active_fn)(int active, uint64_t windowHandle);
typedef void (*kx_flashfix_resync_fn)(uint64_t windowHandle);
}
