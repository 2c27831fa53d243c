#include "../support/testutil.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

// The program folder that the development run and the journey make
// (tests/support/make-program-folder.sh), copied to another place: it holds
// every library of ours the program loads and finds them there, never through
// the build's path, so it starts wherever it is put.
class TestProgramFolder : public QObject
{
    Q_OBJECT

    QTemporaryDir m_work;
    QString m_prog; // the copy

    static QProcessEnvironment plainEnv()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("LD_LIBRARY_PATH"));
        env.remove(QStringLiteral("LD_PRELOAD"));
        return env;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_work.isValid());
        const QString made = m_work.filePath(QStringLiteral("made"));
        const auto r =
            kelmtest::runProcess(QStringLiteral("/bin/bash"),
                                 {QStringLiteral(KELM_SUPPORT_DIR "/make-program-folder.sh"),
                                  QStringLiteral(KELM_BIN_DIR), QStringLiteral(KELM_MOVIE_PLUGIN), made},
                                 60000);
        QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
        m_prog = m_work.filePath(QStringLiteral("elsewhere/KelmTool"));
        QVERIFY(QDir().mkpath(m_work.filePath(QStringLiteral("elsewhere"))));
        const auto copy =
            kelmtest::runProcess(QStringLiteral("cp"), {QStringLiteral("-a"), made, m_prog}, 60000);
        QVERIFY2(copy.finished && copy.exitCode == 0, copy.err.constData());
        QVERIFY(QDir(made).removeRecursively());
    }

    void findsOurLibrariesInItsOwnFolder_data()
    {
        QTest::addColumn<QString>("file");
        for (const char* f : {"KelmTool", "updater", "libkelm_win32.so", "libkxnative.so", "libtarnax.so",
                              "flash/libnpmovie.so"})
            QTest::newRow(f) << QString::fromLatin1(f);
    }
    void findsOurLibrariesInItsOwnFolder()
    {
        QFETCH(QString, file);
        const QString path = m_prog + QLatin1Char('/') + file;
        QVERIFY2(QFile::exists(path), qPrintable(path));
        // Its run path names only places relative to its own folder.
        const auto dyn = kelmtest::runProcess(QStringLiteral("readelf"), {QStringLiteral("-d"), path});
        QVERIFY2(dyn.finished && dyn.exitCode == 0, dyn.err.constData());
        const QRegularExpression runPath(QStringLiteral("\\((?:RPATH|RUNPATH)\\).*\\[(.*)\\]"));
        for (auto m = runPath.globalMatch(QString::fromUtf8(dyn.out)); m.hasNext();) {
            for (const QString& dir : m.next().captured(1).split(QLatin1Char(':')))
                QVERIFY2(dir.startsWith(QLatin1String("$ORIGIN")), qPrintable(dir));
        }
        // Every library it needs is found, ours in the folder.
        const auto ldd = kelmtest::runProcess(QStringLiteral("ldd"), {path}, 30000, plainEnv());
        QVERIFY2(ldd.finished && ldd.exitCode == 0, ldd.err.constData());
        const QString libs = QString::fromUtf8(ldd.out);
        QVERIFY2(!libs.contains(QLatin1String("not found")), qPrintable(libs));
        QVERIFY2(!libs.contains(QLatin1String(KELM_BIN_DIR)), qPrintable(libs));
        for (const char* ours : {"libkelm_win32.so", "libkxnative.so", "libtarnax.so"}) {
            if (libs.contains(QLatin1String(ours)))
                QVERIFY2(libs.contains(QStringLiteral("%1 => %2/%1 ").arg(QLatin1String(ours), m_prog)),
                         qPrintable(libs));
        }
    }

    // "--acc-probe" answers from the copy as it does from the build, with
    // the native library loaded from the copy.
    void startsWhereverItIsPut()
    {
        const auto built = kelmtest::runProcess(kelmtest::binPath("KelmTool"),
                                                {QStringLiteral("--acc-probe")}, 60000, plainEnv());
        QVERIFY(built.finished);
        const auto copied = kelmtest::runProcess(m_prog + QStringLiteral("/KelmTool"),
                                                 {QStringLiteral("--acc-probe")}, 60000, plainEnv());
        QVERIFY(copied.finished);
        QVERIFY2(copied.exitCode == built.exitCode, copied.err.constData());
        QCOMPARE(copied.exitCode, 0);
        QCOMPARE(copied.out, built.out);
        QVERIFY2(copied.err.contains("[crash] dump se ghi vao"), copied.err.constData());
    }
};

QTEST_GUILESS_MAIN(TestProgramFolder)
#include "test_programfolder.moc"
