/*
 * Checks that a crash of KelmTool reaches the local backend on the next start. The test starts
 * KelmTool, waits for its crash line on stderr, kills it with SIGSEGV and expects exactly one dump
 * named after that pid. It then starts a second instance and polls the backend's recorded
 * `/logs/report` requests for one whose reason is "crash". It waits until no `.dmp` files remain
 * in the crash folder, then compares the report's name, dump length and text header with the
 * crashed process.
 */
#include "../support/kelmcryptotest.h"
#include "../support/localbackend.h"
#include "../support/testutil.h"
#include "core/deployment.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

// A KelmTool that crashes leaves its report; the next start sends it to the
// local backend, which opens it with its own code.
class TestCrashUpload : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Its private key file goes to the backend and its public PEM into the deployment.
    kelmtest::KeyPair m_logKey;
    kelmtest::LocalBackend m_backend;
    QString m_deployment;

    // Every KelmTool started here gets the system environment plus the deployment path, so it
    // talks to the local backend.
    QProcessEnvironment env() const
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("KELM_DEPLOYMENT_FILE"), m_deployment);
        return e;
    }
    // Read from the test's own environment, which env() passes on unchanged, so the test and the
    // program look at the same folder.
    static QString crashDir()
    {
        return qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/KelmVollo/crash");
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_logKey = kelmtest::generateKeyPair(m_dir.path());
        QVERIFY(m_logKey.isValid());
        // The backend and the deployment get the same key bytes.
        const QByteArray signingKey = "crash-upload-signing-key-0123456";
        kelmtest::LocalBackend::Options o;
        o.logSigningKey = signingKey;
        o.logPrivateKeyFile = m_logKey.privatePath;
        QVERIFY(m_backend.start(o));
        QJsonObject d = kelmtest::testDeployment(QByteArray(), m_logKey.publicPem);
        d.insert(kelm::DeploymentSettings::LogReportSigningKey, QString::fromLatin1(signingKey));
        d.insert(kelm::DeploymentSettings::BackendBaseUrl, m_backend.httpBaseUrl());
        d.insert(kelm::DeploymentSettings::DohResolverUrl, m_backend.dohUrl());
        m_deployment = m_dir.filePath(QStringLiteral("deployment.json"));
        QVERIFY(kelmtest::useDeployment(d, m_deployment));
    }

    void crashReportReachesTheBackendAtTheNextStart()
    {
        QProcess first;
        first.setProcessEnvironment(env());
        first.start(kelmtest::binPath("KelmTool"), QStringList());
        QVERIFY(first.waitForStarted(30000));
        QByteArray err;
        // readAllStandardError drains the pipe, so output is appended to err; the line may arrive
        // over several reads.
        QTRY_VERIFY_WITH_TIMEOUT((err += first.readAllStandardError()).contains("[crash] dump se ghi vao"),
                                 60000);
        const qint64 crashedPid = first.processId();
        ::kill(pid_t(crashedPid), SIGSEGV);
        QVERIFY(first.waitForFinished(30000));
        QCOMPARE(first.exitStatus(), QProcess::CrashExit);

        // For pid 4321 this matches, for example, app-20240101-120000-4321.dmp: eight digits, six
        // digits, then the pid.
        const QString name = QStringLiteral("app-\\d{8}-\\d{6}-%1\\.dmp").arg(crashedPid);
        const QStringList dumps = QDir(crashDir()).entryList({QStringLiteral("app-*.dmp")}, QDir::Files);
        QCOMPARE(dumps.size(), 1);
        QVERIFY(QRegularExpression(QStringLiteral("^") + name + QStringLiteral("$"))
                    .match(dumps.first())
                    .hasMatch());
        // Measured before the second start, because a sent dump leaves this folder.
        const qint64 dumpSize = QFileInfo(crashDir() + QLatin1Char('/') + dumps.first()).size();

        QProcess next;
        next.setProcessEnvironment(env());
        // The test never reads this stderr, so it is forwarded rather than left to fill a pipe.
        next.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        next.start(kelmtest::binPath("KelmTool"), QStringList());
        QVERIFY(next.waitForStarted(30000));
        const qint64 nextPid = next.processId();
        QJsonObject report;
        // Keeps the last report whose reason is "crash" and skips reports sent for other reasons.
        auto findCrashReport = [&] {
            for (const QJsonObject& r : m_backend.httpRequests(QStringLiteral("/logs/report"))) {
                const QJsonObject body = r.value(QStringLiteral("report")).toObject();
                if (body.value(QStringLiteral("reason")).toString() == QLatin1String("crash"))
                    report = body;
            }
            return !report.isEmpty();
        };
        // The first pass over the crash folder runs 30 s after the start.
        QTRY_VERIFY_WITH_TIMEOUT(findCrashReport(), 120000);
        // Sent artefacts are archived, not sent again; the program does that
        // once the backend's answer is in, a moment after the backend logs it.
        QTRY_VERIFY_WITH_TIMEOUT(QDir(crashDir()).entryList({QStringLiteral("*.dmp")}, QDir::Files).isEmpty(),
                                 60000);
        next.terminate();
        QVERIFY(next.waitForFinished(30000));

        // The sent name prefixes the dump's name with the second process's pid, as in
        // sending-5000-app-…-4321.dmp.
        QVERIFY2(QRegularExpression(QStringLiteral("^sending-%1-").arg(nextPid) + name + QStringLiteral("$"))
                     .match(report.value(QStringLiteral("crashName")).toString())
                     .hasMatch(),
                 qPrintable(report.value(QStringLiteral("crashName")).toString()));
        // JSON numbers come back as doubles, so the value is cast before it is compared with the
        // file size.
        QCOMPARE(qint64(report.value(QStringLiteral("dumpLen")).toDouble()), dumpSize);
        const QString text = report.value(QStringLiteral("logText")).toString();
        // The header lines end in CRLF and carry the pid of the crashed process, not of the
        // sender.
        QVERIFY2(text.startsWith(
                     QStringLiteral("KelmTool crash report\r\nversion: 153\r\nenv: prod\r\nrole: app\r\n"
                                    "pid: %1\r\n")
                         .arg(crashedPid)),
                 qPrintable(text));
        QVERIFY(text.contains(
            QStringLiteral("\r\nreason: unhandled-exception\r\nexceptionCode: 0xC0000005\r\n")));
    }
};

QTEST_GUILESS_MAIN(TestCrashUpload)
#include "test_crashupload.moc"
