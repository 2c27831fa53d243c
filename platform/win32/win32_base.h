/*
 * Declares Windows base types with fixed widths, handle types, system error and HRESULT codes,
 * GUID comparison, geometry structs, and the last-error, message, local-memory and process calls
 * defined in win32_base.cpp. Each handle kind is a pointer to its own struct, so mixing an HWND
 * and an HMENU fails to compile. Wide strings are 32-bit and hold code points, with toUtf8 and
 * fromUtf8 bridging to the POSIX calls.
 */
#pragma once

// Base types, error codes and the last-error value. Fixed-width where Windows
// has 32-bit types: long is 64-bit here and never stands for DWORD or LONG.

#include <cstddef>
#include <cstdint>
#include <string>

#define WINAPI
#define CALLBACK
#define STDMETHODCALLTYPE
// WINAPI, CALLBACK and STDMETHODCALLTYPE expand to nothing so declarations written for Windows
// compile unchanged; STDAPI adds C linkage and an HRESULT result.
#define STDAPI extern "C" HRESULT
// C linkage keeps the exported function names unmangled.
#define KELM_WIN32_API extern "C"

// BOOL is int, not bool: any nonzero value is true, and TRUE is 1.
typedef int BOOL;
typedef unsigned char BYTE;
typedef std::uint16_t WORD;
typedef std::uint32_t DWORD;
typedef std::int32_t LONG;
typedef std::uint32_t ULONG;
typedef std::int16_t SHORT;
typedef std::uint16_t USHORT;
typedef unsigned int UINT;
typedef int INT;
typedef std::int64_t LONGLONG;
typedef std::uint64_t ULONGLONG;
typedef std::int64_t LONG64;
typedef std::uint64_t DWORD64;
typedef std::intptr_t INT_PTR;
typedef std::uintptr_t UINT_PTR;
typedef std::intptr_t LONG_PTR;
typedef std::uintptr_t ULONG_PTR;
typedef std::uintptr_t DWORD_PTR;
typedef std::size_t SIZE_T;
// Signed 32-bit, so codes with the top bit set are negative, which SUCCEEDED and FAILED rely on.
typedef std::int32_t HRESULT;
typedef char CHAR;
// wchar_t is 32-bit here, so byte counts of wide text are four per character, not two.
typedef wchar_t WCHAR;
typedef void VOID;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef wchar_t* LPWSTR;
typedef const wchar_t* LPCWSTR;
typedef DWORD* LPDWORD;
typedef DWORD* PDWORD;
typedef BYTE* LPBYTE;
typedef BOOL* LPBOOL;
typedef LONG* LPLONG;
typedef UINT_PTR WPARAM;
// WPARAM, LPARAM and LRESULT are pointer-sized so they can carry pointers; LPARAM and LRESULT are
// signed.
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef WORD ATOM;
typedef DWORD LCID;
typedef void* HANDLE;
typedef HANDLE HGLOBAL;
typedef HANDLE HLOCAL;

// Each handle type points to its own struct, so handles of different kinds do not convert into one
// another; the int member only gives the struct a size.
#define KELM_DECLARE_HANDLE(name)                                                                            \
    struct name##__                                                                                          \
    {                                                                                                        \
        int unused;                                                                                          \
    };                                                                                                       \
    typedef struct name##__* name

KELM_DECLARE_HANDLE(HINSTANCE);
typedef HINSTANCE HMODULE;
KELM_DECLARE_HANDLE(HWND);
KELM_DECLARE_HANDLE(HMENU);
KELM_DECLARE_HANDLE(HDC);
KELM_DECLARE_HANDLE(HBITMAP);
KELM_DECLARE_HANDLE(HWINEVENTHOOK);
// HGDIOBJ is plain void*, so any of the distinct handle pointers converts to it implicitly.
typedef void* HGDIOBJ;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#define MAX_PATH 260
#define INFINITE 0xFFFFFFFFu
// Casting -1 through LONG_PTR sign-extends it, giving an all-ones pointer on 64-bit.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

// LOWORD and HIWORD take the 16-bit halves of the low 32 bits, e.g. 0x00050003 gives LOWORD 3 and
// HIWORD 5.
#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
// MAKELONG(a, b) puts a in the low and b in the high word: MAKELONG(3, 5) is 0x00050003.
#define MAKELONG(a, b)                                                                                       \
    ((LONG)(((WORD)(((DWORD_PTR)(a)) & 0xffff)) | ((DWORD)((WORD)(((DWORD_PTR)(b)) & 0xffff))) << 16))
// Passing through DWORD zero-extends to LPARAM, so a high word of 0x8000 does not sign-extend into
// the upper 32 bits.
#define MAKELPARAM(l, h) ((LPARAM)(DWORD)MAKELONG(l, h))

// System error codes.
#define ERROR_SUCCESS 0L
// These values are the Windows system error numbers, so codes stored or compared elsewhere carry
// over unchanged.
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_BAD_EXE_FORMAT 193L
// Reported by FormatMessageW for a code it has no text for.
#define ERROR_MR_MID_NOT_FOUND 317L
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#define ERROR_INVALID_MENU_HANDLE 1401L
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#define ERROR_NOACCESS 998L
#define ERROR_NO_MORE_ITEMS 259L

// HRESULT values.
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#define S_OK ((HRESULT)0)
// S_FALSE is a success code: SUCCEEDED(S_FALSE) is true, so callers that need S_OK must compare
// directly.
#define S_FALSE ((HRESULT)1)
// The cast wraps these to negative values, e.g. E_FAIL is -2147467259.
#define E_NOTIMPL ((HRESULT)0x80004001u)
#define E_NOINTERFACE ((HRESULT)0x80004002u)
#define E_POINTER ((HRESULT)0x80004003u)
#define E_ABORT ((HRESULT)0x80004004u)
#define E_FAIL ((HRESULT)0x80004005u)
#define E_UNEXPECTED ((HRESULT)0x8000FFFFu)
#define E_ACCESSDENIED ((HRESULT)0x80070005u)
#define E_HANDLE ((HRESULT)0x80070006u)
#define E_OUTOFMEMORY ((HRESULT)0x8007000Eu)
#define E_INVALIDARG ((HRESULT)0x80070057u)
// Values of zero or less pass through; a positive code keeps its low 16 bits with 7 in the
// facility field and the failure bit set, e.g. ERROR_ACCESS_DENIED (5) becomes 0x80070005, equal
// to E_ACCESSDENIED.
#define HRESULT_FROM_WIN32(x)                                                                                \
    ((HRESULT)(x) <= 0 ? ((HRESULT)(x)) : ((HRESULT)(((x)&0x0000FFFF) | (7 << 16) | 0x80000000u)))

// The Windows layout: one 32-bit field, two 16-bit fields and eight bytes, 16 bytes in all.
struct GUID
{
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
typedef IID* LPIID;
typedef CLSID* LPCLSID;

// Field-by-field equality; the operators below forward here so IIDs can be compared with ==, as
// the answers() overrides in win32_com.cpp do.
inline bool IsEqualGUID(REFGUID a, REFGUID b)
{
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
        return false;
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i])
            return false;
    }
    return true;
}
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)
inline bool operator==(REFGUID a, REFGUID b)
{
    return IsEqualGUID(a, b);
}
inline bool operator!=(REFGUID a, REFGUID b)
{
    return !IsEqualGUID(a, b);
}

// LONG fields keep POINT at 8 bytes and RECT at 16, as on Windows, since long is 64-bit here.
struct POINT
{
    LONG x;
    LONG y;
};
typedef POINT* LPPOINT;
struct RECT
{
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
typedef RECT* LPRECT;
typedef const RECT* LPCRECT;
struct SIZE
{
    LONG cx;
    LONG cy;
};
typedef SIZE SIZEL;

// Read and set the calling thread's own value; other threads' values are untouched.
KELM_WIN32_API DWORD WINAPI GetLastError();
KELM_WIN32_API void WINAPI SetLastError(DWORD code);

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
// The sublanguage goes in bits 10 and up: MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT) is 0x0400.
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))

// FROM_SYSTEM only, with the message texts of the codes our code reports.
KELM_WIN32_API DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId,
                                           LPWSTR buffer, DWORD size, void* arguments);

#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
// LMEM_FIXED is 0, so LPTR differs from LMEM_FIXED only by ZEROINIT, the one bit LocalAlloc tests.
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
KELM_WIN32_API HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes);
KELM_WIN32_API HLOCAL WINAPI LocalFree(HLOCAL memory);

KELM_WIN32_API DWORD WINAPI GetCurrentProcessId();
KELM_WIN32_API DWORD WINAPI GetCurrentThreadId();
// Returns a constant, INVALID_HANDLE_VALUE, rather than a handle to a new object.
KELM_WIN32_API HANDLE WINAPI GetCurrentProcess();

// Wide strings here hold one code point per wchar_t (32-bit), never UTF-16.
// The stand-in converts them to and from UTF-8 for the POSIX calls beneath.
namespace kelm::win32 {
// A null pointer gives an empty string; code points out of range or in the surrogate range become
// U+FFFD.
std::string toUtf8(const wchar_t* text);
// Decoding cannot fail: each bad or truncated sequence gives one U+FFFD for its lead byte.
std::wstring fromUtf8(const std::string& text);
} // namespace kelm::win32
