/*
 * Implements the kernel32 calls CreateFileW, WriteFile, GetFileSizeEx, CloseHandle and DeleteFileW
 * on top of POSIX descriptors. A HANDLE here is not a pointer: fileHandle turns a descriptor into
 * base + fd * 4, and descriptorOf turns it back, rejecting any value outside that range or off the
 * 4-byte grid, so handles made elsewhere fail as invalid. Wide paths become UTF-8 in a fixed
 * 4096-byte stack buffer before each POSIX call. Failures map errno through errorFromErrno and
 * report it with SetLastError, and the calls are listed under kernel32.dll by the
 * KELM_WIN32_EXPORT lines at the end.
 */
#include "platform/win32/win32.h"
#include "platform/win32/win32_internal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// File calls over open/write/unlink with the path converted on the caller's
// stack, so that an exception handler can write its report with them.

namespace {

// Every handle is this base plus four times its descriptor, so a valid handle's offset from the
// base is always a multiple of 4.
constexpr uintptr_t kFileHandleBase = 0xF11E0000u;
// Descriptors at or above this bound cannot be encoded; CreateFileW closes them instead of
// returning a handle.
constexpr int kMaxFd = 1 << 20;

HANDLE fileHandle(int fd)
{
    // For example, descriptor 3 becomes base + 12, which descriptorOf maps back to 3.
    return reinterpret_cast<HANDLE>(kFileHandleBase + uintptr_t(fd) * 4);
}

// UTF-8 of a wide path, on the caller's stack; false when it does not fit.
bool pathToUtf8(LPCWSTR path, char* out, size_t cap)
{
    // n counts bytes written so far. cap includes the terminator, so at most cap - 1 bytes of path
    // fit.
    size_t n = 0;
    for (; *path; ++path) {
        const uint32_t c = uint32_t(*path);
        char buf[4];
        size_t len;
        // The number of bytes depends on the code point: for U+00E9, (0xE9 >> 6) = 3 gives lead
        // byte 0xC3 and (0xE9 & 0x3F) = 0x29 gives 0xA9.
        if (c < 0x80) {
            buf[0] = char(c);
            len = 1;
        } else if (c < 0x800) {
            buf[0] = char(0xC0 | (c >> 6));
            buf[1] = char(0x80 | (c & 0x3F));
            len = 2;
        } else if (c < 0x10000) {
            buf[0] = char(0xE0 | (c >> 12));
            buf[1] = char(0x80 | ((c >> 6) & 0x3F));
            buf[2] = char(0x80 | (c & 0x3F));
            len = 3;
        } else {
            buf[0] = char(0xF0 | (c >> 18));
            buf[1] = char(0x80 | ((c >> 12) & 0x3F));
            buf[2] = char(0x80 | ((c >> 6) & 0x3F));
            buf[3] = char(0x80 | (c & 0x3F));
            len = 4;
        }
        // Uses >= rather than > so that one byte always stays free for the terminator written
        // after the loop.
        if (n + len >= cap)
            return false;
        std::memcpy(out + n, buf, len);
        n += len;
    }
    out[n] = '\0';
    return true;
}

} // namespace

namespace kelm::win32::internal {

int descriptorOf(HANDLE h)
{
    const uintptr_t v = reinterpret_cast<uintptr_t>(h);
    // Rejects values below the base, at or past base + kMaxFd * 4, and values off the 4-byte grid;
    // for example, base + 13 gives -1.
    if (v < kFileHandleBase || v >= kFileHandleBase + uintptr_t(kMaxFd) * 4 || (v - kFileHandleBase) % 4)
        return -1;
    return int((v - kFileHandleBase) / 4);
}

// Any errno not listed, EMFILE included, falls through to ERROR_WRITE_FAULT.
DWORD errorFromErrno(int e)
{
    switch (e) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case EACCES:
    case EPERM:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case ENOSPC:
        return ERROR_DISK_FULL;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    default:
        return ERROR_WRITE_FAULT;
    }
}

bool writeAll(int fd, const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    // write may accept fewer bytes than asked, so the loop advances until every byte is written.
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        // A write interrupted by a signal is retried. A zero or negative result ends the loop with
        // false, so it cannot spin, and errno is left for the caller to translate.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

} // namespace kelm::win32::internal

using kelm::win32::internal::descriptorOf;
using kelm::win32::internal::errorFromErrno;
using kelm::win32::internal::writeAll;

HANDLE WINAPI CreateFileW(LPCWSTR path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD,
                          HANDLE)
{
    char utf8[4096];
    // A null path, or one whose UTF-8 form needs more than 4095 bytes, is reported as an invalid
    // parameter before anything is opened.
    if (!path || !pathToUtf8(path, utf8, sizeof utf8)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // O_CLOEXEC keeps the descriptor out of any child process started later.
    int flags = O_CLOEXEC;
    const bool read = access & GENERIC_READ, write = access & GENERIC_WRITE;
    // Asking for neither read nor write access still opens the file read-only.
    flags |= (read && write) ? O_RDWR : (write ? O_WRONLY : O_RDONLY);
    // Each creation disposition becomes an O_CREAT, O_EXCL or O_TRUNC combination; any other value
    // is rejected before open.
    switch (disposition) {
    case CREATE_ALWAYS:
        flags |= O_CREAT | O_TRUNC;
        break;
    case CREATE_NEW:
        flags |= O_CREAT | O_EXCL;
        break;
    case OPEN_ALWAYS:
        flags |= O_CREAT;
        break;
    case TRUNCATE_EXISTING:
        flags |= O_TRUNC;
        break;
    case OPEN_EXISTING:
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // The default security of a new file: its owner's alone.
    int fd;
    // open is retried while a signal interrupts it.
    do {
        fd = ::open(utf8, flags, 0600);
    } while (fd < 0 && errno == EINTR);
    // A descriptor too large to encode is closed and reported through EMFILE, which errorFromErrno
    // turns into ERROR_WRITE_FAULT.
    if (fd < 0 || fd >= kMaxFd) {
        if (fd >= 0)
            ::close(fd);
        SetLastError(errorFromErrno(fd < 0 ? errno : EMFILE));
        return INVALID_HANDLE_VALUE;
    }
    return fileHandle(fd);
}

BOOL WINAPI WriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED)
{
    const int fd = descriptorOf(file);
    // The count is zeroed before any check, so every failure path reports zero bytes written.
    if (written)
        *written = 0;
    if (fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // On failure *written stays 0 even when part of the data reached the file.
    if (!writeAll(fd, data, size)) {
        SetLastError(errorFromErrno(errno));
        return FALSE;
    }
    if (written)
        *written = size;
    return TRUE;
}

BOOL WINAPI GetFileSizeEx(HANDLE file, PLARGE_INTEGER size)
{
    struct stat st;
    const int fd = descriptorOf(file);
    // A null output pointer and a failed fstat are both reported as ERROR_INVALID_HANDLE.
    if (fd < 0 || !size || fstat(fd, &st) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    size->QuadPart = LONGLONG(st.st_size);
    return TRUE;
}

BOOL WINAPI CloseHandle(HANDLE handle)
{
    const int fd = descriptorOf(handle);
    // A failing close is also reported as an invalid handle rather than through errno.
    if (fd < 0 || ::close(fd) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI DeleteFileW(LPCWSTR path)
{
    char utf8[4096];
    if (!path || !pathToUtf8(path, utf8, sizeof utf8)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // unlink's errno is translated, so a missing file gives ERROR_FILE_NOT_FOUND.
    if (::unlink(utf8) != 0) {
        SetLastError(errorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

// Each function is listed as a kernel32.dll export.
KELM_WIN32_EXPORT("kernel32.dll", CreateFileW);
KELM_WIN32_EXPORT("kernel32.dll", WriteFile);
KELM_WIN32_EXPORT("kernel32.dll", GetFileSizeEx);
KELM_WIN32_EXPORT("kernel32.dll", CloseHandle);
KELM_WIN32_EXPORT("kernel32.dll", DeleteFileW);
