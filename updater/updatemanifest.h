#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace kelm {

struct UpdateManifestEntry
{
    QString path; // normalised, "/"-separated, relative to the program folder
    qint64 size = 0;
    QString sha256; // lower-case hex
};

// The signed description of one version, and the static rules around it.
class UpdateManifest
{
public:
    qint64 buildNumber = -1;
    QString fullVersion;
    QString product;
    QString arch;
    QList<UpdateManifestEntry> files;

    // True only when the signature checks out with the built-in key.
    static bool verifySignature(const QByteArray& manifestBytes, const QByteArray& signatureText);
    // Fills *out only for a valid manifest: one whose every listed path is
    // safe and none is the manifest itself.
    static bool parse(const QByteArray& bytes, UpdateManifest* out);
    // The normalised path, or empty when the path could leave the folder.
    static QString safeRelativePath(const QString& path);
    static bool checkTarget(const UpdateManifest& manifest, QString* reason = nullptr);
    static QList<UpdateManifestEntry> changedOnDisk(const UpdateManifest& manifest,
                                                    const QString& programFolder);
    static QList<UpdateManifestEntry> changedSince(const UpdateManifest& newManifest,
                                                   const UpdateManifest& installed);
    static bool readInstalled(const QString& programFolder, UpdateManifest* out);

    // "updater.conf" in the folder: false when it names no manifest.
    static bool readConfig(const QString& programFolder, QString* manifestUrl, QString* baseUrl);
    // Lower-case hex SHA-256 of a whole file; empty when it cannot be read.
    static QString fileSha256(const QString& path);
};

} // namespace kelm
