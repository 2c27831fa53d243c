#pragma once

// The C entry points of the tarnax library that the program resolves by name
// after loading it from its own folder; strings are UTF-8, reasons are
// NUL-terminated and cut to cap.

struct IOleObject;
struct ITypeInfo;

namespace kelm {
class FlashRequestFilter;
class FlashContextMenuHandler;
} // namespace kelm

extern "C" {
// 1 when the Flash control in the "tarnax" folder can load into this process;
// otherwise 0 and the reason.
typedef int (*tx_loader_is_available_fn)(char* reason, int cap);
// A new control (one reference for the caller), or null and the reason.
typedef IOleObject* (*tx_loader_create_instance_fn)(char* reason, int cap);
// Borrowed for the life of the process; may be null.
typedef ITypeInfo* (*tx_loader_shockwave_type_info_fn)();
typedef void (*tx_hooks_set_request_filter_fn)(kelm::FlashRequestFilter* filter);
typedef kelm::FlashRequestFilter* (*tx_hooks_request_filter_fn)();
typedef void (*tx_hooks_set_context_menu_handler_fn)(kelm::FlashContextMenuHandler* handler);
typedef kelm::FlashContextMenuHandler* (*tx_hooks_context_menu_handler_fn)();
typedef int (*tx_hooks_install_context_menu_hook_npapi_fn)();
}
