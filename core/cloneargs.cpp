/*
 * Reads clone-worker options of the form name=value from the command line into a CloneLaunchArgs.
 * Without "--clone-worker", every other option is ignored and the defaults stay.
 */
#include "core/cloneargs.h"

namespace kelm {

// First match wins, and an argument without "=" never matches: "--clone-user" alone gives empty
// text, as does a missing one.
QString argValue(const QStringList& args, QLatin1String name)
{
    const QString prefix = name + QLatin1Char('=');
    for (const QString& a : args) {
        if (a.startsWith(prefix, Qt::CaseSensitive))
            return a.mid(prefix.size());
    }
    return {};
}

CloneLaunchArgs parseCloneArgs(const QStringList& args)
{
    CloneLaunchArgs out;
    out.isWorker = args.contains(QStringLiteral("--clone-worker"), Qt::CaseSensitive);
    if (!out.isWorker)
        return out;
    out.user = argValue(args, QLatin1String("--clone-user")).trimmed().toLower();
    out.serverId = argValue(args, QLatin1String("--clone-svid")).trimmed();
    out.label = argValue(args, QLatin1String("--clone-label")).trimmed();

    bool ok = false;
    // A missing, non-numeric or non-positive timeout keeps the 300000 ms default.
    const int timeout = argValue(args, QLatin1String("--clone-timeout")).toInt(&ok, 10);
    if (ok && timeout > 0)
        out.timeoutMs = timeout;

    const QStringList pos = argValue(args, QLatin1String("--clone-pos")).split(QLatin1Char(','));
    // "100,200" gives (100,200); a missing value splits into one part, and "100", "1,2,3" or "a,2"
    // all leave hasPosition false.
    if (pos.size() == 2) {
        bool okX = false, okY = false;
        const int x = pos[0].toInt(&okX, 10);
        const int y = pos[1].toInt(&okY, 10);
        if (okX && okY) {
            out.position = QPoint(x, y);
            out.hasPosition = true;
        }
    }
    return out;
}

} // namespace kelm
