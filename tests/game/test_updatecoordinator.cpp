/*
 * Tests UpdateCoordinator: passive and manual update checks, the message boxes they show, and the
 * decision on close whether to run the updater. The manifests live as files in a ProgramFolder and
 * are served through local file URLs, so no network is used except in the test that needs a server
 * that never answers. BoxAnswerer answers each modal box from a script and records what it showed.
 * IdleCopy processes started from the test's own program path stand in for other running
 * instances. init resets the files, the key-value store and the language before each test, and the
 * local manifest is always version 1.0, build 100.
 */
#include "../support/programfolder.h"
#include "../support/testutil.h"
#include "core/errorcatalog.h"
#include "core/i18n.h"
#include "core/keyvaluestore.h"
#include "game/updatecoordinator.h"
#include "net/selfupdate.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QtTest>

using kelm::UpdateCheckResult;
using kelm::UpdateCoordinator;

namespace {

// What one message box displayed, captured when BoxAnswerer first sees it.
struct Shown
{
    QMessageBox::Icon icon;
    QString text;
    Qt::TextFormat format;
    QString title;
};

// Answers every message box that opens with the next button of a script;
// NoButton ends the session instead, as the program's end-of-session request
// does, while the box shows, and Default presses Enter on the focused control.
class BoxAnswerer : public QObject
{
public:
    // Polls every 10 ms for the active modal widget. m_last keeps a box from being answered twice,
    // and an empty script answers Ok. The answer runs through singleShot with the box as context,
    // so it runs inside the box's own event loop and is dropped if the box is destroyed first.
    explicit BoxAnswerer(QList<QMessageBox::StandardButton> answers) : m_answers(std::move(answers))
    {
        connect(&m_poll, &QTimer::timeout, this, [this]() {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || box == m_last)
                return;
            m_last = box;
            shown.append({box->icon(), box->text(), box->textFormat(), box->windowTitle()});
            const QMessageBox::StandardButton b =
                m_answers.isEmpty() ? QMessageBox::Ok : m_answers.takeFirst();
            QTimer::singleShot(0, box, [box, b]() {
                if (b == QMessageBox::NoButton)
                    QCoreApplication::exit(0);
                else if (b == QMessageBox::Default)
                    QTest::keyClick(box->focusWidget() ? box->focusWidget() : box, Qt::Key_Return);
                else
                    box->button(b) ? box->button(b)->click() : box->reject();
            });
        });
        m_poll.start(10);
    }
    // Boxes are added in the order they appeared.
    QList<Shown> shown;

private:
    QTimer m_poll;
    // A QPointer becomes null once its box is deleted, so a new box that gets the same address is
    // still taken as new.
    QPointer<QMessageBox> m_last;
    QList<QMessageBox::StandardButton> m_answers;
};

// A copy of the idle program, which runs until its input closes.
class IdleCopy : public QProcess
{
public:
    // Starts the copy with no arguments and waits up to 60 s for it to start.
    bool run(const QString& program)
    {
        start(program, QStringList());
        return waitForStarted(60000);
    }
    // Kills a copy that is still running, so a test that fails early leaves no process behind.
    ~IdleCopy() override
    {
        if (state() != NotRunning) {
            kill();
            waitForFinished(60000);
        }
    }
};

} // namespace

class TestUpdateCoordinator : public QObject
{
    Q_OBJECT

    kelmtest::ProgramFolder m_dir;
    // A program file of the test's own: its running copies are the other
    // instances, and one of the same name in another folder is none.
    QTemporaryDir m_programs;
    // setProgramPath points the coordinator at this file, so copies started from it count as other
    // instances. m_otherProgram has the same file name in another folder, and the tests expect it
    // not to count.
    QString m_ownProgram;
    QString m_otherProgram;

    void write(const QString& name, const QByteArray& data) { QVERIFY(m_dir.write(name, data)); }
    // Points the configured remote at a local file URL, so the check reads the manifest without a
    // server.
    void serveRemote(const QByteArray& manifest)
    {
        write("remote.json", manifest);
        QVERIFY(m_dir.configure(QUrl::fromLocalFile(m_dir.path() + "/remote.json").toString()));
    }
    static void finishCheck(UpdateCoordinator& c)
    {
        // The spy exists before isChecking is read, so a finish that happens in between is not
        // missed. The short wait after it lets events posted by the handlers be processed.
        QSignalSpy done(c.checker(), &kelm::UpdateChecker::finished);
        if (c.checker()->isChecking())
            QVERIFY(done.wait(60000));
        QTest::qWait(20);
    }
    // Reads the arguments that the fake updater wrote, one per line. A missing file gives an empty
    // list, which the QTRY checks keep retrying until it appears.
    QStringList recordedArgs()
    {
        QFile f(m_dir.path() + "/updater.args");
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts)
                                           : QStringList();
    }

private slots:
    void initTestCase()
    {
        m_ownProgram = m_programs.path() + "/own/kelm-program";
        m_otherProgram = m_programs.path() + "/other/kelm-program";
        for (const QString& copy : {m_ownProgram, m_otherProgram}) {
            QVERIFY(QDir().mkpath(QFileInfo(copy).path()));
            // Both folders get the same idle binary under the same name, so only the folder tells
            // them apart.
            QVERIFY(QFile::copy(kelmtest::binPath("kelm_idle_program"), copy));
        }
    }

    void init()
    {
        for (const char* n : {"manifest.json", "remote.json", "updater.conf", "updater", "updater.args"})
            QFile::remove(m_dir.path() + "/" + n);
        QFile::remove(kelm::KeyValueStore::filePath());
        // The expected texts are built with i18n::tr, so the language is fixed before each test.
        kelm::i18n::setLanguage("vi");
        write("manifest.json", R"({"fullVersion":"1.0","buildNumber":100})");
    }

    void passiveHitStartsPrefetchLaterAndShowsNothing()
    {
        QVERIFY(QFile::copy(kelmtest::binPath("kelm_fake_updater"), m_dir.path() + "/updater"));
        serveRemote(R"({"fullVersion":"2.0","buildNumber":200})");
        BoxAnswerer boxes({});
        kelmtest::MessageCapture cap;
        // No window, no callback and no store.
        UpdateCoordinator c(nullptr, {}, nullptr);
        QObject::connect(c.checker(), &kelm::UpdateChecker::finished, &c,
                         &UpdateCoordinator::onCheckFinished);
        // Nothing is started as the check ends: looked at right after the
        // coordinator's own handler, on the same turn.
        int spawnedAtHit = -1;
        // Qt calls direct connections in the order they were made, so this runs right after
        // onCheckFinished. Zero therefore means the prefetch was not spawned during the check's
        // own handling.
        QObject::connect(c.checker(), &kelm::UpdateChecker::finished, &c,
                         [&] { spawnedAtHit = cap.count("[SelfUpdate] spawn updater.exe --prefetch-only"); });
        const int delayMs = 500;
        c.setPrefetchDelay(delayMs);
        QElapsedTimer sinceCheck;
        sinceCheck.start();
        c.startPassiveCheck();
        finishCheck(c);
        QVERIFY(c.passiveAvailable());
        QCOMPARE(cap.count("[UpdateCheck] passive -> available=true remote=2.0"), 1);
        QCOMPARE(spawnedAtHit, 0);
        // Started no sooner than the delay after the check began; a busy
        // machine only makes it later.
        QTRY_COMPARE_WITH_TIMEOUT(cap.count("[SelfUpdate] spawn updater.exe --prefetch-only -> true"), 1,
                                  60000);
        // The timer started before startPassiveCheck, so the elapsed time covers the whole
        // configured delay.
        QVERIFY(sinceCheck.elapsed() >= delayMs);
        // The updater is told to prefetch only and to wait for this test process, identified by
        // its pid.
        QTRY_COMPARE_WITH_TIMEOUT(recordedArgs(),
                                  QStringList({"--prefetch-only", "--wait-pid",
                                               QString::number(QCoreApplication::applicationPid())}),
                                  60000);
        QVERIFY(boxes.shown.isEmpty());
    }

    void manualResults_data()
    {
        QTest::addColumn<QByteArray>("remote"); // empty: not configured; "missing": no file
        QTest::addColumn<int>("icon");
        QTest::addColumn<QString>("text");
        // Failure texts end with a blank line and the retry hint. "not configured" has no hint, so
        // its text is the bare code.
        const QString hint = "\n\n" + kelm::i18n::tr("err.hint.retry");
        QTest::newRow("up to date") << QByteArray(R"({"fullVersion":"1.0","buildNumber":100})")
                                    << int(QMessageBox::Information)
                                    << kelm::i18n::tr("update.upToDate").arg("1.0");
        QTest::newRow("not configured") << QByteArray() << int(QMessageBox::Warning) << "U1001";
        QTest::newRow("download failed")
            << QByteArray("missing") << int(QMessageBox::Warning) << "N1002" + hint;
        QTest::newRow("not JSON") << QByteArray("<html>") << int(QMessageBox::Warning) << "U1002" + hint;
        QTest::newRow("no version") << QByteArray("{}") << int(QMessageBox::Warning) << "U1003" + hint;
    }
    void manualResults()
    {
        QFETCH(QByteArray, remote);
        QFETCH(int, icon);
        QFETCH(QString, text);
        if (remote == "missing")
            QVERIFY(m_dir.configure(QUrl::fromLocalFile(m_dir.path() + "/none.json").toString()));
        else if (!remote.isEmpty())
            serveRemote(remote);
        QStringList menu;
        BoxAnswerer boxes({QMessageBox::Ok});
        UpdateCoordinator c(
            nullptr, [&](const QString& id, bool on) { menu << id + (on ? "+" : "-"); }, nullptr);
        QObject::connect(c.checker(), &kelm::UpdateChecker::finished, &c,
                         &UpdateCoordinator::onCheckFinished);
        c.checkNow();
        QTRY_COMPARE_WITH_TIMEOUT(boxes.shown.size(), 1, 60000);
        // The "update" entry is switched off while the manual check runs and switched on again
        // afterwards.
        QCOMPARE(menu, QStringList({"update-", "update+"}));
        const Shown s = boxes.shown.first();
        QCOMPARE(int(s.icon), icon);
        QCOMPARE(s.format, Qt::PlainText);
        QCOMPARE(s.title, kelm::i18n::tr("update.title"));
        // Rows whose second character is a digit are error codes. Only the code must appear in the
        // shown text, followed by the rest of the expected string. For the bare code that rest is
        // empty, and endsWith("") holds.
        if (text.size() >= 5 && text.at(1).isDigit()) {
            // The catalogue's message for the code, then the hint for failures.
            QVERIFY2(s.text.contains(text.left(5)), qPrintable(s.text));
            QVERIFY(s.text.endsWith(text.mid(5)));
        } else {
            QCOMPARE(s.text, text);
        }
        QVERIFY(!c.proactive());
    }

    void manualInstall_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<int>("others"); // 0 or 2
        QTest::newRow("no") << int(QMessageBox::No) << 0;
        QTest::newRow("yes") << int(QMessageBox::Yes) << 0;
        QTest::newRow("no, two others") << int(QMessageBox::No) << 2;
        QTest::newRow("yes, two others") << int(QMessageBox::Yes) << 2;
    }
    void manualInstall()
    {
        QFETCH(int, answer);
        QFETCH(int, others);
        // Only the first `others` copies are started. `elsewhere` always runs, from the other
        // folder, and must never be counted or killed.
        IdleCopy own[2], elsewhere;
        for (int i = 0; i < others; ++i)
            QVERIFY(own[i].run(m_ownProgram));
        QVERIFY(elsewhere.run(m_otherProgram));
        // Texts of the manifest are shown as they are, never as markup.
        serveRemote(R"({"fullVersion":"<b>2.0</b>","buildNumber":200})");
        QMainWindow window;
        window.show();
        BoxAnswerer boxes({QMessageBox::StandardButton(answer)});
        kelmtest::MessageCapture cap;
        UpdateCoordinator c(&window, {}, nullptr);
        c.setProgramPath(m_ownProgram);
        QObject::connect(c.checker(), &kelm::UpdateChecker::finished, &c,
                         &UpdateCoordinator::onCheckFinished);
        c.checkNow();
        QTRY_COMPARE_WITH_TIMEOUT(boxes.shown.size(), 1, 60000);
        const Shown s = boxes.shown.first();
        QCOMPARE(s.format, Qt::PlainText);
        const QString closing =
            others ? kelm::i18n::tr("update.closeOthers").arg(others) : kelm::i18n::tr("update.closeSelf");
        QCOMPARE(s.text, kelm::i18n::tr("update.available").arg("<b>2.0</b>", "1.0") + closing +
                             kelm::i18n::tr("update.tail"));
        const bool yes = answer == QMessageBox::Yes;
        // Yes hides the window, and No leaves it shown.
        QTRY_COMPARE_WITH_TIMEOUT(window.isVisible(), !yes, 60000);
        QCOMPARE(c.proactive(), yes);
        // Yes has killed the other instances, and nothing else: the copies
        // still running end by themselves as their input closes.
        const bool closed = yes && others;
        // Closing the write channels lets the surviving copies exit normally. Copies killed after
        // a Yes report CrashExit instead.
        QCOMPARE(cap.count("[Instance] da dong cuong buc 2 / 2 instance khac"), closed ? 1 : 0);
        for (QProcess* p : {&own[0], &own[1], &elsewhere})
            p->closeWriteChannel();
        QTRY_COMPARE_WITH_TIMEOUT(elsewhere.state(), QProcess::NotRunning, 60000);
        QCOMPARE(elsewhere.exitStatus(), QProcess::NormalExit);
        for (int i = 0; i < others; ++i) {
            QTRY_COMPARE_WITH_TIMEOUT(own[i].state(), QProcess::NotRunning, 60000);
            QCOMPARE(own[i].exitStatus(), closed ? QProcess::CrashExit : QProcess::NormalExit);
        }
        // After an accepted install the close asks nothing and runs the updater.
        QCOMPARE(c.decideOnExit(), yes);
        QCOMPARE(c.runUpdaterOnExit(), yes);
        QCOMPARE(boxes.shown.size(), 1);
    }

    void installTextNamesOtherInstances()
    {
        BoxAnswerer boxes({QMessageBox::No});
        UpdateCoordinator c(nullptr, {}, nullptr);
        UpdateCheckResult r;
        r.remoteVersion = "3.0";
        // The result carries no local version, so the text falls back to update.unknownVersion,
        // and the count 2 selects the closeOthers wording.
        QVERIFY(!c.promptInstall(r, 2));
        QCOMPARE(boxes.shown.first().text,
                 kelm::i18n::tr("update.available").arg("3.0", kelm::i18n::tr("update.unknownVersion")) +
                     kelm::i18n::tr("update.closeOthers").arg(2) + kelm::i18n::tr("update.tail"));
    }

    void manualCheckDuringPassiveDoesNothing()
    {
        // The server accepts connections but never replies, so the passive check stays in flight.
        // The 200 ms timeout lets finishCheck end it quickly.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        QVERIFY(m_dir.configure(QString("http://127.0.0.1:%1/m").arg(silent.serverPort())));
        QStringList menu;
        UpdateCoordinator c(
            nullptr, [&](const QString& id, bool on) { menu << id + (on ? "+" : "-"); }, nullptr);
        c.checker()->setTimeout(200);
        c.startPassiveCheck();
        // A manual check requested while the passive one runs does nothing; the untouched menu
        // shows that it never started.
        c.checkNow();
        QVERIFY(menu.isEmpty());
        finishCheck(c);
    }

    void closeDecision_data()
    {
        // The decline is given either as an explicit No or as Enter on the focused control, which
        // is No by default.
        QTest::addColumn<int>("decline");
        QTest::newRow("No") << int(QMessageBox::No);
        // "No" is the default button.
        QTest::newRow("Enter") << int(QMessageBox::Default);
    }
    void closeDecision()
    {
        QFETCH(int, decline);
        serveRemote(R"({"fullVersion":"2.5","buildNumber":250})");
        kelm::KeyValueStore store;
        store.load();
        BoxAnswerer boxes({QMessageBox::StandardButton(decline), QMessageBox::Yes});
        kelmtest::MessageCapture cap;
        UpdateCoordinator c(nullptr, {}, &store);
        c.setProgramPath(m_ownProgram);
        QObject::connect(c.checker(), &kelm::UpdateChecker::finished, &c,
                         &UpdateCoordinator::onCheckFinished);
        // An hour's prefetch delay keeps the updater from starting during the test.
        c.setPrefetchDelay(3600000);

        // Nothing found yet: no question.
        QVERIFY(!c.decideOnExit());
        QCOMPARE(boxes.shown.size(), 0);

        c.startPassiveCheck();
        finishCheck(c);
        QVERIFY(c.passiveAvailable());

        // Declined: snoozed for ten days.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        QVERIFY(!c.decideOnExit());
        QCOMPARE(boxes.shown.size(), 1);
        QCOMPARE(boxes.shown.first().text, kelm::i18n::tr("update.askOnClose").arg("2.5"));
        const qint64 until = qint64(store.value("update", "snoozeUntilMs").toDouble());
        // 864000000 ms is ten days (10 × 86400000). The stored time must lie between ten days
        // after the first close and ten days after now.
        QVERIFY(until >= before + 864000000 && until <= QDateTime::currentMSecsSinceEpoch() + 864000000);
        QCOMPARE(cap.count(QString("[UpdateCheck] user từ chối -> snooze tới %1").arg(until)), 1);
        // Within the snooze the close asks nothing.
        QVERIFY(!c.decideOnExit());
        QCOMPARE(boxes.shown.size(), 1);

        // After the snooze, and with a value that is not a number, it asks
        // again, but not while another instance runs: the updater would
        // stop it.
        store.setValue("update", "snoozeUntilMs", "soon");
        {
            IdleCopy other;
            QVERIFY(other.run(m_ownProgram));
            // While another instance runs, nothing is asked and the updater is not run. Once the
            // copy is killed at the end of this scope, the close asks again, and the scripted Yes
            // makes the updater run.
            QVERIFY(!c.decideOnExit());
            QCOMPARE(boxes.shown.size(), 1);
            QVERIFY(!c.runUpdaterOnExit());
        }
        QVERIFY(c.decideOnExit());
        QCOMPARE(boxes.shown.size(), 2);
        QVERIFY(c.runUpdaterOnExit());
        // Accepting on close does not switch on proactive mode, unlike a Yes from a manual check.
        QVERIFY(!c.proactive());
    }

    void sessionEndIsNoAnswer()
    {
        serveRemote(R"({"fullVersion":"2.5","buildNumber":250})");
        kelm::KeyValueStore store;
        store.load();
        // NoButton makes the answerer end the event loop while the box shows, as a session end
        // would, with no button pressed.
        BoxAnswerer boxes({QMessageBox::NoButton, QMessageBox::Yes});
        kelmtest::MessageCapture cap;
        UpdateCoordinator c(nullptr, {}, &store);
        c.setProgramPath(m_ownProgram);
        QObject::connect(c.checker(), &kelm::UpdateChecker::finished, &c,
                         &UpdateCoordinator::onCheckFinished);
        c.setPrefetchDelay(3600000);
        c.startPassiveCheck();
        finishCheck(c);
        QVERIFY(c.passiveAvailable());

        // An ended session counts as no answer at all, so nothing is stored and no snooze is
        // logged.
        QVERIFY(!c.decideOnExit());
        QCOMPARE(boxes.shown.size(), 1);
        QVERIFY(!c.runUpdaterOnExit());
        QVERIFY(store.value("update", "snoozeUntilMs").isUndefined());
        QCOMPARE(cap.count("snooze"), 0);

        // The session's end stays with every later loop of this thread
        // until an application loop has run; the next close asks again.
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        QCoreApplication::exec();
        QVERIFY(c.decideOnExit());
        // The scripted Yes answers this second box, so decideOnExit returns true.
        QCOMPARE(boxes.shown.size(), 2);
    }
};

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("KelmVollo"));
    TestUpdateCoordinator t;
    return QTest::qExec(&t, argc, argv);
}
#include "test_updatecoordinator.moc"
