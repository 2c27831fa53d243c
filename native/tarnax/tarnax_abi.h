#pragma once

// The C entry points of the tarnax library that the program resolves by name
// after loading it from its own folder; strings are UTF-8.
extern "C" {
// 1 when the Flash control in the "tarnax" folder can load into this process;
// otherwise 0 and the reason in reason (NUL-terminated, cut to cap).
typedef int (*tx_loader_is_available_fn)(char* reason, int cap);
}
