#pragma once

// Shared between the areas of the stand-in; not for callers.

#include "platform/win32/win32_base.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kelm::win32::internal {

// The first resource of the given type in an image file (an ID, or a name when
// typeName is not empty), read without loading the image; false when none.
bool readResource(const std::string& path, std::uint16_t typeId, const std::string& typeName,
                  std::vector<std::uint8_t>& data);

} // namespace kelm::win32::internal
