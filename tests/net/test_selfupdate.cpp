/*
 * Tests the self-update helpers against an emptied temporary program folder. The helpers covered
 * install a staged updater, copy the updater's log into the app log, and start the updater or a
 * prefetch run. Each test's init points the helpers at the folder and clears it. The spawn tests
 * copy a fake updater into it, which is expected to write the arguments it got to updater.args;
 * recordedArgs reads that file back. Most tests capture log output and check the exact lines, so a
 * changed message text fails them.
 */
#include "../support/testutil.h"
#include "net/selfupdate.h"
#include "platform/namedmutex.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using kelm::platform::NamedMutex;

class TestSelfUpdate : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    // Every expected path is built here, so expectations stay inside the temporary folder that
    // init hands to the helpers.
    QString file(const QString& name) const { return m_dir.path() + "/" + name; }
    static void write(const QString& path, const QByteArray& data)
    {
        QFile f(path);
        // QVERIFY returns only from this helper on failure; the test is still marked failed, but
        // the calling test goes on running.
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(data);
    }
    void installFakeUpdater()
    {
        // QFile::copy does not overwrite an existing file, so an updater left by an earlier row is
        // removed first.
        QFile::remove(file("updater"));
        QVERIFY(QFile::copy(kelmtest::binPath("kelm_fake_updater"), file("updater")));
    }
    QStringList recordedArgs()
    {
        QFile f(file("updater.args"));
        // A missing file gives an empty list, so QTRY_COMPARE keeps polling until the separate
        // updater process has written it.
        if (!f.open(QIODevice::ReadOnly))
            return {};
        // SkipEmptyParts drops the empty entry after the final newline, leaving exactly one entry
        // per argument.
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }

private slots:
    void init()
    {
        QVERIFY(m_dir.isValid());
        // Must come before the cleanup so the helpers look in this folder; the loop then removes
        // what earlier tests left, such as the updater folder and a kept updater.new.
        kelm::selfupdate::setProgramFolder(m_dir.path());
        QDir d(m_dir.path());
        for (const QString& n : d.entryList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
            QFileInfo fi(d.filePath(n));
            if (fi.isDir())
                QDir(fi.filePath()).removeRecursively();
            else
                QFile::remove(fi.filePath());
        }
    }

    void windowsNamesMapToThisPlatform()
    {
        // The ".exe" suffix is dropped on this platform while any other suffix, such as ".log", is
        // kept.
        QCOMPARE(kelm::selfupdate::programFile("updater.exe"), file("updater"));
        QCOMPARE(kelm::selfupdate::programFile("updater.log"), file("updater.log"));
    }

    void noReplacementDoesNothing()
    {
        kelmtest::MessageCapture cap;
        // With no updater.new staged, not even a log line may be written.
        kelm::selfupdate::applyPendingUpdater();
        QVERIFY(cap.lines().isEmpty());
    }

    void replacementMovesIntoPlace()
    {
        write(file("updater"), "old");
        write(file("updater.new"), "new");
        // Staged without the execute bit; the updater it replaces has it.
        const auto executable = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser |
                                QFileDevice::ReadGroup | QFileDevice::ExeGroup;
        // The expectation below is that the installed updater keeps these permissions and not the
        // owner-only read/write of the staged file.
        QVERIFY(QFile::setPermissions(file("updater"), executable));
        QVERIFY(QFile::setPermissions(file("updater.new"), QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        kelmtest::MessageCapture cap;
        kelm::selfupdate::applyPendingUpdater();
        // The log line names the Windows file name even though the file on disk is "updater".
        QCOMPARE(cap.count("[SelfUpdate] da ap updater.new -> updater.exe"), 1);
        QVERIFY(!QFile::exists(file("updater.new")));
        QCOMPARE(QFile::permissions(file("updater")), executable);
        QFile f(file("updater"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("new"));
    }

    void blockedTargetTriesThreeTimesAndKeepsReplacement()
    {
        // A folder in the way cannot be replaced by a file, as a locked program cannot.
        QVERIFY(QDir(m_dir.path()).mkpath("updater/busy"));
        write(file("updater.new"), "new");
        kelmtest::MessageCapture cap;
        QElapsedTimer t;
        t.start();
        kelm::selfupdate::applyPendingUpdater();
        // At least 550 ms must pass, so the call waits between attempts before giving up instead
        // of failing at once.
        QVERIFY(t.elapsed() >= 550);
        QCOMPARE(cap.count("[SelfUpdate] chua ap duoc updater.new (thu lai lan khoi dong sau)"), 1);
        // The staged file is kept so the next start can try again.
        QVERIFY(QFile::exists(file("updater.new")));
    }

    void relay_data()
    {
        QTest::addColumn<QByteArray>("log");
        QTest::addColumn<int>("relayed");
        QTest::addColumn<bool>("trouble");
        QTest::addColumn<bool>("cut");

        QByteArray many;
        // 500 content lines, each followed by a blank line; blanks are not counted, so the relay
        // stops at 300 and logs the cut notice.
        for (int i = 0; i < 500; ++i)
            many += "2026-01-01 10:00:00.000 [I] [apply] dong " + QByteArray::number(i) + "\n\n";
        QTest::newRow("500 lines, blanks between") << many << 300 << false << true;
        // Worked row: three non-blank lines are relayed; the middle one is matched in upper case
        // only, which sets the trouble flag.
        QTest::newRow("rollback") << QByteArray("a\n  x ROLLBACK y \nb\n") << 3 << true << false;
        QTest::newRow("lower case is not a failure") << QByteArray("a rollback\n") << 1 << false << false;
        QTest::newRow("manifest signature") << QByteArray("CHU KY MANIFEST SAI\n") << 1 << true << false;
        QTest::newRow("not for this build") << QByteArray("x KHONG DANH CHO BAN NAY") << 1 << true << false;
        QTest::newRow("cancelled") << QByteArray("huy, chay ban hien tai\n") << 1 << true << false;
        QTest::newRow("rescued") << QByteArray("CUU duoc file thieu\n") << 1 << true << false;
        // Empty and blank-only logs relay nothing, so the summary line is expected zero times as
        // well.
        QTest::newRow("empty") << QByteArray() << 0 << false << false;
        QTest::newRow("only blanks") << QByteArray("\n  \n\t\n") << 0 << false << false;
    }
    void relay()
    {
        QFETCH(QByteArray, log);
        QFETCH(int, relayed);
        QFETCH(bool, trouble);
        QFETCH(bool, cut);
        write(file("updater.log"), log);
        kelmtest::MessageCapture cap;
        // The flag starts as the opposite of the expected value, so the check proves the call sets
        // it both to true and to false.
        bool seen = !trouble;
        QCOMPARE(kelm::selfupdate::relayUpdaterLog(&seen), relayed);
        QCOMPARE(seen, trouble);
        // The log and its ".taken" file are both gone afterwards, so a log is relayed only once.
        QVERIFY(!QFile::exists(file("updater.log")));
        QVERIFY(!QFile::exists(file("updater.log.taken")));
        int lines = 0;
        // Counts only relayed content lines, leaving out the summary line and the cut notice.
        for (const QString& l : cap.lines())
            lines += l.startsWith("[updater] ") && !l.startsWith("[updater] da gom") &&
                     !l.startsWith("[updater] log dai qua");
        QCOMPARE(lines, relayed);
        QCOMPARE(cap.count("[updater] log dai qua 300 dong -> da cat phan duoi"), cut ? 1 : 0);
        QCOMPARE(cap.count(QString("[updater] da gom %1 dong log cua updater vao log app").arg(relayed)),
                 relayed > 0 ? 1 : 0);
        // For an uncut log, the first relayed line must be the log's first line, trimmed.
        if (relayed > 0 && !cut)
            QVERIFY(cap.find("[updater] ")
                        .startsWith("[updater] " + QString::fromUtf8(log).split('\n').first().trimmed()));
    }

    void relayWithoutLog()
    {
        bool trouble = true;
        // Without a log the flag is cleared and 0 is returned, and a null flag pointer is
        // accepted.
        QCOMPARE(kelm::selfupdate::relayUpdaterLog(&trouble), 0);
        QVERIFY(!trouble);
        QCOMPARE(kelm::selfupdate::relayUpdaterLog(nullptr), 0);
    }

    void spawnAtExit_data()
    {
        QTest::addColumn<bool>("proactive");
        QTest::newRow("close-time yes") << false;
        QTest::newRow("proactive") << true;
    }
    void spawnAtExit()
    {
        QFETCH(bool, proactive);
        installFakeUpdater();
        // release() takes the mutex out of the owning wrapper; spawnUpdater takes the raw pointer
        // by reference.
        NamedMutex* own = NamedMutex::create("KelmTool_MainApp_Running").release();
        QVERIFY(own);
        kelmtest::MessageCapture cap;
        kelm::selfupdate::spawnUpdater(own, proactive);
        // The caller's pointer must be null after the call.
        QVERIFY(!own);
        QStringList want{"--wait-pid", QString::number(QCoreApplication::applicationPid())};
        if (proactive)
            want << "--proactive";
        // Polled because the fake updater runs as a separate process and writes its file some time
        // later.
        QTRY_COMPARE(recordedArgs(), want);
        // The log line repeats the exact arguments and the start result.
        QCOMPARE(cap.count("[SelfUpdate] spawn updater.exe " + want.join(' ') + " -> true"), 1);
    }

    void otherMainInstanceOrApplyRunBlocksStart_data()
    {
        QTest::addColumn<QString>("mutex");
        QTest::newRow("another main instance") << "KelmTool_MainApp_Running";
        QTest::newRow("apply run going on") << "KelmTool_Updater";
    }
    void otherMainInstanceOrApplyRunBlocksStart()
    {
        QFETCH(QString, mutex);
        installFakeUpdater();
        QProcess holder;
        holder.start(kelmtest::binPath("kelm_mutex_holder"), {mutex});
        // The holder is expected to print once it holds the named mutex, so spawning waits for
        // that output.
        QVERIFY(holder.waitForReadyRead(10000));
        NamedMutex* own = nullptr;
        kelmtest::MessageCapture cap;
        kelm::selfupdate::spawnUpdater(own, true);
        // Closing its input lets the holder give up the mutex and end.
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(10000));
        QVERIFY(cap.lines().isEmpty());
        // Gives a wrongly started updater time to write updater.args before its absence is
        // checked.
        QTest::qWait(200);
        QVERIFY(!QFile::exists(file("updater.args")));
    }

    void missingUpdaterStartsNothing()
    {
        kelmtest::MessageCapture cap;
        NamedMutex* own = nullptr;
        kelm::selfupdate::spawnUpdater(own, false);
        // With no updater in the folder, neither call may start anything or log anything.
        kelm::selfupdate::spawnPrefetch();
        QVERIFY(cap.lines().isEmpty());
    }

    void prefetchArguments()
    {
        installFakeUpdater();
        kelmtest::MessageCapture cap;
        kelm::selfupdate::spawnPrefetch();
        // --prefetch-only comes before the wait-pid pair.
        const QStringList want{"--prefetch-only", "--wait-pid",
                               QString::number(QCoreApplication::applicationPid())};
        QTRY_COMPARE(recordedArgs(), want);
        // The log line names only --prefetch-only, not the wait-pid pair.
        QCOMPARE(cap.count("[SelfUpdate] spawn updater.exe --prefetch-only -> true"), 1);
    }
};

QTEST_GUILESS_MAIN(TestSelfUpdate)
#include "test_selfupdate.moc"
