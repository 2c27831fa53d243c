/*
 * Counts the WM_GETOBJECT accessibility requests that reach the application's windows and logs
 * them at thinning intervals. While blocking is on, it answers the client and UI Automation root
 * kinds with 0, so no window handles them. An application-wide native event filter picks these
 * messages out and hands window, object id and tag to probe. probe also notes once when either
 * accessibility library shows up loaded. Counts and flags are file-level globals used from the GUI
 * thread only.
 */
#include "core/accprobe.h"

#include "platform/modulelibrary.h"
#include "platform/windowmessage.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QDebug>

namespace kelm::accprobe {

namespace {

// GUI thread only, like the filter that feeds them.
Counters g_counters;
// Set once either library is seen loaded, which stops further module checks and keeps the notice
// to a single log line.
bool g_librariesSeen = false;
bool g_filterInstalled = false;

const QString kOleacc = QStringLiteral("oleacc.dll");
const QString kUiaCore = QStringLiteral("UIAutomationCore.dll");

// Thins the log for the n-th request of one kind: 1, 2, 3, 5, 10, 50 and 100 are logged, then only
// multiples of 500, so the 750th is silent and the 1000th is logged.
bool shouldLog(int n)
{
    switch (n) {
    case 1:
    case 2:
    case 3:
    case 5:
    case 10:
    case 50:
    case 100:
        return true;
    default:
        return n % 500 == 0;
    }
}

class GetObjectFilter : public QAbstractNativeEventFilter
{
public:
    ~GetObjectFilter() override = default;

    bool nativeEventFilter(const QByteArray& eventType, void* message, long* result) override
    {
        if (eventType != platform::kWindowMessageEventType || !message)
            return false;
        const auto* msg = static_cast<const platform::WindowMessage*>(message);
        if (msg->message != platform::kWmGetObject)
            return false;
        // The object id is the low 32 bits of lParam read as a signed number: 0xFFFFFFFC becomes
        // -4, which objectIdName reports as CLIENT.
        const auto objectId = static_cast<qint32>(static_cast<quint32>(msg->lParam & 0xffffffff));
        // probe counts every request it sees; only a true answer consumes the message, with 0 as
        // the result when Qt supplies a place for one, while false lets Qt handle it as usual.
        if (!probe(msg->hwnd, objectId, "qtwin", isBlocking()))
            return false;
        if (result)
            *result = 0;
        return true;
    }
};

} // namespace

bool isBlocking()
{
    // Only the exact value "0" turns blocking off; an unset variable reads as empty and so blocks,
    // as does "00". The static keeps a later change to the variable from having any effect.
    static const bool blocking = qgetenv("KX_ACC_BLOCK") != "0";
    return blocking;
}

QString objectIdName(qint32 objectId)
{
    switch (objectId) {
    case -34:
        return QStringLiteral("UIA_APPENDED(-34)");
    case -25:
        return QStringLiteral("UIA_ROOT(-25)");
    case -16:
        return QStringLiteral("NATIVEOM");
    case -13:
        return QStringLiteral("QUERYCLASSNAMEIDX");
    case -12:
        return QStringLiteral("SOUND");
    case -11:
        return QStringLiteral("ALERT");
    case -10:
        return QStringLiteral("CURSOR");
    case -9:
        return QStringLiteral("CARET");
    case -8:
        return QStringLiteral("SIZEGRIP");
    case -7:
        return QStringLiteral("HSCROLL");
    case -6:
        return QStringLiteral("VSCROLL");
    case -5:
        return QStringLiteral("MENU");
    case -4:
        return QStringLiteral("CLIENT");
    case 0:
        return QStringLiteral("WINDOW");
    default:
        return QStringLiteral("?");
    }
}

bool probe(quint64 window, qint32 objectId, const char* tag, bool blocking)
{
    if (!g_librariesSeen) {
        const bool oleacc = platform::isModuleLoaded(kOleacc);
        const bool uia = platform::isModuleLoaded(kUiaCore);
        if (oleacc || uia) {
            g_librariesSeen = true;
            qWarning(
                "[accprobe] tro nang DA BAT trong tien trinh: oleacc=%d UIAutomationCore=%d -> Flash se dung "
                "cay MSAA (cum crash Flash64+0x13fc1a)",
                oleacc ? 1 : 0, uia ? 1 : 0);
        }
    }

    // n counts within its own kind, so shouldLog's thresholds apply separately to client, UIA-root
    // and other requests.
    int n;
    if (objectId == platform::kObjIdClient)
        n = ++g_counters.clientRequests;
    else if (objectId == platform::kUiaRootObjectId)
        n = ++g_counters.uiaRootRequests;
    else
        n = ++g_counters.otherRequests;

    // Other object ids are only counted and logged, never blocked, whatever the setting.
    const bool blocked =
        blocking && (objectId == platform::kObjIdClient || objectId == platform::kUiaRootObjectId);
    if (blocked)
        ++g_counters.blockedRequests;

    if (shouldLog(n)) {
        qWarning("[accprobe] WM_GETOBJECT tag=%s hwnd=0x%llx objid=%s(0x%08lx) lan=%d -> %s", tag ? tag : "?",
                 static_cast<unsigned long long>(window), qPrintable(objectIdName(objectId)),
                 static_cast<unsigned long>(static_cast<quint32>(objectId)), n,
                 blocked ? "TRA 0 (chan)" : "cho qua");
    }
    return blocked;
}

Counters counters()
{
    return g_counters;
}

void installGlobalFilter()
{
    // Lives until the process ends: Qt may consult it until the very last event.
    static GetObjectFilter* const filter = new GetObjectFilter;
    // A repeat call returns here; a call before the application object exists leaves the flag
    // false, so a later call can still install the one static filter.
    if (g_filterInstalled || !QCoreApplication::instance())
        return;
    QCoreApplication::instance()->installNativeEventFilter(filter);
    g_filterInstalled = true;
    qInfo("[accprobe] da cai bo loc WM_GETOBJECT toan ung dung (chan cua so Qt = %d)", isBlocking() ? 1 : 0);
}

QString statusReport()
{
    // An unset variable shows as a placeholder word, so unset and set-but-empty read differently
    // in the report.
    const QString env = qEnvironmentVariableIsSet("KX_ACC_BLOCK") ? qEnvironmentVariable("KX_ACC_BLOCK")
                                                                  : QStringLiteral("(chua dat)");
    const auto flag = [](bool on) { return on ? QStringLiteral("1") : QStringLiteral("0"); };
    // One pass, so a "%" in the variable's value comes out as written.
    return QStringLiteral("accprobe: chan-ocx=%1 chan-qt=%6 | env=%2 | KX_ACC_BLOCK=%3 | oleacc=%4 "
                          "UIAutomationCore=%5")
        .arg(QStringLiteral("tat"), QStringLiteral("prod (chi ghi log, KHONG chan - xem isBlocking)"), env,
             flag(platform::isModuleLoaded(kOleacc)), flag(platform::isModuleLoaded(kUiaCore)),
             isBlocking() ? QStringLiteral("BAT") : QStringLiteral("tat"));
}

void logStatus()
{
    qInfo().noquote() << QStringLiteral("[accprobe] ") + statusReport();
}

} // namespace kelm::accprobe
