#include "platform/modulelibrary.h"

#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>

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
    if (!fi.isAbsolute() || !fi.exists()) {
        if (errorCode)
            *errorCode = 2;
        if (errorText)
            *errorText = QStringLiteral("file not found");
        return nullptr;
    }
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
    void* h = ::dlopen(QFile::encodeName(absolutePath).constData(), RTLD_NOW | RTLD_NOLOAD);
    if (!h)
        return nullptr;
    return std::unique_ptr<ModuleLibrary>(new ModuleLibrary(h, absolutePath));
}

void* ModuleLibrary::symbol(const char* name) const
{
    return m_handle ? ::dlsym(m_handle, name) : nullptr;
}

QString nativeFileName(const QString& windowsName)
{
    const QString lower = windowsName.toLower();
    if (lower.endsWith(QLatin1String(".dll"))) {
        const QString base = windowsName.left(windowsName.size() - 4);
        return QStringLiteral("lib") + base + QStringLiteral(".so");
    }
    return windowsName;
}

} // namespace kelm::platform
