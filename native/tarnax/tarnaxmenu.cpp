/*
 * Routes the control's context menus through hookTrackPopupMenu, which reads the native menu into
 * FlashMenuItem values and lets a registered FlashContextMenuHandler show its own menu instead.
 * The handler and the id of the thread that set it live in state() under its mutex. The real
 * TrackPopupMenu pointer is held in real().trackPopupMenu and is resolved from user32.dll before
 * any slot points at the hook. prepareMenuRow hands out the hook address for patching, and
 * installContextMenuHookNpapi patches the import slot of a module named NPSWF*; KELM_FLASH_CTXMENU
 * set to 0, false or off in any case turns that patch off.
 */
#include "native/tarnax/tarnaxstate.h"

#include <QMutexLocker>

#include <new>
#include <vector>

namespace kelm::tarnax {

namespace {

constexpr UINT kItemMask = MIIM_STATE | MIIM_ID | MIIM_SUBMENU | MIIM_STRING | MIIM_FTYPE;

QList<FlashMenuItem> readMenuItems(HMENU menu)
{
    QList<FlashMenuItem> items;
    try {
        // A null menu gives an empty list. An item whose info cannot be read is skipped, so list
        // indexes may not match menu positions.
        const int count = menu ? GetMenuItemCount(menu) : 0;
        for (int position = 0; position < count; ++position) {
            MENUITEMINFOW info{};
            info.cbSize = sizeof info;
            info.fMask = kItemMask;
            if (!GetMenuItemInfoW(menu, UINT(position), TRUE, &info))
                continue;
            FlashMenuItem item;
            item.id = info.wID;
            item.separator = (info.fType & MFT_SEPARATOR) != 0;
            item.hasSubmenu = info.hSubMenu != nullptr;
            // The low two state bits are the grayed/disabled flags (MFS_GRAYED).
            item.disabled = (info.fState & 0x3u) != 0;
            item.checked = (info.fState & MFS_CHECKED) != 0;
            // Text takes two passes: the first call reports the length without the terminator,
            // then cch is raised by one because on input it means buffer size including the
            // terminator.
            if (!item.separator && info.cch > 0) {
                std::vector<wchar_t> text(size_t(info.cch) + 1, 0);
                info.dwTypeData = text.data();
                info.cch += 1;
                if (GetMenuItemInfoW(menu, UINT(position), TRUE, &info))
                    item.text = QString::fromWCharArray(text.data());
            }
            items.append(item);
        }
    } catch (const std::bad_alloc&) {
        // An allocation failure is swallowed, and the items read so far are returned.
        qCritical("[tarnax][ctxmenu] ngoai le khi doc menu (nuot)");
    }
    return items;
}

decltype(&TrackPopupMenu) resolveRealTrackPopupMenu()
{
    return functionCast<decltype(&TrackPopupMenu)>(resolveSystemFunction(L"user32.dll", "TrackPopupMenu"));
}

HMODULE findNpapiFlashModule()
{
    // Room for at most 1024 modules. needed may report more than that, hence the clamp on count.
    std::vector<HMODULE> modules(1024);
    DWORD needed = 0;
    if (!K32EnumProcessModules(GetCurrentProcess(), modules.data(), DWORD(modules.size() * sizeof(HMODULE)),
                               &needed))
        return nullptr;
    const size_t count = qMin<size_t>(needed / sizeof(HMODULE), modules.size());
    for (size_t i = 0; i < count; ++i) {
        wchar_t name[260];
        const DWORD n = K32GetModuleBaseNameW(GetCurrentProcess(), modules[i], name, 260);
        // Only the first five characters of the base name are compared, without regard to case;
        // the first match in enumeration order wins.
        if (n >= 5 &&
            QString::fromWCharArray(name, 5).compare(QLatin1String("NPSWF"), Qt::CaseInsensitive) == 0)
            return modules[i];
    }
    return nullptr;
}

} // namespace

bool contextMenuSwitchedOff()
{
    const QString value = qEnvironmentVariable("KELM_FLASH_CTXMENU").toLower();
    return value == QLatin1String("0") || value == QLatin1String("false") || value == QLatin1String("off");
}

BOOL WINAPI hookTrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND window,
                               const RECT* rect)
{
    // The menu is read before the lock is taken, even when no handler will use it.
    const QList<FlashMenuItem> items = readMenuItems(menu);
    FlashContextMenuHandler* handler = nullptr;
    {
        QMutexLocker lock(&state().mutex);
        // The handler works only on the thread that set it; elsewhere Flash's
        // own menu shows.
        if (state().menuHandlerThread == GetCurrentThreadId())
            handler = state().menuHandler;
    }
    // The handler is used only with TPM_RETURNCMD, where the return value is the chosen command
    // id. A negative choice falls through to the real menu; 0 is returned as is, which means
    // nothing was chosen.
    if (handler && (flags & TPM_RETURNCMD)) {
        const int chosen = handler->showMenu(items, x, y);
        if (chosen >= 0)
            return BOOL(chosen);
    }
    auto realTrack = real().trackPopupMenu.load();
    // If the real function was never resolved, 0 is returned and no menu appears.
    return realTrack ? realTrack(menu, flags, x, y, reserved, window, rect) : 0;
}

void* prepareMenuRow()
{
    // Forgotten only when it cannot be resolved: the plug-in's hook still
    // needs it when just the control's slot is missing.
    real().trackPopupMenu = resolveRealTrackPopupMenu();
    // Null tells the caller to leave its slot alone, since the hook could not forward anywhere.
    return real().trackPopupMenu ? codeAddress(&hookTrackPopupMenu) : nullptr;
}

void warnMenuRowUnpatched()
{
    qWarning("[tarnax][ctxmenu] KHONG va duoc user32!TrackPopupMenu trong module Flash");
}

} // namespace kelm::tarnax

namespace kelm {

using namespace tarnax;

void TarnaxHooks::setContextMenuHandler(FlashContextMenuHandler* handler)
{
    QMutexLocker lock(&state().mutex);
    state().menuHandler = handler;
    // Clearing the handler resets the thread id to 0, which no real thread id matches, so the hook
    // falls back to the native menu.
    state().menuHandlerThread = handler ? GetCurrentThreadId() : 0;
}

FlashContextMenuHandler* TarnaxHooks::contextMenuHandler()
{
    QMutexLocker lock(&state().mutex);
    return state().menuHandler;
}

bool TarnaxHooks::installContextMenuHookNpapi()
{
    HookState& s = state();
    // The mutex is held across the whole patch, so two installs cannot interleave their protection
    // changes.
    QMutexLocker lock(&s.mutex);
    if (contextMenuSwitchedOff())
        return false;
    HMODULE module = findNpapiFlashModule();
    if (!module)
        return false;
    if (!real().trackPopupMenu)
        real().trackPopupMenu = resolveRealTrackPopupMenu();
    if (!real().trackPopupMenu)
        return false;
    void** slot = findImportSlot(module, "user32.dll", "TrackPopupMenu");
    DWORD old = 0;
    // The slot is made writable only long enough to swap one pointer, and then its old protection
    // is restored.
    if (!slot || !VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &old)) {
        qWarning("[tarnax][ctxmenu] KHONG va duoc user32!TrackPopupMenu trong module NPAPI");
        return false;
    }
    void* previous = slotValue(slot);
    setSlotValue(slot, codeAddress(&hookTrackPopupMenu));
    VirtualProtect(slot, sizeof(void*), old, &old);
    // Re-running on a slot that is already patched returns true silently. npapiNamed keeps the
    // name from being added to s.names twice.
    if (previous != codeAddress(&hookTrackPopupMenu)) {
        if (!s.npapiNamed) {
            s.names.append(QStringLiteral("NPSWF!user32.dll!TrackPopupMenu"));
            s.npapiNamed = true;
        }
        qInfo("[tarnax][ctxmenu] hook TrackPopupMenu (NPAPI) = BAT (module=%p)", static_cast<void*>(module));
    }
    return true;
}

} // namespace kelm
