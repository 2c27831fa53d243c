// The updater: prefetch mode fetches the next version while the main program
// runs; apply mode installs it after the main program has exited.
#include "core/instancemutex.h"
#include "net/netpolicy.h"
#include "platform/namedmutex.h"
#include "platform/processes.h"
#include "updater/updateapplier.h"
#include "updater/updateboxes.h"
#include "updater/updatelog.h"
#include "updater/updateprefetcher.h"
#include "updater/updaterfolder.h"
#include "updater/updatesplash.h"

#include <QApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>

using namespace kelm;
using platform::NamedMutex;

namespace {

// Command-line options; arguments that match no option are ignored.
struct Options
{
    // Process to watch or wait for. It is 0 when --wait-pid is absent, comes last, or is followed
    // by a value that does not parse as a number.
    qint64 waitPid = 0;
    bool proactive = false;
    bool prefetchOnly = false;
};

// The value after --wait-pid is not skipped, so it is also compared against the flag names.
Options readOptions(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == QLatin1String("--wait-pid")) {
            if (i + 1 < argc)
                o.waitPid = QString::fromLocal8Bit(argv[i + 1]).toLongLong();
        } else if (arg == QLatin1String("--proactive")) {
            o.proactive = true;
        } else if (arg == QLatin1String("--prefetch-only")) {
            o.prefetchOnly = true;
        }
    }
    return o;
}

// Tests answer the boxes by naming a file that receives them, one JSON line each.
void installBoxRecorder()
{
    // With the variable unset, the default box presenter stays in place.
    const QString path = QString::fromLocal8Bit(qgetenv("KELM_UPDATER_BOX_FILE"));
    if (path.isEmpty())
        return;
    // Appends each box as one compact JSON line with icon (warning or information), title and
    // text. If the file can't be opened, the box is dropped.
    setUpdateBoxPresenter([path](const UpdateBox& box) {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Append))
            return;
        const QJsonObject o{{QStringLiteral("icon"), box.icon == UpdateBox::Warning
                                                         ? QStringLiteral("warning")
                                                         : QStringLiteral("information")},
                            {QStringLiteral("title"), box.title},
                            {QStringLiteral("text"), box.text}};
        f.write(QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n');
    });
}

// Returns 0 without downloading in three cases: while an apply holds its mutex, when the watched
// program is already gone, or when the prefetcher does not start. Otherwise runs the event loop
// until finished quits it.
int runPrefetch(QApplication& app, const Options& o)
{
    if (NamedMutex::exists(QLatin1String(kApplyMutexName)))
        return 0;
    auto prefetcher = std::make_unique<UpdatePrefetcher>();
    // The connection is queued, so a finished emitted before app.exec() still quits the loop once
    // it runs.
    QObject::connect(prefetcher.get(), &UpdatePrefetcher::finished, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    if (o.waitPid > 0) {
        // A program already gone (it may end as it starts us) would leave a
        // whole download running for nobody.
        auto process = platform::ProcessHandle::open(o.waitPid);
        if (!process) {
            qInfo().noquote() << QStringLiteral(
                                     "[UpdatePrefetch] app (pid %1) da dong hoac khong mo duoc -> khong tai")
                                     .arg(o.waitPid);
            return 0;
        }
        prefetcher->watchAppProcess(std::move(process));
    }
    if (!prefetcher->start())
        return 0;
    return app.exec();
}

// Waits up to 20 seconds for the main program. Gives up if its instance mutex still exists. Takes
// the apply mutex only as its creator, waits for a running prefetch, then applies.
void runApply(const Options& o)
{
    if (o.waitPid > 0) {
        if (auto process = platform::ProcessHandle::open(o.waitPid))
            process->waitForEnd(20000);
    }
    // If the main program still runs, nothing is installed; only a proactive run tells the user.
    if (NamedMutex::exists(QLatin1String(kMainInstanceMutexName))) {
        if (o.proactive)
            presentUpdateBox(stillRunningBox());
        return;
    }
    NamedMutex::CreateResult created;
    auto applyMutex = NamedMutex::create(QLatin1String(kApplyMutexName), true, &created);
    // The mutex must be newly created here; if it already existed, another apply holds it.
    if (!applyMutex || created != NamedMutex::CreateResult::Created) {
        applyMutex.reset();
        if (o.proactive)
            presentUpdateBox(otherApplyBox());
        return;
    }
    waitForRunningPrefetch();

    UpdateOutcome outcome;
    bool restored;
    {
        UpdateSplash splash;
        auto* network = new QNetworkAccessManager;
        netpolicy::forceAccessible(network);
        UpdateApplyContext context;
        context.programFolder = updaterFolder();
        context.ownFileName = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
        context.status = [&splash](const QString& text) { splash.showStatus(text); };
        context.network = network;
        UpdateApplier applier(std::move(context));
        outcome = applier.run();
        // Read while applier is still alive, inside the block; the splash is hidden before any
        // outcome box appears.
        restored = applier.rollbackComplete();
        splash.hide();
    }
    // The apply mutex is released before the outcome is shown.
    applyMutex.reset();
    // A file left only in its backup is not "the old version restored".
    if (o.proactive && (outcome != UpdateOutcome::Failed || restored))
        showUpdateOutcome(outcome);
}

} // namespace

int main(int argc, char** argv)
{
    // QApplication lives in an inner scope, so it is destroyed, after UpdateLog::shutdown, before
    // main returns rc.
    int rc = 0;
    {
        QApplication app(argc, argv);
        const Options options = readOptions(argc, argv);
        installBoxRecorder();
        // The log is named after the mode: prefetch or apply.
        UpdateLog::install(options.prefetchOnly ? QStringLiteral("prefetch") : QStringLiteral("apply"));
        if (options.prefetchOnly)
            rc = runPrefetch(app, options);
        else
            runApply(options);
        UpdateLog::shutdown();
    }
    return rc;
}
