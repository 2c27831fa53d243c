#pragma once

#include <QString>

#include <functional>

namespace kelm::platform {

// Moves `from` over `to`, replacing an existing file, and flushes the move to
// disk before it returns (the Windows move with replace and write-through).
bool replaceFile(const QString& from, const QString& to);

// The same move, reporting why it failed as a Windows error code (2 missing,
// 5 access denied, 32 in use, ...). The moved file's data is flushed first, so
// a crash right after the move never leaves a file with lost content.
bool moveFileWriteThrough(const QString& from, const QString& to, quint32* error = nullptr);

// The Windows replace-with-backup of one file: afterwards `target` holds what
// `replacement` held and `backup` the old target, or nothing changed. The old
// target stays in place until the single atomic swap, and the new file keeps
// the old one's permission bits. Like the Windows call it does not write the
// folder through: a caller that needs the swap to last flushes the folder.
bool replaceFileWithBackup(const QString& target, const QString& replacement, const QString& backup,
                           quint32* error = nullptr);

// Flushes a folder's entries to disk, so that the moves into it last through
// a crash; one flush serves every move made into the folder before it.
bool syncFolderEntries(const QString& folder);

// Writes a whole file so that, whatever happens, the path holds either its
// old content or all of `data` (temporary file, flush, rename).
bool writeFileAtomically(const QString& path, const QByteArray& data, quint32* error = nullptr);

// Windows error code for an errno value.
quint32 win32ErrorFromErrno(int err);

} // namespace kelm::platform
