// libFuzzer entry for the image mapper and the import-slot hooks: the bytes
// are a control file, read for its version and type library, loaded, looked
// up by name and ordinal, then hooked and unhooked. Unhooking must leave the
// image byte for byte as the loader left it.
#include "native/tarnax/tarnax.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

// The mapped image, when small enough to compare in every run.
std::vector<std::uint8_t> imageBytes(HMODULE module)
{
    const auto* base = reinterpret_cast<const std::uint8_t*>(module);
    std::uint32_t nt = 0, size = 0;
    std::memcpy(&nt, base + 0x3C, 4);
    std::memcpy(&size, base + nt + 24 + 56, 4); // the mapper checked the headers
    if (size > (1u << 20))
        return {};
    return std::vector<std::uint8_t>(base, base + size);
}

// The file every input is written to, in a folder of its own.
const std::string& imagePath()
{
    static const std::string path = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_peimage.XXXXXX";
        if (!mkdtemp(folder.data()))
            std::abort();
        qInstallMessageHandler(quiet);
        return folder + "/Flash.ocx";
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string& file = imagePath();
    FILE* f = std::fopen(file.c_str(), "wb");
    if (!f || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0)
        std::abort();
    const std::wstring path = kelm::win32::fromUtf8(file);

    if (const DWORD n = GetFileVersionInfoSizeW(path.c_str(), nullptr)) {
        std::vector<std::uint8_t> block(n);
        VS_FIXEDFILEINFO* info = nullptr;
        UINT length = 0;
        if (GetFileVersionInfoW(path.c_str(), 0, n, block.data()))
            VerQueryValueW(block.data(), L"\\", reinterpret_cast<LPVOID*>(&info), &length);
    }
    ITypeLib* library = nullptr;
    if (SUCCEEDED(LoadTypeLibEx(path.c_str(), REGKIND_NONE, &library)) && library)
        library->Release();

    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module)
        return 0;
    GetProcAddress(module, "DllGetClassObject");
    GetProcAddress(module, "");
    GetProcAddress(module, reinterpret_cast<LPCSTR>(std::uintptr_t(1)));
    const std::vector<std::uint8_t> bound = imageBytes(module);
    QString error;
    if (kelm::TarnaxHooks::install(module, &error))
        kelm::TarnaxHooks::uninstall();
    if (imageBytes(module) != bound)
        std::abort();
    // An image may import itself under another spelling, which counts a
    // reference: unload it whole, so that the next input is loaded afresh.
    for (int i = 0; i < 64 && GetModuleHandleW(path.c_str()); ++i)
        FreeLibrary(module);
    if (GetModuleHandleW(path.c_str()))
        std::abort();
    return 0;
}
