#include "app/application.h"
#include "app/startup.h"
#include "core/accprobe.h"
#include "core/cloneargs.h"
#include "core/instancemutex.h"
#include "core/logfile.h"
#include "core/safeapplication.h"
#include "net/netpolicy.h"
#include "net/selfupdate.h"
#include "platform/sessionend.h"

#include <QDebug>
#include <QIcon>
#include <QTextStream>

#include <cstdio>
#include <memory>

int main(int argc, char** argv)
{
    auto qapp = std::make_unique<kelm::SafeApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("KelmVollo"));
    kelm::startup::disableUiEffects();
    // A logout or `kill` ends the session as closing the program would: the
    // stop steps below still run, so the log is not taken for a crash.
    kelm::platform::watchSessionEnd(qapp.get(), [] {
        qInfo().noquote() << "[app] he thong yeu cau ket thuc phien -> thoat nhu dong cua so";
        QCoreApplication::exit(0);
    });

    const QStringList args = QCoreApplication::arguments();
    const bool clone = args.contains(QStringLiteral("--clone-worker"), Qt::CaseSensitive);

    // Before the log writer or any other thread of ours starts: setenv may move
    // the environment and free the old array under a thread reading it.
    kelm::startup::setupFlashPluginPath();

    if (kelm::logfile::install(clone))
        qInfo().noquote() << "[log] ghi vao" << kelm::logfile::currentPath();

    kelm::startup::installCrashReporter(clone);
    kelm::startup::checkThreadSignalStacks();
    kelm::netpolicy::installTlsPolicy();

    if (args.contains(QStringLiteral("--acc-probe"), Qt::CaseSensitive)) {
        const QByteArray line = (kelm::accprobe::statusReport() + QLatin1Char('\n')).toLocal8Bit();
        std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
        std::fflush(stdout);
        // Close the log cleanly, or the next start takes it for a crashed session.
        kelm::logfile::stopWriter(3000);
        kelm::logfile::shutdown();
        kelm::logfile::restoreMessageHandler();
        qapp.reset();
        return 0;
    }

    // Not earlier: the media set-up reads the environment the steps above change.
    kelm::startup::warmUpWebMedia();

    kelm::accprobe::logStatus();
    kelm::accprobe::installGlobalFilter();
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/favicon.ico")));
    kelm::createMainInstanceMutex();

    const kelm::CloneLaunchArgs cloneArgs = kelm::parseCloneArgs(QCoreApplication::arguments());
    if (cloneArgs.isWorker) {
        if (cloneArgs.user.isEmpty() || cloneArgs.serverId.isEmpty())
            return 6;
    } else {
        kelm::selfupdate::applyPendingUpdater();
    }

    auto app = std::make_unique<kelm::Application>(cloneArgs);
    app->start();
    int code = QApplication::exec();

    if (cloneArgs.isWorker) {
        code = kelm::startup::cloneWorkerExitCode(code, app->cloneWorkerHasResult());
    } else {
        bool proactive = false;
        if (app->runUpdaterOnExit(&proactive))
            kelm::selfupdate::spawnUpdater(kelm::mainInstanceMutex, proactive);
    }

    kelm::logfile::stopWriter(3000);
    kelm::logfile::shutdown();
    kelm::logfile::restoreMessageHandler();

    app.reset();
    qapp.reset();
    return code;
}
