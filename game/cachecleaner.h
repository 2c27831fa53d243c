#pragma once

#include <QMetaType>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QStringList>

class QProcess;

namespace kelm {

// Clears, one step after the other, the embedded browser's caches, the
// Internet cache, the DNS cache and Flash Player's stored data, keeping the
// player's own settings. Shows nothing: it reports through its signals.
class CacheCleaner : public QObject
{
    Q_OBJECT
public:
    struct Result
    {
        int removedFlashItems = 0;
        QStringList failedSteps; // labels of failed external steps, in the order they failed
    };

    // An external program run as one step; the Windows program name is mapped
    // to this platform's file name when it is started.
    struct ExternalStep
    {
        QString program;
        QStringList arguments;
        QString label;
        int timeLimitMs = 0;
    };

    explicit CacheCleaner(QObject* parent = nullptr);
    ~CacheCleaner() override;

    static int registerResultType();
    static ExternalStep defaultInternetCacheStep();
    static ExternalStep defaultDnsStep();
    // Flash Player's data folders named by the environment, in the order they are emptied.
    static QStringList flashDataDirectories();

    void start();
    bool isBusy() const { return m_busy; }

    QNetworkAccessManager* networkManager() const { return m_networkManager; }
    void setNetworkManager(QNetworkAccessManager* manager) { m_networkManager = manager; }
    void setInternetCacheStep(const ExternalStep& step) { m_internetStep = step; }
    void setDnsStep(const ExternalStep& step) { m_dnsStep = step; }

signals:
    void progress(const QString& step);
    void finished(const kelm::CacheCleaner::Result& result);

private:
    using Continuation = void (CacheCleaner::*)();

    void runWebkitStep();
    void runInternetCacheStep();
    void runDnsStep();
    void runFlashStep();
    void runStep(const ExternalStep& step, Continuation next);
    void removeFlashData(const QString& dir);
    void removeTemporaryFlashFiles(const QString& dir);

    bool m_busy = false;
    Result m_result;
    QProcess* m_process = nullptr;
    QPointer<QNetworkAccessManager> m_networkManager;
    ExternalStep m_internetStep;
    ExternalStep m_dnsStep;
};

} // namespace kelm

Q_DECLARE_METATYPE(kelm::CacheCleaner::Result)
