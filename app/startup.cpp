/*
 * Holds the named start-up steps that main calls, plus two pieces of shared state: the Flash
 * plug-in folder chosen by setupFlashPluginPath and read through flashPluginFolder, and the future
 * that warmUpWebMedia sets and waitForWebMedia waits on. The crash reporter step needs the native
 * library and does nothing without it. waitForWebMedia blocks only after warmUpWebMedia has run.
 */
#include "app/startup.h"

#include "core/kxnative.h"
#include "core/logfile.h"
#include "core/nativeloader.h"
#include "platform/webmedia.h"
#include "platform/win32/win32.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QThreadPool>

#include <future>

namespace kelm {
namespace {
QString g_flashFolder;
// Ready once the media set-up's worker is done; invalid when none was started.
std::shared_future<void> g_webMedia;
} // namespace

QString flashPluginFolder()
{
    return g_flashFolder;
}

namespace startup {

void disableUiEffects()
{
    for (Qt::UIEffect e : {Qt::UI_General, Qt::UI_AnimateMenu, Qt::UI_FadeMenu, Qt::UI_AnimateCombo,
                           Qt::UI_AnimateTooltip, Qt::UI_FadeTooltip, Qt::UI_AnimateToolBox})
        QApplication::setEffectEnabled(e, false);
}

void installCrashReporter(bool cloneWorker)
{
    if (!ensureNativeLoaded()) {
        qWarning() << "[crash] thieu kxnative.dll - bo qua crash-report (app van chay)";
        return;
    }
    // A clone worker gives the reporter an empty log path.
    crashreport::setLogPath(cloneWorker ? QString() : logfile::currentPath());
    if (crashreport::install(cloneWorker ? crashreport::Role::Clone : crashreport::Role::App))
        qInfo().noquote() << "[crash] dump se ghi vao" << crashreport::directory();
    else
        qWarning() << "[crash] KHONG cai duoc bo ghi dump - crash se khong de lai dau vet";
}

void checkThreadSignalStacks()
{
    if (!win32::threadsGetSignalStacks())
        qCritical() << "[crash] pthread_create KHONG di qua kelm_win32 - thread moi khong co signal stack, "
                       "tran stack tren do se khong de lai dump";
}

QString setupFlashPluginPath()
{
    const QString programDir = QCoreApplication::applicationDirPath();
    const QString candidate = programDir + QStringLiteral("/flash");
    // For a program in /opt/k, /opt/k/flash is used when it is a folder, else /opt/k itself.
    g_flashFolder = QFileInfo(candidate).isDir() ? candidate : programDir;
    qputenv("QTWEBKIT_PLUGIN_PATH", QDir::toNativeSeparators(g_flashFolder).toLocal8Bit());
    return g_flashFolder;
}

void warmUpWebMedia()
{
    // The promise is shared so the pool task, which holds a copy, can fulfil it after this
    // function returns.
    auto done = std::make_shared<std::promise<void>>();
    g_webMedia = done->get_future().share();
    QThreadPool::globalInstance()->start([done] {
        platform::prepareWebMedia();
        done->set_value();
    });
}

void waitForWebMedia()
{
    if (g_webMedia.valid())
        g_webMedia.wait();
}

int cloneWorkerExitCode(int loopCode, bool hasResult)
{
    // A clean loop end without a result becomes 7; any other code, such as 3, passes through
    // unchanged.
    if (loopCode == 0 && !hasResult) {
        qWarning() << "[clone] cua so bi dong truoc khi co ket qua -> ExitClosedByUser";
        return 7;
    }
    return loopCode;
}

} // namespace startup
} // namespace kelm
