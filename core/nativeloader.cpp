/*
 * Loads the kxnative library once per process from the program's own folder, first trying a C++
 * runtime library beside it, and binds its imports on success. nativeSymbol then looks up entry
 * points in it. Both libraries stay held at file scope for the life of the process.
 */
#include "core/nativeloader.h"

#include "core/kxnative.h"

#include "platform/modulelibrary.h"
#include "platform/programpath.h"

#include <QDebug>
#include <memory>

namespace kelm {

int nativeLoadState = -1;

namespace {
std::unique_ptr<platform::ModuleLibrary> g_native;
std::unique_ptr<platform::ModuleLibrary> g_runtimePreload;
} // namespace

bool ensureNativeLoaded()
{
    if (nativeLoadState != -1)
        return nativeLoadState == 1;
    // Marked as failed before trying, so every early return below also counts as tried and is
    // never retried.
    nativeLoadState = 0;

    const QString exe = platform::programFilePath(260);
    if (exe.isEmpty())
        return false;
    // With no separator, cut is -1 and the folder is empty.
    const int cut = qMax(exe.lastIndexOf(QLatin1Char('\\')), exe.lastIndexOf(QLatin1Char('/')));
    const QString folder = exe.left(cut + 1);
    // Keeps the folder plus a 16-character name under 260: a 244-character folder is refused.
    if (folder.size() + 16 >= 260)
        return false;

    // The C++ runtime the library was built against, when shipped beside it.
    g_runtimePreload =
        platform::ModuleLibrary::load(folder + platform::nativeFileName(QStringLiteral("MSVCP140.dll")));
    const bool preloaded = g_runtimePreload != nullptr;

    const QString path = folder + platform::nativeFileName(QStringLiteral("kxnative.dll"));
    int err = 0;
    g_native = platform::ModuleLibrary::load(path, &err);
    if (g_native) {
        nativeLoadState = 1;
        bindNativeImports();
        return true;
    }
    qWarning().noquote() << "[kxnative] khong nap duoc" << path << "err=" << err
                         << "(MSVCP140 preload=" << preloaded
                         << ") — bo qua crash-report + va hover, app van chay";
    return false;
}

void* nativeSymbol(const char* name)
{
    return (nativeLoadState == 1 && g_native) ? g_native->symbol(name) : nullptr;
}

} // namespace kelm
