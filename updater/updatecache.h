#pragma once

#include "updater/updatemanifest.h"

#include <QList>
#include <QString>

namespace kelm {

struct UpdateCacheStateEntry
{
    QString path;
    qint64 size = 0;
    QString sha256;
    qint64 got = 0;
    bool done = false;
};

// Progress record of a prefetch pass ("state.json" of its version folder).
struct UpdateCacheState
{
    QString fullVersion;
    qint64 buildNumber = -1;
    QString baseUrl;
    QList<UpdateCacheStateEntry> files;
};

// The prefetch cache beside the program: one folder per version with verified
// files, partial downloads and a progress record. Stateless.
class UpdateCache
{
public:
    static QString rootDir();
    static QString versionDir(const QString& fullVersion);
    static bool ensureVersionDir(const QString& fullVersion);
    static QString cachedFilePath(const QString& fullVersion, const UpdateManifestEntry& entry);
    static QString partFilePath(const QString& fullVersion, const UpdateManifestEntry& entry);
    static qint64 partSize(const QString& fullVersion, const UpdateManifestEntry& entry);
    static QString completedFile(const QString& fullVersion, const UpdateManifestEntry& entry);
    static void pruneOtherVersions(const QString& fullVersion);
    static void clear();
    static bool writeState(const UpdateCacheState& state);
    static bool storeManifest(const QString& fullVersion, const QByteArray& manifestBytes,
                              const QByteArray& signatureBytes);
};

// Deletes a folder with everything in it; symbolic links are removed, never followed.
bool removeTree(const QString& path);

} // namespace kelm
