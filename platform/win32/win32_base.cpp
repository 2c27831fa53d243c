/*
 * Keeps a last-error value per thread, answers FormatMessageW from a fixed table of texts for a
 * few system codes, maps LocalAlloc and LocalFree onto malloc and free, takes process and thread
 * ids from POSIX calls, and converts between 32-bit wide strings and UTF-8. FormatMessageW sets
 * the last error on each failure and allocates its buffer through LocalAlloc, so callers give it
 * back with LocalFree.
 */
#include "platform/win32/win32_base.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// thread_local gives each thread its own value, starting at 0 (ERROR_SUCCESS).
thread_local DWORD t_lastError = 0;

struct SystemMessage
{
    DWORD code;
    const wchar_t* text;
};

// The system's texts for the codes our code formats.
const SystemMessage kSystemMessages[] = {
    {ERROR_SUCCESS, L"The operation completed successfully.\r\n"},
    {ERROR_FILE_NOT_FOUND, L"The system cannot find the file specified.\r\n"},
    {ERROR_ACCESS_DENIED, L"Access is denied.\r\n"},
    {ERROR_INVALID_HANDLE, L"The handle is invalid.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY, L"Not enough memory resources are available to process this command.\r\n"},
    {ERROR_INVALID_PARAMETER, L"The parameter is incorrect.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, L"The data area passed to a system call is too small.\r\n"},
    {ERROR_MOD_NOT_FOUND, L"The specified module could not be found.\r\n"},
    {ERROR_PROC_NOT_FOUND, L"The specified procedure could not be found.\r\n"},
    {ERROR_BAD_EXE_FORMAT, L"%1 is not a valid Win32 application.\r\n"},
    {ERROR_NOACCESS, L"Invalid access to memory location.\r\n"},
    {ERROR_INVALID_WINDOW_HANDLE, L"Invalid window handle.\r\n"},
    {ERROR_INVALID_MENU_HANDLE, L"Invalid menu handle.\r\n"},
};

// Linear search of the table; a code not listed gives nullptr, which FormatMessageW reports as
// ERROR_MR_MID_NOT_FOUND.
const wchar_t* systemMessage(DWORD code)
{
    for (const SystemMessage& m : kSystemMessages) {
        if (m.code == code)
            return m.text;
    }
    return nullptr;
}

} // namespace

DWORD WINAPI GetLastError()
{
    return t_lastError;
}

void WINAPI SetLastError(DWORD code)
{
    t_lastError = code;
}

DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPWSTR buffer, DWORD size, void*)
{
    // Only FROM_SYSTEM lookups are served; source, language and insert arguments are ignored, so
    // the %1 in a text is returned as it stands.
    const wchar_t* text = (flags & FORMAT_MESSAGE_FROM_SYSTEM) ? systemMessage(messageId) : nullptr;
    if (!text) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    const std::size_t length = std::wcslen(text);
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        if (!buffer) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        // With ALLOCATE_BUFFER, size is a minimum in characters: the block gets the larger of
        // length + 1 and size, e.g. a 40-character text with size 0 gets room for 41. LPTR makes
        // the block zero-filled, and the caller releases it with LocalFree.
        const std::size_t room = length + 1 > size ? length + 1 : size;
        auto* out = static_cast<wchar_t*>(LocalAlloc(LPTR, room * sizeof(wchar_t)));
        if (!out) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::wmemcpy(out, text, length + 1);
        *reinterpret_cast<LPWSTR*>(buffer) = out;
        // The count excludes the terminating zero, in both branches.
        return DWORD(length);
    }
    // Without ALLOCATE_BUFFER, size is the caller's capacity in characters and must hold the text
    // plus its zero, e.g. 40 characters need size 41.
    if (!buffer || size < length + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::wmemcpy(buffer, text, length + 1);
    return DWORD(length);
}

HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes)
{
    // A request for zero bytes still asks for one byte, so a null result means only an allocation
    // failure.
    void* p = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
    if (!p)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

HLOCAL WINAPI LocalFree(HLOCAL memory)
{
    // Returns nullptr in every case; free(nullptr) does nothing.
    std::free(memory);
    return nullptr;
}

DWORD WINAPI GetCurrentProcessId()
{
    return DWORD(getpid());
}

DWORD WINAPI GetCurrentThreadId()
{
    // SYS_gettid gives the kernel thread id, which differs per thread, unlike getpid.
    return DWORD(syscall(SYS_gettid));
}

HANDLE WINAPI GetCurrentProcess()
{
    return INVALID_HANDLE_VALUE; // the pseudo-handle (HANDLE)-1, as on Windows
}

namespace kelm::win32 {

// Each wchar_t is one code point: values above 0x10FFFF or in the surrogate range D800 to DFFF
// become U+FFFD, the rest encode as 1 to 4 bytes, e.g. U+00E9 gives C3 A9. A null pointer gives an
// empty string.
std::string toUtf8(const wchar_t* text)
{
    std::string out;
    if (!text)
        return out;
    for (; *text; ++text) {
        auto c = std::uint32_t(*text);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            c = 0xFFFD;
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::wstring fromUtf8(const std::string& text)
{
    std::wstring out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The lead byte gives the number of continuation bytes: 110xxxxx one, 1110xxxx two,
        // 11110xxx three; a stray continuation byte or any other lead gives -1.
        int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
        // An invalid lead, or a sequence that would run past the end, yields one U+FFFD and
        // advances a single byte, so the next byte is examined anew; the extra == 0 term keeps a
        // one-byte character from ever matching this test.
        if (extra < 0 || i + extra >= text.size() + (extra == 0 ? 1 : 0)) {
            out += wchar_t(0xFFFD);
            ++i;
            continue;
        }
        // The lead keeps its low 6 - extra bits: 0xC3 with one extra keeps 0x03, then continuation
        // 0xA9 gives (0x03 << 6) | 0x29 = 0xE9.
        std::uint32_t c = extra == 0 ? b : b & (0x3F >> extra);
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            const auto n = static_cast<unsigned char>(text[i + k]);
            // A byte not of the form 10xxxxxx ends the sequence; only the lead is replaced and
            // skipped, so that byte is decoded on the next pass.
            if ((n & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            c = (c << 6) | (n & 0x3F);
        }
        if (!ok) {
            out += wchar_t(0xFFFD);
            ++i;
            continue;
        }
        out += wchar_t(c);
        i += extra + 1;
    }
    return out;
}

} // namespace kelm::win32
