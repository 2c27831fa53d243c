#pragma once

#include "updater/updatemanifest.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>

class QNetworkAccessManager;

namespace kelm {

enum class UpdateOutcome {
    NotConfigured = 0,
    ManifestUnavailable = 1,
    UpToDate = 2,
    Updated = 3,
    Failed = 4
};

struct UpdateApplyContext
{
    QString programFolder;
    QString ownFileName; // the running updater's file name, without folder
    std::function<void(const QString&)> status;
    QNetworkAccessManager* network = nullptr; // handed over: the engine owns it
};

// One apply run: signed manifest, staging of the changed files, replacement
// with backups and rollback, and the installed manifest.
class UpdateApplier
{
public:
    using StagedList = QList<QPair<QString, QString>>; // (staged file, manifest path)

    explicit UpdateApplier(UpdateApplyContext context);
    ~UpdateApplier();

    UpdateOutcome run();

    bool readConfig(QString* manifestUrl, QString* baseUrl) const;
    QByteArray getBytes(const QString& url, bool* ok, qint64 maxBytes = -1);
    QByteArray getBytesWithRetry(const QString& url, bool* ok, qint64 maxBytes = -1);
    bool downloadToFile(const QString& url, const QString& path, qint64 offset);
    bool fetchManifest(const QString& manifestUrl, UpdateManifest* manifest, QByteArray* rawBytes);
    bool stageFiles(const QList<UpdateManifestEntry>& changed, const QString& baseUrl, const QString& version,
                    StagedList* staged);
    QString stagingDir() const;
    QString installedManifestPath() const;

    // Safe replacement and rollback.
    void recoverInterruptedApply();
    bool replaceWithBackup(const QString& newFile, const QString& target, const QString& backup);
    // With manifestBytes, the installed manifest is replaced in the same unit.
    bool applyStaged(const StagedList& staged, const QByteArray& manifestBytes = QByteArray());
    void writeInstalledManifest(const QByteArray& rawBytes);

    // False when a rollback could not put every old file back: the folder is
    // then repaired by the next run, and nobody may be told it was restored.
    bool rollbackComplete() const { return m_rollbackComplete; }

    // Time without progress after which a transfer is given up.
    void setIdleTimeoutMs(int ms) { m_idleMs = ms; }

private:
    struct PlanEntry
    {
        QString path;
        bool added = false;
    };
    QString targetOf(const QString& manifestPath) const;
    QString journalPath() const;
    bool writeJournal(const QList<PlanEntry>& plan, bool committed);
    bool readJournal(QList<PlanEntry>* plan, bool* committed) const;
    bool rollBack(const QList<PlanEntry>& plan, int* restored = nullptr);
    void installManifest(const QByteArray& rawBytes);
    void status(const QString& text) const;

    UpdateApplyContext m_context;
    std::unique_ptr<QNetworkAccessManager> m_network;
    int m_idleMs = 10000;
    bool m_rollbackComplete = true;
};

} // namespace kelm
