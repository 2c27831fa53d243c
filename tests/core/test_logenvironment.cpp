// The log writer thread reads TZ for every line it writes, while Qt may write
// the environment on another thread (its GLX code does, for each new window).
// glibc may free the old environment array as it writes, so the writer must
// read through Qt's lock (qgetenv), which Qt's writes hold too.
//
// This executable, run again with --child under the envwatch shim, logs
// without pause while a second thread writes the environment through
// qputenv/qunsetenv. The shim holds each write until another thread reads
// the environment (for at most a bound): a read it sees then was made
// without Qt's lock.
#include "../support/kelmcryptotest.h"
#include "../support/testutil.h"
#include "core/logfile.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {

constexpr int kWrites = 10;

void silent(QtMsgType, const QMessageLogContext&, const QString&) {}

int runChild(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Qt's own output would bury the shim's lines.
    qInstallMessageHandler(silent);
    if (!kelm::logfile::install(false))
        return 2;
    std::atomic<bool> written{false};
    std::unique_ptr<QThread> writer(QThread::create([&written] {
        for (int i = 0; i < kWrites; ++i) {
            qputenv("KELM_PROBE", QByteArray::number(i));
            qunsetenv("KELM_PROBE");
        }
        written = true;
    }));
    writer->setObjectName(QStringLiteral("envwriter"));
    writer->start();
    for (int i = 0; !written; ++i)
        qInfo("[probe] line %d", i);
    writer->wait();
    kelm::logfile::stopWriter(30000);
    kelm::logfile::shutdown();
    kelm::logfile::restoreMessageHandler();
    return 0;
}

} // namespace

class TestLogEnvironment : public QObject
{
    Q_OBJECT

private slots:
    void writerReadsTheEnvironmentUnderQtsLock()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const kelmtest::KeyPair logKey = kelmtest::generateKeyPair(dir.path());
        QVERIFY(logKey.isValid());
        const QString deployment = dir.filePath(QStringLiteral("deployment.json"));
        QVERIFY(
            kelmtest::useDeployment(kelmtest::testDeployment(QByteArray(), logKey.publicPem), deployment));

        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KELM_DEPLOYMENT_FILE"), deployment);
        env.insert(QStringLiteral("LD_PRELOAD"), kelmtest::binPath("libkelm_envwatch.so"));
        if (env.contains(QStringLiteral("ASAN_OPTIONS")))
            env.insert(QStringLiteral("ASAN_OPTIONS"), env.value(QStringLiteral("ASAN_OPTIONS")) +
                                                           QStringLiteral(":verify_asan_link_order=0"));
        // The writer reads at least once per line, and lines never stop
        // coming while the writes run: a few milliseconds would do.
        env.insert(QStringLiteral("KELM_ENVWATCH_HOLD_MS"), QStringLiteral("50"));
        const auto r = kelmtest::runProcess(QCoreApplication::applicationFilePath(), {"--child"}, 60000, env);
        QVERIFY(r.finished);
        QCOMPARE(r.exitCode, 0);

        QStringList reads;
        int writes = 0;
        for (const QByteArray& line : r.err.split('\n')) {
            if (line.startsWith("envwatch: setenv(KELM_PROBE)"))
                ++writes;
            else if (line.startsWith("envwatch: ") && line.contains(") by "))
                reads << QString::fromUtf8(line);
        }
        // The shim was in place and saw every write.
        QCOMPARE(writes, kWrites);
        QVERIFY2(reads.isEmpty(), qPrintable(reads.join(QLatin1Char('\n'))));
    }
};

int main(int argc, char** argv)
{
    if (argc > 1 && qstrcmp(argv[1], "--child") == 0)
        return runChild(argc, argv);
    QCoreApplication app(argc, argv);
    TestLogEnvironment test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_logenvironment.moc"
