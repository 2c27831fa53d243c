#include "updater/updatecache.h"

#include "platform/filereplace.h"
#include "updater/updaterfolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace kelm {

bool removeTree(const QString& path)
{
    const QFileInfo fi(path);
    if (fi.isSymLink())
        return QFile::remove(path);
    if (!fi.exists())
        return true;
    if (!fi.isDir())
        return QFile::remove(path);
    // QDir::removeRecursively does not follow links to folders.
    return QDir(path).removeRecursively();
}

QString UpdateCache::rootDir()
{
    return updaterFolder() + QStringLiteral("/.update-cache");
}

QString UpdateCache::versionDir(const QString& fullVersion)
{
    if (fullVersion.isEmpty())
        return {};
    static const QRegularExpression unsafe(QStringLiteral("[^0-9A-Za-z._+-]"));
    QString v = fullVersion;
    v.replace(unsafe, QStringLiteral("_"));
    // "." and ".." would name the cache root or its parent.
    if (v == QLatin1String(".") || v == QLatin1String(".."))
        v.fill(QLatin1Char('_'));
    return rootDir() + QLatin1Char('/') + v;
}

bool UpdateCache::ensureVersionDir(const QString& fullVersion)
{
    const QString dir = versionDir(fullVersion);
    return !dir.isEmpty() && QDir().mkpath(dir + QStringLiteral("/files"));
}

QString UpdateCache::cachedFilePath(const QString& fullVersion, const UpdateManifestEntry& entry)
{
    const QString dir = versionDir(fullVersion);
    const QString rel = UpdateManifest::safeRelativePath(entry.path);
    if (dir.isEmpty() || rel.isEmpty())
        return {};
    return dir + QStringLiteral("/files/") + rel;
}

QString UpdateCache::partFilePath(const QString& fullVersion, const UpdateManifestEntry& entry)
{
    const QString path = cachedFilePath(fullVersion, entry);
    return path.isEmpty() ? QString() : path + QStringLiteral(".part");
}

qint64 UpdateCache::partSize(const QString& fullVersion, const UpdateManifestEntry& entry)
{
    const QString path = partFilePath(fullVersion, entry);
    if (path.isEmpty())
        return 0;
    const QFileInfo fi(path);
    return fi.isFile() ? fi.size() : 0;
}

QString UpdateCache::completedFile(const QString& fullVersion, const UpdateManifestEntry& entry)
{
    const QString path = cachedFilePath(fullVersion, entry);
    const QFileInfo fi(path);
    if (path.isEmpty() || !fi.isFile())
        return {};
    if (entry.size > 0 && fi.size() != entry.size)
        return {};
    return UpdateManifest::fileSha256(path) == entry.sha256 ? path : QString();
}

void UpdateCache::pruneOtherVersions(const QString& fullVersion)
{
    const QDir root(rootDir());
    if (!root.exists())
        return;
    const QString keep = fullVersion.isEmpty() ? QString() : QFileInfo(versionDir(fullVersion)).fileName();
    const QStringList dirs = root.entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QString& name : dirs) {
        if (!keep.isEmpty() && name == keep)
            continue;
        removeTree(root.filePath(name));
    }
}

void UpdateCache::clear()
{
    removeTree(rootDir());
}

bool UpdateCache::writeState(const UpdateCacheState& state)
{
    if (state.fullVersion.isEmpty() || !ensureVersionDir(state.fullVersion))
        return false;
    QJsonArray files;
    for (const UpdateCacheStateEntry& e : state.files) {
        files.append(QJsonObject{{QStringLiteral("path"), e.path},
                                 {QStringLiteral("size"), double(e.size)},
                                 {QStringLiteral("sha256"), e.sha256},
                                 {QStringLiteral("got"), double(e.got)},
                                 {QStringLiteral("done"), e.done}});
    }
    const QJsonObject o{{QStringLiteral("fullVersion"), state.fullVersion},
                        {QStringLiteral("buildNumber"), double(state.buildNumber)},
                        {QStringLiteral("baseUrl"), state.baseUrl},
                        {QStringLiteral("files"), files}};
    return platform::writeFileAtomically(versionDir(state.fullVersion) + QStringLiteral("/state.json"),
                                         QJsonDocument(o).toJson(QJsonDocument::Compact));
}

bool UpdateCache::storeManifest(const QString& fullVersion, const QByteArray& manifestBytes,
                                const QByteArray& signatureBytes)
{
    if (!ensureVersionDir(fullVersion))
        return false;
    const QString dir = versionDir(fullVersion);
    QFile m(dir + QStringLiteral("/manifest.json"));
    if (!m.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    m.write(manifestBytes);
    m.close();
    QFile s(dir + QStringLiteral("/manifest.json.sig"));
    if (s.open(QIODevice::WriteOnly | QIODevice::Truncate))
        s.write(signatureBytes);
    return true;
}

} // namespace kelm
