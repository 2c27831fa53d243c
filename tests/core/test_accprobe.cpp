/*
 * Tests the accprobe module: object id names, when a request is blocked, which request numbers
 * reach the log, and how the process-wide native event filter answers WM_GETOBJECT depending on
 * KX_ACC_BLOCK. Cases that need a fresh process or their own environment re-run this same
 * executable with KELM_TEST_CHILD set. main then runs a child routine that prints its results to
 * stdout, and the parent compares that output line by line. The in-process slots share accprobe's
 * counters and log numbering, so later slots rely on the counts left by earlier ones and on Qt
 * running slots in declaration order.
 */
#include "../support/testutil.h"
#include "core/accprobe.h"
#include "platform/modulelibrary.h"
#include "platform/windowmessage.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QTextStream>
#include <QtTest>

using namespace kelm;

namespace {

// Hands one window message to the installed native event filters, as the
// platform's event dispatcher would.
bool dispatch(quint32 message, qint64 lParam, long* result,
              const QByteArray& type = platform::kWindowMessageEventType)
{
    // The hwnd is a fixed dummy handle; only message, lParam and the event type decide how the
    // filter reacts.
    platform::WindowMessage msg;
    msg.hwnd = 0xabc;
    msg.message = message;
    msg.lParam = lParam;
    // Returns true only when an installed filter claimed the message; otherwise Qt would go on to
    // handle it normally.
    return QAbstractEventDispatcher::instance()->filterNativeEvent(type, &msg, result);
}

// Child: installs the filter and reports how each request was handled.
int filterChild()
{
    // Installing twice checks that the second call adds nothing: the parent expects the install
    // notice on stderr exactly once.
    accprobe::installGlobalFilter();
    accprobe::installGlobalFilter();
    QTextStream out(stdout);
    const auto one = [&](const char* name, quint32 message, qint64 lParam, const QByteArray& type) {
        // Preset to a non-zero value, so the expected "0x0" proves the filter wrote its own
        // answer.
        long result = 42;
        const bool handled = dispatch(message, lParam, &result, type);
        // Prints the filter's result in hex when it claimed the message, or "qt" when the message
        // was left to Qt.
        out << name << '=' << (handled ? QStringLiteral("0x%1").arg(result) : QStringLiteral("qt")) << ' ';
    };
    one("client", platform::kWmGetObject, platform::kObjIdClient, platform::kWindowMessageEventType);
    // Only the low 32 bits of lParam carry the object id.
    one("uia", platform::kWmGetObject, 0x7fffffff00000000LL | 0xffffffe7LL,
        platform::kWindowMessageEventType);
    // The window id is counted as another request but is never blocked.
    one("window", platform::kWmGetObject, platform::kObjIdWindow, platform::kWindowMessageEventType);
    // A message other than WM_GETOBJECT must always pass through to Qt and is not counted.
    one("paint", 0x000F, platform::kObjIdClient, platform::kWindowMessageEventType);
    // An event of a non-window-message type is ignored even though its payload looks like
    // WM_GETOBJECT.
    one("xcb", platform::kWmGetObject, platform::kObjIdClient, "xcb_generic_event_t");
    // When blocking is on, client, uia and window each count once and two of them are blocked,
    // which gives "1,1,1,2"; with KX_ACC_BLOCK=0 the blocked count stays 0.
    const accprobe::Counters c = accprobe::counters();
    out << "counts=" << c.clientRequests << ',' << c.uiaRootRequests << ',' << c.otherRequests << ','
        << c.blockedRequests << '\n'
        << accprobe::statusReport() << '\n';
    return 0;
}

// Child: an accessibility library is loaded before the first request.
int librariesChild()
{
    // Exit code 3 makes the parent's exit-code check fail when the library cannot be loaded.
    if (!platform::ModuleLibrary::load(QCoreApplication::applicationDirPath() + "/liboleacc.so"))
        return 3;
    // Two identical probes let the parent check that the loaded-library warning is written only
    // once.
    accprobe::probe(1, platform::kObjIdWindow, "t", true);
    accprobe::probe(1, platform::kObjIdWindow, "t", true);
    QTextStream(stdout) << accprobe::statusReport() << '\n';
    return 0;
}

} // namespace

class TestAccProbe : public QObject
{
    Q_OBJECT
private slots:
    // Runs first: every class counter is still 0.
    void firstRequestLine()
    {
        kelmtest::MessageCapture cap;
        // -16 is not blocked, so probe returns false even with blocking on; it is the first
        // request in its class, so it is logged with lan=1, and its object id is printed as a
        // 32-bit hex value.
        QVERIFY(!accprobe::probe(0xdeadbeef, -16, "qtwin", true));
        QCOMPARE(cap.lines(),
                 QStringList({"[accprobe] WM_GETOBJECT tag=qtwin hwnd=0xdeadbeef objid=NATIVEOM(0xfffffff0) "
                              "lan=1 -> cho qua"}));
    }

    void objectIdNames_data()
    {
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("name");
        QTest::newRow("client") << -4 << "CLIENT";
        QTest::newRow("window") << 0 << "WINDOW";
        QTest::newRow("uia root") << -25 << "UIA_ROOT(-25)";
        QTest::newRow("uia appended") << -34 << "UIA_APPENDED(-34)";
        QTest::newRow("native om") << -16 << "NATIVEOM";
        QTest::newRow("menu") << -5 << "MENU";
        QTest::newRow("unknown") << 7 << "?";
    }
    void objectIdNames()
    {
        QFETCH(int, id);
        QFETCH(QString, name);
        QCOMPARE(accprobe::objectIdName(id), name);
    }

    void blockingDecision_data()
    {
        QTest::addColumn<int>("id");
        QTest::addColumn<bool>("blocking");
        QTest::addColumn<bool>("blocked");
        QTest::newRow("client") << -4 << true << true;
        QTest::newRow("uia root") << -25 << true << true;
        // The window id is never blocked, even when blocking is on.
        QTest::newRow("window never") << 0 << true << false;
        QTest::newRow("other") << -5 << true << false;
        QTest::newRow("client, blocking off") << -4 << false << false;
    }
    void blockingDecision()
    {
        QFETCH(int, id);
        QFETCH(bool, blocking);
        QFETCH(bool, blocked);
        // The blocked counter must rise by exactly one per blocked probe and stay put otherwise.
        const int before = accprobe::counters().blockedRequests;
        QCOMPARE(accprobe::probe(0x10, id, "t", blocking), blocked);
        QCOMPARE(accprobe::counters().blockedRequests, before + (blocked ? 1 : 0));
    }

    void logsOnlySomeRequestNumbers()
    {
        kelmtest::MessageCapture cap;
        const int start = accprobe::counters().uiaRootRequests;
        // The single UIA root probe comes from the "uia root" row of blockingDecision, so this
        // slot must run after it.
        QCOMPARE(start, 1); // from blockingDecision
        for (int n = 2; n <= 1000; ++n)
            accprobe::probe(0x1234, -25, n == 2 ? nullptr : "qtwin", true);
        QCOMPARE(accprobe::counters().uiaRootRequests, 1000);
        const QStringList lines = cap.lines();
        QStringList numbers;
        for (const QString& l : lines)
            numbers << l.section("lan=", 1).section(' ', 0, 0);
        // Out of requests 2 to 1000, only these numbers are logged; request 1 was logged before
        // the capture started.
        QCOMPARE(numbers, QStringList({"2", "3", "5", "10", "50", "100", "500", "1000"}));
        QCOMPARE(lines.first(),
                 "[accprobe] WM_GETOBJECT tag=? hwnd=0x1234 objid=UIA_ROOT(-25)(0xffffffe7) lan=2 -> "
                 "TRA 0 (chan)");
    }

    void filterFollowsTheVariable_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("answers");
        QTest::addColumn<QString>("status");
        // Blocking answers 0 for client and UIA root requests; every other case goes to Qt.
        const QString blocked = "client=0x0 uia=0x0 window=qt paint=qt xcb=qt counts=1,1,1,2";
        const QString open = "client=qt uia=qt window=qt paint=qt xcb=qt counts=1,1,1,0";
        const QString line = "accprobe: chan-ocx=tat chan-qt=%1 | env=prod (chi ghi log, KHONG chan - xem "
                             "isBlocking) | KX_ACC_BLOCK=%2 | oleacc=0 UIAutomationCore=0";
        QTest::newRow("unset") << QByteArray() << blocked << line.arg("BAT", "(chua dat)");
        // Only the value "0" turns blocking off; "1", "false", "no", an empty value, other text
        // and an unset variable all keep it on.
        QTest::newRow("0") << QByteArray("0") << open << line.arg("tat", "0");
        QTest::newRow("1") << QByteArray("1") << blocked << line.arg("BAT", "1");
        QTest::newRow("false") << QByteArray("false") << blocked << line.arg("BAT", "false");
        QTest::newRow("no") << QByteArray("no") << blocked << line.arg("BAT", "no");
        QTest::newRow("empty") << QByteArray("") << blocked << line.arg("BAT", "");
        // The expected line is written out in full, so the check does not depend on how arg()
        // treats a "%4" inside its arguments.
        QTest::newRow("placeholder") << QByteArray("%4") << blocked
                                     << QStringLiteral(
                                            "accprobe: chan-ocx=tat chan-qt=BAT | env=prod (chi ghi log, "
                                            "KHONG chan - xem isBlocking) | KX_ACC_BLOCK=%4 | oleacc=0 "
                                            "UIAutomationCore=0");
    }
    void filterFollowsTheVariable()
    {
        QFETCH(QByteArray, value);
        QFETCH(QString, answers);
        QFETCH(QString, status);
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("KELM_TEST_CHILD", "filter");
        // Removing the inherited value makes the "unset" row truly unset in the child.
        env.remove("KX_ACC_BLOCK");
        // A null array means the variable is unset, while an empty one sets it to an empty string.
        if (!value.isNull())
            env.insert("KX_ACC_BLOCK", QString::fromLatin1(value));
        // The child gets 30 seconds; r.finished is false if it does not end in time.
        const auto r = kelmtest::runProcess(QCoreApplication::applicationFilePath(), {}, 30000, env);
        QVERIFY(r.finished);
        QCOMPARE(r.exitCode, 0);
        const QStringList out = QString::fromUtf8(r.out).split('\n');
        QCOMPARE(out.value(0).trimmed(), answers);
        QCOMPARE(out.value(1), status);
        const QString err = QString::fromLocal8Bit(r.err);
        QCOMPARE(err.count("[accprobe] da cai bo loc WM_GETOBJECT toan ung dung"), 1);
        // The install notice reports 0 only when the variable is "0".
        QVERIFY(err.contains(QStringLiteral("(chan cua so Qt = %1)").arg(value == "0" ? 0 : 1)));
    }

    // The child loads liboleacc.so from the test binary's directory before probing, so the warning
    // and the status line must both report oleacc=1.
    void loadedAccessibilityLibraryWarnsOnce()
    {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("KELM_TEST_CHILD", "libraries");
        const auto r = kelmtest::runProcess(QCoreApplication::applicationFilePath(), {}, 30000, env);
        QVERIFY(r.finished);
        QCOMPARE(r.exitCode, 0);
        const QString err = QString::fromLocal8Bit(r.err);
        QCOMPARE(
            err.count("[accprobe] tro nang DA BAT trong tien trinh: oleacc=1 UIAutomationCore=0 -> Flash se "
                      "dung cay MSAA (cum crash Flash64+0x13fc1a)"),
            1);
        QVERIFY(QString::fromUtf8(r.out).contains("| oleacc=1 UIAutomationCore=0"));
    }
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // KELM_TEST_CHILD picks a child routine; with no value set, the normal test suite runs.
    const QByteArray child = qgetenv("KELM_TEST_CHILD");
    if (child == "filter")
        return filterChild();
    if (child == "libraries")
        return librariesChild();
    TestAccProbe t;
    return QTest::qExec(&t, argc, argv);
}
#include "test_accprobe.moc"
