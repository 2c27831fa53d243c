/*
 * Finds the first .ocx file, in name order, in the tarnax folder beside the executable, checks
 * that it is a 64-bit PE image, and loads it with LoadLibraryExW. It then creates the control
 * through the module's exported DllGetClassObject, with no registry lookup. One process-wide
 * LoaderState holds the module handle, its path and the lazily loaded type library. ensureLoaded
 * fills that state and installs TarnaxHooks; createInstance calls ensureLoaded first; unload
 * removes the hooks and clears the handle and path. ocxFileVersion and shockwaveTypeInfo use the
 * loaded path when there is one and otherwise the resolved one, so they also work before loading.
 */
#include "native/tarnax/tarnaxstate.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstring>

namespace kelm {

namespace {

const CLSID kClsidShockwaveFlash = {
    0xD27CDB6E, 0xAE6D, 0x11CF, {0x96, 0xB8, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
const IID kIidShockwaveFlash = {0xD27CDB6C, 0xAE6D, 0x11CF, {0x96, 0xB8, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

// typeInfoComputed turns true on the first attempt, even a failed one, so the type library is
// never loaded twice. typeLib stays referenced for as long as typeInfo, which comes from it, is
// kept.
struct LoaderState
{
    HMODULE module = nullptr;
    QString path;
    bool typeInfoComputed = false;
    ITypeLib* typeLib = nullptr;
    ITypeInfo* typeInfo = nullptr;
};

LoaderState& loader()
{
    // Allocated on first use and never deleted, so the state outlives static destructors that
    // might still reach it.
    static LoaderState* s = new LoaderState;
    return *s;
}

QString hex8(HRESULT hr)
{
    // Always eight zero-padded hex digits; for example, 0x80004002 becomes "80004002", and the
    // callers add the "0x".
    return QStringLiteral("%1").arg(quint32(hr), 8, 16, QLatin1Char('0'));
}

// The system's text for an error code, trimmed; "mã lỗi N" when it has none.
QString systemText(DWORD code)
{
    LPWSTR buffer = nullptr;
    // FormatMessageW allocates the buffer itself, so it must be freed with LocalFree. n counts the
    // characters without the terminator. Trimming removes the line break that system messages end
    // with.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    QString text;
    if (buffer) {
        text = QString::fromWCharArray(buffer, int(n)).trimmed();
        LocalFree(buffer);
    }
    return text.isEmpty() ? QStringLiteral("mã lỗi %1").arg(quint32(code)) : text;
}

using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);

} // namespace

QString TarnaxLoader::ocxDirectory()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("tarnax"));
}

QString TarnaxLoader::resolveOcxPath()
{
    const QDir dir(ocxDirectory());
    if (!dir.exists())
        return QString();
    // Sorted by name, so when several .ocx files exist the alphabetically first one is used. A
    // missing folder or an empty list both give an empty path, which callers treat as "not found".
    const QStringList entries = dir.entryList({QStringLiteral("*.ocx")}, QDir::Files, QDir::Name);
    return entries.isEmpty() ? QString() : dir.filePath(entries.first());
}

bool TarnaxLoader::isAvailable(QString* error)
{
    auto fail = [&](const QString& reason) {
        if (error)
            *error = reason;
        return false;
    };
    const QString path = resolveOcxPath();
    if (path.isEmpty())
        return fail(QStringLiteral("khong co file .ocx trong %1").arg(ocxDirectory()));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("khong doc duoc %1").arg(path));
    // 64 bytes cover the DOS header; the PE header must also fall within the first 1024 bytes
    // read.
    const QByteArray head = file.read(1024);
    if (head.size() < 64)
        return fail(QStringLiteral("file .ocx hong (khong doc du PE header)"));
    quint32 offset;
    // Offset 60 of the DOS header holds e_lfanew, the file offset of the "PE\0\0" signature.
    // memcpy avoids an unaligned read, and the little-endian x86/x64 byte order gives the value
    // directly.
    std::memcpy(&offset, head.constData() + 60, 4);
    // In 64 bits: an offset near 2^32 must not wrap round to a small number.
    if (!(quint64(offset) + 6 < quint64(head.size())))
        return fail(QStringLiteral("file .ocx hong (PE header vuot kich thuoc)"));
    const auto* b = reinterpret_cast<const quint8*>(head.constData());
    // The COFF machine field follows the 4-byte signature as a little-endian 16-bit value. For
    // example, e_lfanew 0x80 reads bytes 0x84 and 0x85. 0x8664 is x64; every other machine value
    // is rejected.
    const quint16 machine = quint16(b[offset + 4] | b[offset + 5] << 8);
    if (machine != 0x8664)
        return fail(QStringLiteral("OCX %1-bit khong nap duoc vao process %2-bit").arg(32).arg(64));
    return true;
}

QString TarnaxLoader::ocxFileVersion()
{
    const QString path = loader().path.isEmpty() ? resolveOcxPath() : loader().path;
    if (path.isEmpty())
        return QString();
    const std::wstring file = QDir::toNativeSeparators(path).toStdWString();
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &handle);
    if (size == 0)
        return QString();
    QByteArray block(int(size), '\0');
    if (!GetFileVersionInfoW(file.c_str(), 0, size, block.data()))
        return QString();
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    wchar_t root[] = L"\\";
    if (!VerQueryValueW(block.constData(), root, reinterpret_cast<LPVOID*>(&info), &length) || !info)
        return QString();
    return QStringLiteral("%1.%2.%3.%4")
        .arg(HIWORD(info->dwFileVersionMS))
        .arg(LOWORD(info->dwFileVersionMS))
        .arg(HIWORD(info->dwFileVersionLS))
        .arg(LOWORD(info->dwFileVersionLS));
}

bool TarnaxLoader::ensureLoaded(QString* error)
{
    auto fail = [&](const QString& reason) {
        if (error)
            *error = reason;
        return false;
    };
    // Idempotent: once a module is stored, later calls succeed without touching the file again.
    if (loader().module)
        return true;
    const QString path = resolveOcxPath();
    if (path.isEmpty())
        return fail(QStringLiteral("không tìm thấy file .ocx nào trong %1").arg(ocxDirectory()));
    if (!QFileInfo(path).isReadable())
        return fail(QStringLiteral("không đọc được %1").arg(path));
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    // LOAD_WITH_ALTERED_SEARCH_PATH makes the loader search the OCX's own folder for its dependent
    // DLLs.
    HMODULE module = LoadLibraryExW(native.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) {
        const DWORD code = GetLastError();
        QString reason = QStringLiteral("LoadLibrary(%1) hỏng: %2").arg(path, systemText(code));
        if (code == ERROR_BAD_EXE_FORMAT)
            reason += QStringLiteral(" — nhiều khả năng OCX 32-bit trong process 64-bit");
        return fail(reason);
    }
    // A module without DllGetClassObject is freed at once so it never becomes the stored module.
    if (!GetProcAddress(module, "DllGetClassObject")) {
        FreeLibrary(module);
        return fail(QStringLiteral("%1 không export DllGetClassObject (không phải OCX COM)")
                        .arg(QFileInfo(path).fileName()));
    }
    QString hookError;
    // A hook failure is only logged, and the load still counts as successful. The path is stored
    // before the log line so that ocxFileVersion reads the loaded file.
    if (!TarnaxHooks::install(module, &hookError))
        qWarning("[tarnax] không cài được hook mạng: %s", qUtf8Printable(hookError));
    loader().module = module;
    loader().path = path;
    qInfo("[tarnax] đã nạp %s (version %s)", qUtf8Printable(path), qUtf8Printable(ocxFileVersion()));
    return true;
}

bool TarnaxLoader::isLoaded()
{
    return loader().module != nullptr;
}

HMODULE TarnaxLoader::moduleHandle()
{
    return loader().module;
}

IOleObject* TarnaxLoader::createInstance(QString* error)
{
    if (!ensureLoaded(error))
        return nullptr;
    auto getClassObject =
        tarnax::functionCast<GetClassObjectFn>(GetProcAddress(loader().module, "DllGetClassObject"));
    if (!getClassObject) {
        if (error)
            *error = QStringLiteral("không lấy được DllGetClassObject");
        return nullptr;
    }
    IClassFactory* factory = nullptr;
    // No registration is involved: the class factory comes straight from the loaded module.
    HRESULT hr = getClassObject(kClsidShockwaveFlash, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr) || !factory) {
        if (error)
            *error = QStringLiteral("DllGetClassObject(CLSID_ShockwaveFlash) hỏng: 0x%1").arg(hex8(hr));
        return nullptr;
    }
    IOleObject* object = nullptr;
    // No outer object, so no aggregation. The factory is released right away, and the caller owns
    // the one returned IOleObject reference.
    hr = factory->CreateInstance(nullptr, IID_IOleObject, reinterpret_cast<void**>(&object));
    factory->Release();
    if (FAILED(hr) || !object) {
        if (error)
            *error = QStringLiteral("IClassFactory::CreateInstance hỏng: 0x%1").arg(hex8(hr));
        return nullptr;
    }
    return object;
}

ITypeInfo* TarnaxLoader::shockwaveTypeInfo()
{
    LoaderState& s = loader();
    if (s.typeInfoComputed)
        return s.typeInfo;
    s.typeInfoComputed = true;
    const QString path = s.path.isEmpty() ? resolveOcxPath() : s.path;
    if (path.isEmpty())
        return nullptr;
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    // REGKIND_NONE reads the type library embedded in the OCX without writing it to the registry.
    const HRESULT hr = LoadTypeLibEx(native.c_str(), REGKIND_NONE, &s.typeLib);
    if (FAILED(hr) || !s.typeLib) {
        qWarning("[tarnax] LoadTypeLibEx hỏng: 0x%08x — gọi theo tên sẽ không dùng được", quint32(hr));
        s.typeLib = nullptr;
        return nullptr;
    }
    // When the interface is missing, the loaded typeLib is kept but null is cached, so later calls
    // return null at once.
    if (FAILED(s.typeLib->GetTypeInfoOfGuid(kIidShockwaveFlash, &s.typeInfo)) || !s.typeInfo) {
        qWarning("[tarnax] typelib không có IShockwaveFlash");
        s.typeInfo = nullptr;
    }
    return s.typeInfo;
}

void TarnaxLoader::unload()
{
    // Hooks go first. The handle is only forgotten, with no FreeLibrary, so a later ensureLoaded
    // runs LoadLibraryExW again; the cached type info is not reset.
    TarnaxHooks::uninstall();
    loader().module = nullptr;
    loader().path.clear();
}

} // namespace kelm
