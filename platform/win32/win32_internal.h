#pragma once

// Shared between the areas of the stand-in; not for callers.

#include "platform/win32/win32_base.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelm::win32::internal {

// The first resource of the given type in an image file (an ID, or a name when
// typeName is not empty), read without loading the image; 0, or the system
// error code.
DWORD readResource(const std::string& path, std::uint16_t typeId, const std::string& typeName,
                   std::vector<std::uint8_t>& data);

// Gives the calling thread its signal stack (when it has none) and notes its
// stack's bounds, so that its faults, a stack overflow included, can be
// reported. Returns the mapping to hand to releaseThreadSignalStack when the
// thread ends (null when none was made).
void* prepareThreadForFaults();
void releaseThreadSignalStack(void* mapping);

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
