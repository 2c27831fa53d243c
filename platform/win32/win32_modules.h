#pragma once

// Modules and PE images: loading real PE32+ files, binding their imports to
// the system modules' export tables, exports, memory protection of the mapped
// pages, module enumeration and version resources.

#include "platform/win32/win32_base.h"

typedef INT_PTR(WINAPI* FARPROC)();

#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008
#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004
#define ERROR_INVALID_ORDINAL 182L
#define ERROR_INVALID_ADDRESS 487L
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1

KELM_WIN32_API HMODULE WINAPI LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags);
KELM_WIN32_API HMODULE WINAPI LoadLibraryW(LPCWSTR fileName);
KELM_WIN32_API BOOL WINAPI FreeLibrary(HMODULE module);
KELM_WIN32_API HMODULE WINAPI GetModuleHandleW(LPCWSTR moduleName);
KELM_WIN32_API BOOL WINAPI GetModuleHandleExW(DWORD flags, LPCWSTR moduleNameOrAddress, HMODULE* module);
// name is a string, or an ordinal in the low word with the high bits zero.
KELM_WIN32_API FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name);
KELM_WIN32_API DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);

// psapi, under the names kernel32 exports them by.
KELM_WIN32_API BOOL WINAPI K32EnumProcessModules(HANDLE process, HMODULE* modules, DWORD bytes,
                                                 LPDWORD needed);
KELM_WIN32_API DWORD WINAPI K32GetModuleBaseNameW(HANDLE process, HMODULE module, LPWSTR baseName,
                                                  DWORD size);
// The base of the image holding the code at pcValue (null when none).
KELM_WIN32_API PVOID WINAPI RtlPcToFileHeader(PVOID pcValue, PVOID* baseOfImage);

#define PAGE_NOACCESS 0x01
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define PAGE_WRITECOPY 0x08
#define PAGE_EXECUTE 0x10
#define PAGE_EXECUTE_READ 0x20
#define PAGE_EXECUTE_READWRITE 0x40
KELM_WIN32_API BOOL WINAPI VirtualProtect(LPVOID address, SIZE_T size, DWORD newProtect, PDWORD oldProtect);

// Version resources.
struct VS_FIXEDFILEINFO
{
    DWORD dwSignature;
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};
KELM_WIN32_API DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle);
KELM_WIN32_API BOOL WINAPI GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD length, LPVOID data);
KELM_WIN32_API BOOL WINAPI VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* length);

namespace kelm::win32 {
// Adds a function to a system module's export table (for example
// "kernel32.dll", "VirtualQuery"). Each area of the stand-in registers the
// functions it implements; imports of mapped images bind against these.
void registerSystemExport(const char* dll, const char* name, FARPROC function);
} // namespace kelm::win32

#define KELM_WIN32_EXPORT(dll, name)                                                                         \
    static const bool kelm_export_##name =                                                                   \
        (kelm::win32::registerSystemExport(dll, #name,                                                       \
                                           reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&name))),  \
         true)
