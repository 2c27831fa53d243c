#pragma once

#include <QString>

#include <functional>

// Test switch of the file operations above: a hook consulted before each step
// ("link", "rename", "chmod", "fsync", "write") that may fail it with an errno
// value. Never set in the program itself.
namespace kelm::platform::testing {

using FileOpFault = std::function<int(const char* step, const QString& path)>;
void setFileOpFault(FileOpFault hook);

} // namespace kelm::platform::testing
