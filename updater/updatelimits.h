#pragma once

#include <QtGlobal>

namespace kelm {

// Bounds on what the updater reads from outside: a manifest or configuration
// file, and a signature text. Real ones are a few kilobytes.
inline constexpr qint64 kMaxManifestBytes = 16 * 1024 * 1024;
inline constexpr qint64 kMaxSignatureBytes = 64 * 1024;

} // namespace kelm
