#pragma once

#include <QString>
#include <memory>

namespace kelm::platform {

// A shared library loaded at run time by absolute path, never through a search
// path. The Windows names the system uses ("kxnative.dll") map to this
// platform's file names in nativeFileName().
class ModuleLibrary
{
public:
    ~ModuleLibrary();
    ModuleLibrary(const ModuleLibrary&) = delete;
    ModuleLibrary& operator=(const ModuleLibrary&) = delete;

    // Null on failure; errorCode gets 2 when the file is missing, 193 when it
    // exists but cannot be loaded, and errorText the loader's reason.
    static std::unique_ptr<ModuleLibrary> load(const QString& absolutePath, int* errorCode = nullptr,
                                               QString* errorText = nullptr);
    // The handle of a library this process has loaded already (by absolute
    // path), or null; loads nothing.
    static std::unique_ptr<ModuleLibrary> loaded(const QString& absolutePath);

    void* symbol(const char* name) const;
    QString path() const { return m_path; }

private:
    ModuleLibrary(void* handle, const QString& path) : m_handle(handle), m_path(path) {}
    void* m_handle;
    QString m_path;
};

// Whether a module of that Windows name is loaded in this process
// (GetModuleHandleW); loads nothing.
bool isModuleLoaded(const QString& windowsName);

// Maps a Windows module name to the file name it has on this platform
// ("kxnative.dll" -> "libkxnative.so"); unknown names map to themselves.
QString nativeFileName(const QString& windowsName);

} // namespace kelm::platform
