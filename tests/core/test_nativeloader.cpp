/*
 * Tests the loader for the native library that sits beside the test program. The load state moves
 * from -1 to 1 once, exported symbols can be looked up, the crash folder and its reports are
 * readable only by the owner, and game performance mode can be entered and left. A second test
 * copies this binary into an empty temporary folder and reruns it with KELM_TEST_CHILD=missing.
 * main routes that run to childWithoutLibrary, which checks that a failed load is retried without
 * success and warns only once.
 */
#include "../support/testutil.h"
#include "core/kxnative.h"
#include "core/nativeloader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// Run as a child from a folder without the library: asks three times.
static int childWithoutLibrary()
{
    int loaded = 0;
    for (int i = 0; i < 3; ++i)
        loaded += kelm::ensureNativeLoaded() ? 1 : 0;
    // The child exits with 0 only if none of the three calls loaded the library and the state
    // ended at 0 (tried and failed), not -1 (never tried).
    return loaded == 0 && kelm::nativeLoadState == 0 ? 0 : 1;
}

class TestNativeLoader : public QObject
{
    Q_OBJECT
private slots:
    void loadsOnceBesideTheProgram()
    {
        kelmtest::MessageCapture cap;
        // The state is -1 only before any load attempt, so this must be the first attempt in the
        // process.
        QCOMPARE(kelm::nativeLoadState, -1);
        QVERIFY(kelm::ensureNativeLoaded());
        QCOMPARE(kelm::nativeLoadState, 1);
        QVERIFY(kelm::ensureNativeLoaded());
        // A successful load, first or repeated, prints no [kxnative] message.
        QCOMPARE(cap.count(QStringLiteral("[kxnative]")), 0);
        // The library exports its entry points, never its copy of the shared class-name source.
        QVERIFY(kelm::nativeSymbol("_ZN4kelm11crashreport12writeOomDumpERK7QStringS3_"));
        QVERIFY(!kelm::nativeSymbol("_ZN4kelm9gamefocus15windowClassNameEy"));

        // Crash reports hold log lines: readable by the owner only.
        kelmtest::UsualUmask umask;
        const QString crashDir = kelm::crashreport::directory();
        QVERIFY(crashDir.endsWith(QStringLiteral("/crash")));
        // The folder is removed first so that install has to create it, and its mode is checked on
        // that fresh folder.
        QVERIFY(QDir(crashDir).removeRecursively());
        QVERIFY(kelm::crashreport::install(kelm::crashreport::Role::App));
        QCOMPARE(kelmtest::modeOf(crashDir), 0700);
        // The folder is removed again so that writeOomDump has to recreate it on its own, and it
        // must come back as 0700.
        QVERIFY(QDir(crashDir).removeRecursively());
        kelm::crashreport::writeOomDump(QStringLiteral("r1"), QStringLiteral("report"));
        const QStringList reports = QDir(crashDir).entryList({QStringLiteral("oom-*.txt")}, QDir::Files);
        QCOMPARE(reports.size(), 1);
        QCOMPARE(kelmtest::modeOf(crashDir), 0700);
        QCOMPARE(kelmtest::modeOf(crashDir + QLatin1Char('/') + reports.first()), 0600);
        kelm::GamePerformanceMode mode;
        QVERIFY(!mode.isActive());
        // Entering twice and then leaving once makes the mode inactive, so enter does not count
        // nested calls.
        mode.enter();
        mode.enter();
        QVERIFY(mode.isActive());
        mode.leave();
        QVERIFY(!mode.isActive());
    }

    void missingLibraryWarnsOnce()
    {
        QTemporaryDir dir;
        const QString copy = dir.path() + QStringLiteral("/loader-child");
        // The copy runs from a folder that has no libkxnative.so.
        QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), copy));
        // Owner execute permission is added so the copy can be started.
        QFile::setPermissions(copy, QFile::permissions(copy) | QFileDevice::ExeOwner);
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KELM_TEST_CHILD"), QStringLiteral("missing"));
        const auto r = kelmtest::runProcess(copy, {}, 30000, env);
        QVERIFY(r.finished);
        QCOMPARE(r.exitCode, 0);
        const QString err = QString::fromLocal8Bit(r.err);
        // The child tries to load three times but prints the warning only once.
        QCOMPARE(err.count(QStringLiteral("[kxnative] khong nap duoc")), 1);
        QVERIFY2(err.contains(dir.path() + QStringLiteral("/libkxnative.so err= 2 (MSVCP140 preload= false ) "
                                                          "— bo qua crash-report + va hover, app van chay")),
                 qPrintable(err));
    }

    void callsWithoutTheLibraryAreHarmless()
    {
        // Symbols of a library that is not loaded resolve to nothing.
        QVERIFY(!kelm::nativeSymbol("no_such_entry"));
        // These calls must return normally, whatever state the library is in.
        kelm::flashfix::setActive(true, 1);
        kelm::flashfix::resyncNow(1);
    }
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Child mode is chosen before any test object exists, so the child runs none of the tests.
    if (qgetenv("KELM_TEST_CHILD") == "missing")
        return childWithoutLibrary();
    TestNativeLoader t;
    return QTest::qExec(&t, argc, argv);
}
#include "test_nativeloader.moc"
