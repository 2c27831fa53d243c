#pragma once

// Shared between the areas of the stand-in; not for callers.

#include "platform/win32/win32_base.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct EXCEPTION_POINTERS;

namespace kelm::win32::internal {

// The first resource of the given type in an image file (an ID, or a name when
// typeName is not empty), read without loading the image; 0, or the system
// error code.
DWORD readResource(const std::string& path, std::uint16_t typeId, const std::string& typeName,
                   std::vector<std::uint8_t>& data);

// Gives the calling thread its signal stack (when it has none) and notes its
// stack's bounds, so that its faults, a stack overflow included, can be
// reported. Returns the mapping to hand to releaseThreadSignalStack when the
// thread ends (null when none was made). (win32_signalstacks.cpp)
void* prepareThreadForFaults();
void releaseThreadSignalStack(void* mapping);
// The signal stack alone: its mapping, or null when the thread had one or
// none could be made.
void* ensureSignalStack();
// A fault at address is the calling thread's stack overflowing.
bool isStackOverflow(std::uintptr_t address);

// The fault signals' handlers, installed once (win32_faultsignals.cpp).
void installFaultSignals();
// Runs the vectored handlers, the thread's guard and the unhandled filter
// for an exception (win32_exceptiondispatch.cpp).
LONG dispatchException(EXCEPTION_POINTERS* exception);
// When the calling thread walks its own stack, a fault ends the walk: jumps
// back into it, else returns (win32_stackcapture.cpp).
void leaveStackWalk();

// The end of the user address space, and the page size read when the library
// loaded (a function-local static would lock the first time a handler asked).
constexpr std::uintptr_t kUserSpaceEnd = 0x7ffffffff000ULL;
std::uintptr_t pageSize();

// The async-signal-safe file calls' handles (win32_files.cpp): the
// descriptor of a file handle, or -1.
int descriptorOf(HANDLE file);
bool writeAll(int fd, const void* data, std::size_t size);
DWORD errorFromErrno(int error);

// The module table as a fault handler reads it, without locking or
// allocating (win32_modulesnapshot.cpp). The registry publishes each module
// it maps (its image, and the companion holding its code) and retracts it
// when unmapped. Shared objects of the process (the program, its libraries,
// libc) count as modules too, their handle being where they are mapped.
constexpr int kModuleNameBytes = 256;
void publishModule(std::uintptr_t base, std::size_t size, const void* code, const char* name);
void retractModule(std::uintptr_t base);
// The module holding address: its handle, and the base an offset of the
// address counts from (the companion's, for its code).
bool moduleAt(const void* address, std::uintptr_t* handle, std::uintptr_t* codeBase);
// The base name of a module (UTF-8, NUL-terminated, at most kModuleNameBytes).
bool moduleName(std::uintptr_t handle, char* name);

} // namespace kelm::win32::internal
