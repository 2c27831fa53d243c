/*
 * Tests TarnaxWidget against a fake control that records each call made on it as a string, can be
 * told to make a named call fail, and can fire player events on demand. initTestCase installs that
 * fake once. init then clears its call log and failures, so each test sees only its own calls. The
 * tests cover the creation sequence and event forwarding, the ambient properties and window that
 * the client site serves, teardown that leaves the site and sink cut off from the widget,
 * fallbacks when single calls fail, and name lookups that fail before any call is made.
 */
#include "../support/testutil.h"
#include "core/tarnax.h"
#include "game/tarnaxwidget.h"
#include "win32/fakeflash.h"
#include "win32/privateprogram.h"
#include "win32/tarnaxprogram.h"

#include <QApplication>
#include <QDir>
#include <QSignalSpy>
#include <QtTest>

#include <algorithm>
#include <stdexcept>

namespace fake = kelm::fakeflash;
using kelm::TarnaxWidget;

namespace {

// Compares whole recorded strings for equality, so "Unadvise" does not match the entry "Unadvise
// failed".
bool called(const std::string& call)
{
    const auto calls = fake::calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

} // namespace

class TestTarnaxWidget : public QObject
{
    Q_OBJECT

private slots:
    // Every test talks to the installed fake control, so a failed install stops the whole case
    // here.
    void initTestCase() { QVERIFY(kelmtest::installTarnaxWithFakeControl()); }

    // Runs before every test and data row, so a failure set by one row, such as Unadvise in
    // sinkKeptByTheControl, cannot leak into the next.
    void init()
    {
        fake::clearFailures();
        fake::clearCalls();
    }

    void createCallsAndEvents()
    {
        kelmtest::MessageCapture log;
        TarnaxWidget w;
        // The size must match the rectangle checked below, "SetObjectRects 0 0 320 200".
        w.resize(320, 200);
        QString error;
        QVERIFY2(w.create(&error), qPrintable(error));
        QVERIFY(called("SetClientSite"));
        QVERIFY(called("put_AllowScriptAccess always"));
        QVERIFY(called("put_WMode Direct"));
        QVERIFY(called("DoVerb -5"));
        QVERIFY(called("Advise"));
        QVERIFY(called("SetObjectRects 0 0 320 200"));
        QVERIFY(w.dispatch());
        QVERIFY(w.readyState() >= 0);
        // The static lookup on the raw dispatch must agree with the member, which reads the same
        // property.
        QCOMPARE(TarnaxWidget::readyState(w.dispatch()), w.readyState());

        // A second control is refused while one is held.
        QVERIFY(!w.create(&error));
        QVERIFY(!error.isEmpty());

        // The fake returns a wide string with a non-ASCII letter, which must come back unchanged
        // as a QString.
        fake::setCallFunctionResult(L"<string>r\u00e9</string>");
        QCOMPARE(w.callFunction("<invoke name=\"f\"/>"), QStringLiteral("<string>ré</string>"));
        QVERIFY(w.setReturnValue("<true/>"));
        QCOMPARE(QString::fromStdWString(fake::lastReturnValue()), QStringLiteral("<true/>"));

        QSignalSpy calls(&w, &TarnaxWidget::flashCall);
        QSignalSpy commands(&w, &TarnaxWidget::fsCommand);
        QSignalSpy states(&w, &TarnaxWidget::readyStateChanged);
        QSignalSpy progress(&w, &TarnaxWidget::loadProgress);
        // The length 20 is passed explicitly so the embedded NUL after "a" stays in the string.
        // The comparison at 78 builds the same 20 characters, so the widget must not cut the text
        // at the NUL.
        fake::fireFlashCall(std::wstring(L"<invoke name=\"a\0b\"/>", 20));
        fake::fireFsCommand(L"quit", L"now");
        fake::fireReadyStateChange(4);
        fake::fireProgress(55);
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls.first().first().toString(), QString::fromWCharArray(L"<invoke name=\"a\0b\"/>", 20));
        QCOMPARE(commands.first(), (QList<QVariant>{"quit", "now"}));
        QCOMPARE(states.first().first().toInt(), 4);
        QCOMPARE(progress.first().first().toInt(), 55);

        // A throwing slot is contained in the sink; the player sees a normal return.
        connect(&w, &TarnaxWidget::flashCall, [] { throw std::runtime_error("slot broke"); });
        // The throwing slot runs inside the event sink. The log then holds the exception's what()
        // text, while a thrown non-standard value at 88 gives a different message with no text.
        fake::fireFlashCall(L"<invoke/>");
        QCOMPARE(log.count("[tarnax] NGOAI LE trong Invoke sink (nuot de khong terminate): slot broke"), 1);
        connect(&w, &TarnaxWidget::fsCommand, [] { throw 7; });
        fake::fireFsCommand(L"x", L"");
        QCOMPARE(log.count("[tarnax] NGOAI LE la trong Invoke sink (nuot de khong terminate)"), 1);

        w.destroyControl();
        QVERIFY(called("Unadvise"));
        QVERIFY(called("Close 1"));
        QVERIFY(called("SetClientSite null"));
        // Zero means every object the fake handed out or received has been released by teardown.
        QCOMPARE(fake::liveObjects(), 0);
        QVERIFY(!w.dispatch());
        QCOMPARE(w.readyState(), -1);
        QVERIFY(w.callFunction("<invoke/>").isEmpty());
        // A second destroyControl on a widget that holds no control must reach the fake not at
        // all.
        fake::clearCalls();
        w.destroyControl();
        QVERIFY(fake::calls().empty());
        QCOMPARE(log.count("[accprobe] tong ket:"), 2);
    }

    // Each row gives an ambient DISPID, the HRESULT expected from a property get, and the
    // VARIANT_BOOL value expected when that result is S_OK.
    void ambientProperties_data()
    {
        QTest::addColumn<int>("id");
        QTest::addColumn<int>("hr");
        QTest::addColumn<int>("value");
        QTest::newRow("user mode") << DISPID_AMBIENT_USERMODE << int(S_OK) << int(VARIANT_TRUE);
        QTest::newRow("auto clip") << DISPID_AMBIENT_AUTOCLIP << int(S_OK) << int(VARIANT_TRUE);
        QTest::newRow("ui dead") << DISPID_AMBIENT_UIDEAD << int(S_OK) << int(VARIANT_FALSE);
        QTest::newRow("mnemonics") << DISPID_AMBIENT_SUPPORTSMNEMONICS << int(S_OK) << int(VARIANT_FALSE);
        QTest::newRow("back colour") << -701 << int(DISP_E_MEMBERNOTFOUND) << 0;
    }
    void ambientProperties()
    {
        QFETCH(int, id);
        QFETCH(int, hr);
        QFETCH(int, value);
        TarnaxWidget w;
        QString error;
        QVERIFY2(w.create(&error), qPrintable(error));
        IOleObject* control = nullptr;
        // Walks from the widget's dispatch to the control, then to its client site, and from the
        // site to its ambient IDispatch and its window interface.
        QCOMPARE(w.dispatch()->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&control)), S_OK);
        IOleClientSite* site = nullptr;
        QCOMPARE(control->GetClientSite(&site), S_OK);
        IDispatch* ambient = nullptr;
        QCOMPARE(site->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&ambient)), S_OK);
        IOleInPlaceSite* inPlace = nullptr;
        QCOMPARE(site->QueryInterface(IID_IOleWindow, reinterpret_cast<void**>(&inPlace)), S_OK);
        HWND window = nullptr;
        QCOMPARE(inPlace->GetWindow(&window), S_OK);
        QCOMPARE(quintptr(window), quintptr(w.winId()));
        // The out pointer starts non-null, so the check at 137 proves the site clears it when it
        // refuses an interface.
        void* none = reinterpret_cast<void*>(1);
        QCOMPARE(site->QueryInterface(IID_IStream, &none), E_NOINTERFACE);
        QVERIFY(!none);

        VARIANT result;
        VariantInit(&result);
        QCOMPARE(
            int(ambient->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, nullptr, &result, nullptr, nullptr)),
            hr);
        if (hr == S_OK) {
            QCOMPARE(int(result.vt), VT_BOOL);
            QCOMPARE(int(result.boolVal), value);
        }
        // A get with no result VARIANT still returns S_OK for every row, including the id the site
        // does not know.
        QCOMPARE(ambient->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, nullptr, nullptr, nullptr, nullptr),
                 S_OK);

        // Let go of the widget while we still hold its site: the site must
        // not reach back into it.
        w.destroyControl();
        // The four held references keep the site alive, but once the widget has let go it answers
        // E_FAIL instead of reading the widget's window.
        QCOMPARE(inPlace->GetWindow(&window), E_FAIL);
        inPlace->Release();
        ambient->Release();
        site->Release();
        control->Release();
        // Releasing the test's own references is what brings the count to zero, so nothing else
        // kept the site or control alive.
        QCOMPARE(fake::liveObjects(), 0);
    }

    void sinkKeptByTheControl()
    {
        // A player that keeps the event sink past the widget's teardown, and
        // still fires events into it, reaches nothing of the widget.
        fake::setFailure("Unadvise", E_FAIL);
        // With Unadvise failing, the fake keeps the sink after teardown, and the events fired
        // below must not reach the spies.
        TarnaxWidget w;
        QString error;
        QVERIFY2(w.create(&error), qPrintable(error));
        IOleObject* control = nullptr;
        QCOMPARE(w.dispatch()->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&control)), S_OK);
        // Releases the control reference on every return from this test, including an early return
        // from a failed check.
        const auto release = qScopeGuard([control] { control->Release(); });
        QSignalSpy calls(&w, &TarnaxWidget::flashCall);
        QSignalSpy states(&w, &TarnaxWidget::readyStateChanged);
        w.destroyControl();
        QVERIFY(called("Unadvise failed"));
        fake::fireFlashCall(L"<invoke name=\"late\"/>");
        fake::fireReadyStateChange(4);
        QVERIFY(calls.isEmpty());
        QVERIFY(states.isEmpty());
    }

    // Each row names the fake call to fail with E_FAIL, says whether create still succeeds, and
    // gives the exact error text, which is empty when create succeeds.
    void failures_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<bool>("created");
        QTest::addColumn<QString>("error");
        QTest::newRow("DoVerb") << "DoVerb" << false << "DoVerb(INPLACEACTIVATE) hỏng: 0x80004005";
        QTest::newRow("SetClientSite") << "SetClientSite" << false << "SetClientSite hỏng: 0x80004005";
        QTest::newRow("Advise: runs without events") << "Advise" << true << "";
        QTest::newRow("no IShockwaveFlash: plain dispatch") << "QueryInterface:IShockwaveFlash" << true << "";
        QTest::newRow("names through type information") << "GetIDsOfNames" << true << "";
        QTest::newRow("no connection points") << "QueryInterface:IConnectionPointContainer" << true << "";
    }
    void failures()
    {
        QFETCH(QString, method);
        QFETCH(bool, created);
        QFETCH(QString, error);
        kelmtest::MessageCapture log;
        fake::setFailure(method.toStdString(), E_FAIL);
        {
            TarnaxWidget w;
            QString got;
            QCOMPARE(w.create(&got), created);
            QCOMPARE(got, error);
            QCOMPARE(w.hasControl(), created);
            if (created) {
                QVERIFY(called("put_WMode Direct"));
                QVERIFY(w.readyState() >= 0);
                QSignalSpy calls(&w, &TarnaxWidget::flashCall);
                fake::fireFlashCall(L"<invoke/>");
                // Events arrive unless subscribing failed or no connection point container was
                // found. A missing interface or a failing GetIDsOfNames only changes how member
                // names are resolved.
                const bool events =
                    method != "Advise" && method != "QueryInterface:IConnectionPointContainer";
                QCOMPARE(calls.size(), events ? 1 : 0);
            }
            // The Advise failure log line is written only in the Advise row, and not when the
            // container itself is missing.
            QCOMPARE(log.count("[tarnax] Advise sự kiện hỏng"), method == "Advise" ? 1 : 0);
        }
        // Checked after the widget's scope ends, so failed creations must also release everything
        // they acquired.
        QCOMPARE(fake::liveObjects(), 0);
    }

    void unknownName()
    {
        kelmtest::MessageCapture log;
        TarnaxWidget w;
        QString error;
        QVERIFY(w.create(&error));
        fake::clearCalls();
        // An unknown name resolves to -1 and logs exactly one line.
        QCOMPARE(TarnaxWidget::dispIdOf(w.dispatch(), L"NoSuchMember"), -1);
        QCOMPARE(log.count("[tarnax] không phân giải được tên 'NoSuchMember' -> DISPID"), 1);
        QVERIFY(!TarnaxWidget::setStringProperty(w.dispatch(), L"NoSuchMember", "x"));
        QCOMPARE(TarnaxWidget::dispIdOf(nullptr, L"ReadyState"), -1);
        QCOMPARE(TarnaxWidget::readyState(nullptr), -1);
        QVERIFY(!TarnaxWidget::setStringProperty(nullptr, L"WMode", "x"));
        // The loop below checks that none of these failures reached Invoke or a put_ call on the
        // fake. rfind(prefix, 0) != 0 means the entry does not start with that prefix.
        QCOMPARE(TarnaxWidget::invoke(w.dispatch(), -1, DISPATCH_METHOD, nullptr, nullptr), E_FAIL);
        for (const std::string& c : fake::calls())
            QVERIFY2(c.rfind("Invoke", 0) != 0 && c.rfind("put_", 0) != 0, c.c_str());
    }
};

int main(int argc, char** argv)
{
    // A non-negative result is returned at once as the process exit code; only a negative one goes
    // on to run the tests in this process.
    const int copy = kelmtest::runFromPrivateFolder(argv);
    if (copy >= 0)
        return copy;
    QApplication app(argc, argv);
    TestTarnaxWidget test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_tarnaxwidget.moc"
