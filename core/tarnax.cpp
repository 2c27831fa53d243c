/*
 * Loads the tarnax library from the program's folder when first needed, keeps it for the life of
 * the process and looks up its entry points into one global table. Each TarnaxLoader and
 * TarnaxHooks call goes through that table. When the library or an entry is missing, the call
 * answers null or false, or does nothing, instead of calling into the library. Calls that can fail
 * hand the library a zero-filled buffer for its reason text, which is read back as UTF-8.
 */
#include "core/tarnax.h"

#include "native/tarnax/tarnax_abi.h"
#include "platform/modulelibrary.h"
#include "platform/programpath.h"

#include <QByteArray>
#include <QFileInfo>

#include <memory>

namespace kelm {

namespace {

// The library's entry points, looked up once after it loads.
struct Entries
{
    tx_loader_is_available_fn isAvailable = nullptr;
    tx_loader_create_instance_fn createInstance = nullptr;
    tx_loader_shockwave_type_info_fn shockwaveTypeInfo = nullptr;
    tx_hooks_set_request_filter_fn setRequestFilter = nullptr;
    tx_hooks_request_filter_fn requestFilter = nullptr;
    tx_hooks_set_context_menu_handler_fn setContextMenuHandler = nullptr;
    tx_hooks_context_menu_handler_fn contextMenuHandler = nullptr;
    tx_hooks_install_context_menu_hook_npapi_fn installContextMenuHookNpapi = nullptr;
};

// Never unloaded: the control and its hooks may still run code from it.
std::unique_ptr<platform::ModuleLibrary> g_tarnax;
Entries g_entries;

template <typename F> void resolve(F& entry, const char* name)
{
    // A symbol that is not found leaves its entry null, which each caller checks before calling.
    entry = reinterpret_cast<F>(g_tarnax->symbol(name));
}

// This is the size of the reason buffer handed to the library. The buffer is zero-filled, so the
// text read back stops at the first NUL even if the library writes nothing.
constexpr int kReasonCap = 1024;

} // namespace

bool tarnaxLoaded()
{
    // Once the library is loaded, later calls return at once without loading it or resolving
    // entries again.
    if (g_tarnax)
        return true;
    const QString exe = platform::programFilePath();
    // Without the program's own path there is no folder to look in.
    if (exe.isEmpty())
        return false;
    const QString path = QFileInfo(exe).absolutePath() + QLatin1Char('/') +
                         platform::nativeFileName(QStringLiteral("tarnax.dll"));
    // A copy already loaded in the process is reused before a new load is tried.
    g_tarnax = platform::ModuleLibrary::loaded(path);
    if (!g_tarnax)
        g_tarnax = platform::ModuleLibrary::load(path);
    if (!g_tarnax)
        return false;
    resolve(g_entries.isAvailable, "tx_loader_is_available");
    resolve(g_entries.createInstance, "tx_loader_create_instance");
    resolve(g_entries.shockwaveTypeInfo, "tx_loader_shockwave_type_info");
    resolve(g_entries.setRequestFilter, "tx_hooks_set_request_filter");
    resolve(g_entries.requestFilter, "tx_hooks_request_filter");
    resolve(g_entries.setContextMenuHandler, "tx_hooks_set_context_menu_handler");
    resolve(g_entries.contextMenuHandler, "tx_hooks_context_menu_handler");
    resolve(g_entries.installContextMenuHookNpapi, "tx_hooks_install_context_menu_hook_npapi");
    return true;
}

bool TarnaxLoader::isAvailable(QString* error)
{
    if (!g_entries.isAvailable)
        return false;
    QByteArray reason(kReasonCap, '\0');
    // Only a return of exactly 1 counts as available; the reason is read only when the answer is
    // no.
    const bool ok = g_entries.isAvailable(reason.data(), reason.size()) == 1;
    if (!ok && error)
        *error = QString::fromUtf8(reason.constData());
    return ok;
}

IOleObject* TarnaxLoader::createInstance(QString* error)
{
    if (!g_entries.createInstance)
        return nullptr;
    QByteArray reason(kReasonCap, '\0');
    IOleObject* object = g_entries.createInstance(reason.data(), reason.size());
    if (!object && error)
        *error = QString::fromUtf8(reason.constData());
    return object;
}

ITypeInfo* TarnaxLoader::shockwaveTypeInfo()
{
    return g_entries.shockwaveTypeInfo ? g_entries.shockwaveTypeInfo() : nullptr;
}

void TarnaxHooks::setRequestFilter(FlashRequestFilter* filter)
{
    if (g_entries.setRequestFilter)
        g_entries.setRequestFilter(filter);
}

FlashRequestFilter* TarnaxHooks::requestFilter()
{
    return g_entries.requestFilter ? g_entries.requestFilter() : nullptr;
}

void TarnaxHooks::setContextMenuHandler(FlashContextMenuHandler* handler)
{
    if (g_entries.setContextMenuHandler)
        g_entries.setContextMenuHandler(handler);
}

FlashContextMenuHandler* TarnaxHooks::contextMenuHandler()
{
    return g_entries.contextMenuHandler ? g_entries.contextMenuHandler() : nullptr;
}

bool TarnaxHooks::installContextMenuHookNpapi()
{
    // The && skips the call when the entry is missing, and only a return of 1 counts as installed.
    return g_entries.installContextMenuHookNpapi && g_entries.installContextMenuHookNpapi() == 1;
}

} // namespace kelm
