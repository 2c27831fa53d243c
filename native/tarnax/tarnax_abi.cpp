/*
 * Wraps the tarnax loader and hook classes in C functions for callers that resolve them by name. A
 * failed load's QString error is turned into a caller-supplied byte buffer. Filter and handler
 * pointers pass straight through.
 */
#include "native/tarnax/tarnax_abi.h"
#include "native/tarnax/tarnax.h"

#include <cstring>

namespace {

// Cuts the UTF-8 bytes to cap-1 so the NUL fits: with cap 8, a 20-byte reason becomes 7 bytes and
// a NUL; cap 0 or a null buffer writes nothing.
void copyReason(const QString& error, char* reason, int cap)
{
    if (!reason || cap <= 0)
        return;
    const QByteArray text = error.toUtf8().left(cap - 1);
    std::memcpy(reason, text.constData(), size_t(text.size()));
    reason[text.size()] = '\0';
}

} // namespace

extern "C" {

TARNAX_EXPORT int tx_loader_is_available(char* reason, int cap)
{
    QString error;
    const bool ok = kelm::TarnaxLoader::isAvailable(&error);
    // The reason buffer is written only on failure; on success it keeps whatever the caller put
    // there.
    if (!ok)
        copyReason(error, reason, cap);
    return ok ? 1 : 0;
}

TARNAX_EXPORT IOleObject* tx_loader_create_instance(char* reason, int cap)
{
    QString error;
    IOleObject* object = kelm::TarnaxLoader::createInstance(&error);
    if (!object)
        copyReason(error, reason, cap);
    return object;
}

TARNAX_EXPORT ITypeInfo* tx_loader_shockwave_type_info()
{
    return kelm::TarnaxLoader::shockwaveTypeInfo();
}

TARNAX_EXPORT void tx_hooks_set_request_filter(kelm::FlashRequestFilter* filter)
{
    kelm::TarnaxHooks::setRequestFilter(filter);
}

TARNAX_EXPORT kelm::FlashRequestFilter* tx_hooks_request_filter()
{
    return kelm::TarnaxHooks::requestFilter();
}

TARNAX_EXPORT void tx_hooks_set_context_menu_handler(kelm::FlashContextMenuHandler* handler)
{
    kelm::TarnaxHooks::setContextMenuHandler(handler);
}

TARNAX_EXPORT kelm::FlashContextMenuHandler* tx_hooks_context_menu_handler()
{
    return kelm::TarnaxHooks::contextMenuHandler();
}

TARNAX_EXPORT int tx_hooks_install_context_menu_hook_npapi()
{
    return kelm::TarnaxHooks::installContextMenuHookNpapi() ? 1 : 0;
}

} // extern "C"
