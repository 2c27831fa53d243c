/*
 * Loads shared libraries with dlopen by absolute path, finds symbols with dlsym and searches the
 * loaded objects with dl_iterate_phdr, after turning Windows module names into lib…so file names.
 * Handles are kept for the life of the process, and failures report the Windows error numbers 2
 * and 193 with the loader's text.
 */
#include "platform/modulelibrary.h"

#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>
#include <link.h>

namespace kelm::platform {

ModuleLibrary::~ModuleLibrary()
{
    // Code of a loaded library may still be referenced (function pointers,
    // handlers it installed): like the Windows build, we never unload.
}

std::unique_ptr<ModuleLibrary> ModuleLibrary::load(const QString& absolutePath, int* errorCode,
                                                   QString* errorText)
{
    if (errorCode)
        *errorCode = 0;
    const QFileInfo fi(absolutePath);
    // A relative path fails as not found, so no search path is ever tried.
    if (!fi.isAbsolute() || !fi.exists()) {
        if (errorCode)
            *errorCode = 2;
        if (errorText)
            *errorText = QStringLiteral("file not found");
        return nullptr;
    }
    // RTLD_NOW resolves every symbol at load, so an unresolved import fails here rather than at
    // its first call; RTLD_LOCAL keeps the library's symbols from binding later libraries.
    void* h = ::dlopen(QFile::encodeName(absolutePath).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        if (errorCode)
            *errorCode = 193;
        if (errorText)
            *errorText = QString::fromLocal8Bit(::dlerror());
        return nullptr;
    }
    return std::unique_ptr<ModuleLibrary>(new ModuleLibrary(h, absolutePath));
}

std::unique_ptr<ModuleLibrary> ModuleLibrary::loaded(const QString& absolutePath)
{
    // RTLD_NOLOAD returns a handle only when that library is already loaded.
    void* h = ::dlopen(QFile::encodeName(absolutePath).constData(), RTLD_NOW | RTLD_NOLOAD);
    if (!h)
        return nullptr;
    return std::unique_ptr<ModuleLibrary>(new ModuleLibrary(h, absolutePath));
}

void* ModuleLibrary::symbol(const char* name) const
{
    return m_handle ? ::dlsym(m_handle, name) : nullptr;
}

bool isModuleLoaded(const QString& windowsName)
{
    struct Search
    {
        QString fileName;
        bool found;
    } search{nativeFileName(windowsName), false};
    ::dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            // Compares file names only, so a library of that name from any folder counts;
            // returning nonzero stops the walk at the first match.
            if (info->dlpi_name && *info->dlpi_name &&
                QFileInfo(QFile::decodeName(info->dlpi_name)).fileName() == s->fileName)
                s->found = true;
            return s->found ? 1 : 0;
        },
        &search);
    return search.found;
}

QString nativeFileName(const QString& windowsName)
{
    const QString lower = windowsName.toLower();
    if (lower.endsWith(QLatin1String(".dll"))) {
        // Keeps the original case: "KxNative.DLL" becomes "libKxNative.so".
        const QString base = windowsName.left(windowsName.size() - 4);
        return QStringLiteral("lib") + base + QStringLiteral(".so");
    }
    return windowsName;
}

} // namespace kelm::platform
