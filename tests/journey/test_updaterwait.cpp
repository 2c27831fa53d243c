// The development run's wait for the updater (scripts/wait-updater.py): the
// updater KelmTool leaves running applies an update the user accepted, on the
// run's screen and from its backend, so a Ctrl-C meanwhile must not end the
// wait that keeps them up. The updater is a copy of sleep in a program folder.
#include "../support/testutil.h"

#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

class TestUpdaterWait : public QObject
{
    Q_OBJECT

private slots:
    void ctrlCKeepsWaitingForTheUpdater()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        QFile manifest(folder.filePath(QStringLiteral("manifest.json")));
        QVERIFY(manifest.open(QIODevice::WriteOnly));
        manifest.write(R"({"fullVersion": "1.0.0"})");
        manifest.close();
        const QString updaterPath = folder.filePath(QStringLiteral("updater"));
        QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), updaterPath));
        QVERIFY(QFile::setPermissions(updaterPath, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        QProcess updater;
        updater.start(updaterPath, {QStringLiteral("3600")});
        QVERIFY(updater.waitForStarted());
        const QString pid = QString::number(updater.processId());

        QProcess wait;
        wait.start(QStringLiteral("/usr/bin/python3"),
                   {QStringLiteral(KELM_SOURCE_DIR "/scripts/wait-updater.py"), folder.path()});
        QVERIFY(wait.waitForStarted());
        QString out;
        QString err;
        connect(&wait, &QProcess::readyReadStandardOutput, this,
                [&] { out += QString::fromUtf8(wait.readAllStandardOutput()); });
        connect(&wait, &QProcess::readyReadStandardError, this,
                [&] { err += QString::fromUtf8(wait.readAllStandardError()); });
        const auto report = [&] { return (out + err).toLocal8Bit(); };
        // Each wait ends early once the waiter has ended.
        const auto ended = [&] { return wait.state() == QProcess::NotRunning; };
        const QString waiting = QStringLiteral("waiting for its updater (process %1)").arg(pid);
        QTRY_VERIFY2_WITH_TIMEOUT(out.contains(waiting) || ended(), report().constData(), 60000);
        QVERIFY2(out.contains(waiting), report().constData());

        // Each Ctrl-C, as an impatient user presses it twice.
        const QString kept = QStringLiteral("Ctrl-C: the run keeps waiting");
        for (int press = 1; press <= 2; ++press) {
            QCOMPARE(::kill(pid_t(wait.processId()), SIGINT), 0);
            QTRY_VERIFY2_WITH_TIMEOUT(out.count(kept) == press || ended(), report().constData(), 60000);
            QVERIFY2(out.count(kept) == press, report().constData());
        }
        QCOMPARE(wait.state(), QProcess::Running);
        QCOMPARE(updater.state(), QProcess::Running);

        updater.terminate();
        QVERIFY(updater.waitForFinished());
        QTRY_VERIFY2_WITH_TIMEOUT(ended(), report().constData(), 60000);
        QVERIFY2(wait.exitStatus() == QProcess::NormalExit && wait.exitCode() == 0, report().constData());
        QVERIFY2(out.endsWith(QStringLiteral("program folder %1: version 1.0.0\n").arg(folder.path())),
                 report().constData());
        QVERIFY2(err.isEmpty(), report().constData());
    }
};

QTEST_GUILESS_MAIN(TestUpdaterWait)
#include "test_updaterwait.moc"
