/*
 * Runs real processes, either the probe program or the application itself, under a test deployment
 * file and checks what they leave in the logs folder: a clean exit deletes its file, a crash
 * leaves one that the next start moves into the pending folder as a leftover, a live session is
 * left alone, only five clean logs of dead sessions stay, and names from an older layout are
 * deleted. Each probe prints JSON objects on standard output, and `probe` parses the first and the
 * last into a Run. `init` empties the logs folder before every test, so each test sees only what
 * its own processes leave behind.
 */
#include "../support/kelmcryptotest.h"
#include "../support/testutil.h"
#include "core/logfile.h"

#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <csignal>

// Logging in real processes (tests/core/logprobe.cpp and KelmTool itself);
// the files they leave are decrypted by tests/support/kelmcrypto.py.
class TestLogProcess : public QObject
{
    Q_OBJECT
    QTemporaryDir m_dir;
    kelmtest::KeyPair m_keys;
    QString m_deployment;
    const QString m_probe = kelmtest::binPath("kelm_logprobe");

    QProcessEnvironment env(const QString& deployment = QString()) const
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("KELM_DEPLOYMENT_FILE", deployment.isEmpty() ? m_deployment : deployment);
        // An inherited value would make the probe join that session instead of starting its own
        // (see `cloneWorkerKeepsLinesInMemory`), so it is removed.
        e.remove("KX_LOG_SESSION");
        return e;
    }
    struct Run
    {
        kelmtest::ProcessResult r;
        QJsonObject first;
        QJsonObject last;
    };
    Run probe(const QStringList& args, const QProcessEnvironment& e)
    {
        Run run;
        run.r = kelmtest::runProcess(m_probe, args, 60000, e);
        // With a single output line, `first` and `last` are the same object.
        const QList<QByteArray> lines = run.r.out.trimmed().split('\n');
        run.first = kelmtest::parseObject(lines.first());
        run.last = kelmtest::parseObject(lines.last());
        return run;
    }
    Run probe(const QStringList& args) { return probe(args, env()); }

    QJsonObject decrypt(const QString& path) { return kelmtest::decryptLog(m_keys, path); }
    static QStringList texts(const QJsonObject& log) { return kelmtest::logTexts(log); }
    static QStringList logFiles()
    {
        return QDir(kelm::logfile::logsDir()).entryList({"app-*"}, QDir::Files | QDir::Hidden);
    }
    // A log of a dead session: header only, no end marker.
    static QString fakeLog(const QString& session, const QByteArray& content = "#KXLOG1 x\nline\n")
    {
        QDir().mkpath(kelm::logfile::logsDir());
        const QString path = kelm::logfile::logsDir() + "/app-" + session + ".log";
        kelmtest::writeAll(path, content);
        return path;
    }
    // A brace-less UUID is 36 characters, the same length as the session ids the processes create.
    static QString newSession() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_keys = kelmtest::generateKeyPair(m_dir.path());
        QVERIFY(m_keys.isValid());
        m_deployment = m_dir.filePath("deployment.json");
        QVERIFY(
            kelmtest::useDeployment(kelmtest::testDeployment(QByteArray(), m_keys.publicPem), m_deployment));
    }
    void init() { QDir(kelm::logfile::logsDir()).removeRecursively(); }

    void cleanExitLeavesNoLog()
    {
        const QString copy = m_dir.filePath("clean");
        // The "--say" text carries a secret that must appear redacted in the copied file.
        const Run run = probe({"--lines", "3", "--say=GET /x?token=abcdef&k=1", "--copy-to", copy});
        QCOMPARE(run.r.exitCode, 0);
        QVERIFY(run.first.value("installed").toBool());
        const QString session = run.first.value("session").toString();
        QCOMPARE(session.size(), 36);
        QCOMPARE(run.first.value("env").toString(), session); // handed to children
        // A clean exit deletes the log file, and the next check shows that nothing went to the
        // pending folder either.
        QVERIFY(logFiles().isEmpty());
        QVERIFY(kelm::logfile::collectLeftovers().isEmpty());

        // The log is read from the copy that was asked for with "--copy-to", because the original
        // was deleted at exit.
        const QJsonObject log = decrypt(copy + "/app-" + session + ".log");
        QCOMPARE(log.value("headers").toInt(), 1);
        QVERIFY(log.value("bad").toArray().isEmpty());
        const QStringList t = texts(log);
        QVERIFY(t.value(0).startsWith("[log] === phien moi: session " + session + ", pid "));
        QCOMPARE(t.value(1), "[log] ghi vao " + run.first.value("path").toString());
        QCOMPARE(t.mid(2), (QStringList{"[probe] t0 line 0", "[probe] t0 line 1", "[probe] t0 line 2",
                                        "GET /x?token=[redacted:6]&k=1"}));
        for (const QJsonValue& v : log.value("lines").toArray()) {
            const QJsonObject l = v.toObject();
            QCOMPARE(l.value("session").toString(), session.left(8));
            QCOMPARE(l.value("user").toString(), QStringLiteral("-"));
            QVERIFY(l.value("pid").toInt() > 0);
        }
        // The secret never reached the disk, the previous handler or the ring.
        QVERIFY(!run.r.err.contains("abcdef"));
        QVERIFY(!run.first.value("recent").toString().contains("abcdef"));
        // After the stop sequence a message reaches only the previous handler.
        QVERIFY(run.r.err.contains("[probe] sau khi dung"));
        QVERIFY(!run.last.value("recentAfterStop").toString().contains("sau khi dung"));
    }

    // Lines of several threads all arrive, in order per thread, across a rotation.
    void linesFromThreadsArriveInOrder()
    {
        const QString copy = m_dir.filePath("threads");
        // 4 threads times 300 lines makes 1200 probe lines; with the banner and the path line that
        // gives 1202, and 1000 lines reach the first file before it rotates.
        const Run run = probe({"--threads", "4", "--lines", "300", "--copy-to", copy});
        QCOMPARE(run.r.exitCode, 0);
        const QString base = copy + "/app-" + run.first.value("session").toString();
        const QJsonObject older = decrypt(base + ".1.log");
        const QJsonObject newer = decrypt(base + ".log");
        QCOMPARE(older.value("headers").toInt(), 1);
        QCOMPARE(newer.value("headers").toInt(), 1);
        QCOMPARE(older.value("lines").toArray().size(), 1000); // rotated at the 1000th line
        const QStringList all = texts(older) + texts(newer);
        QCOMPARE(all.size(), 2 + 1200);
        int next[4] = {0, 0, 0, 0};
        // Lines that do not match are skipped, and `next[t]` must step by one through each
        // thread's numbers in order.
        static const QRegularExpression re("^\\[probe\\] t(\\d) line (\\d+)$");
        for (const QString& line : all) {
            const auto m = re.match(line);
            if (!m.hasMatch())
                continue;
            const int t = m.captured(1).toInt();
            QCOMPARE(m.captured(2).toInt(), next[t]);
            ++next[t];
        }
        for (int n : next)
            QCOMPARE(n, 300);
    }

    void crashedLogBecomesALeftover()
    {
        const Run crashed = probe({"--lines", "2", "--exit", "abort"});
        QVERIFY(crashed.r.exitCode != 0);
        const QString session = crashed.first.value("session").toString();
        const QString path = crashed.first.value("path").toString();
        QVERIFY(QFile::exists(path));
        QVERIFY(!kelm::logfile::hasCleanEnd(path));
        // A rotated part for the same dead session, which the next start must remove as well.
        kelmtest::writeAll(kelm::logfile::logsDir() + "/app-" + session + ".1.log", "#KXLOG1 x\n");

        // A probe start with no arguments is enough to run the leftover collection.
        const Run next = probe({});
        QCOMPARE(next.r.exitCode, 0);
        QVERIFY(logFiles().isEmpty()); // neither the file nor its .1.log part
        const QStringList leftovers = kelm::logfile::collectLeftovers();
        QCOMPARE(leftovers.size(), 1);
        const QString name = QFileInfo(leftovers.first()).fileName();
        // The name carries the first 8 characters of the dead session, then a 13-digit number.
        QVERIFY2(
            QRegularExpression("^leftover-" + session.left(8) + "-\\d{13}\\.log$").match(name).hasMatch(),
            qPrintable(name));
        // `mid(2)` skips the banner and the path line of the crashed run.
        QCOMPARE(texts(decrypt(leftovers.first())).mid(2),
                 (QStringList{"[probe] t0 line 0", "[probe] t0 line 1"}));
    }

    void fatalMessageIsInTheFile()
    {
        const Run run = probe({"--lines", "1", "--exit", "fatal"});
        QVERIFY(run.r.exitCode != 0);
        const QJsonObject log = decrypt(run.first.value("path").toString());
        const QJsonObject last = log.value("lines").toArray().last().toObject();
        QCOMPARE(last.value("text").toString(), QStringLiteral("[probe] ket thuc fatal"));
        // A fatal message is the last line written, at level F.
        QCOMPARE(last.value("level").toString(), QStringLiteral("F"));
    }

    void liveSessionIsLeftAlone()
    {
        QProcess holder;
        holder.setProcessEnvironment(env());
        // With "hold" the probe prints its info and then waits on standard input, keeping its
        // session alive while a second probe starts.
        holder.start(m_probe, {"--lines", "1", "--exit", "hold"});
        QVERIFY(holder.waitForReadyRead(30000));
        const QJsonObject info = kelmtest::parseObject(holder.readLine());
        const QString path = info.value("path").toString();
        QVERIFY(QFile::exists(path));

        QCOMPARE(probe({}).r.exitCode, 0);
        QVERIFY(QFile::exists(path));
        QVERIFY(kelm::logfile::collectLeftovers().isEmpty());

        // After "go" the holder ends cleanly, so its file is deleted like any clean exit.
        holder.write("go\n");
        QVERIFY(holder.waitForFinished(30000));
        QCOMPARE(holder.exitCode(), 0);
        QVERIFY(!QFile::exists(path));
    }

    void cloneWorkerKeepsLinesInMemory()
    {
        QProcessEnvironment e = env();
        e.insert("KX_LOG_SESSION", "abc/def:ghi");
        const Run run = probe({"--clone", "--lines", "2"}, e);
        QCOMPARE(run.r.exitCode, 0);
        QVERIFY(!run.first.value("installed").toBool());
        // Characters such as '/' and ':' are removed from the inherited session id.
        QCOMPARE(run.first.value("session").toString(), QStringLiteral("abcdefghi"));
        // A clone keeps its lines in memory only: the prefix uses the first 8 characters of the
        // cleaned id, and no file is created.
        QVERIFY(run.first.value("recent").toString().contains("[I] [abcdefgh:"));
        QVERIFY(run.first.value("recent").toString().contains("[probe] t0 line 1"));
        QVERIFY(logFiles().isEmpty());
    }

    void onlyFiveCleanLogsOfDeadSessionsStay()
    {
        QStringList paths;
        const QDateTime now = QDateTime::currentDateTime();
        for (int i = 0; i < 7; ++i) {
            const QString p = fakeLog(newSession(), "#KXLOG1 x\nline\n#KXEND\n");
            QFile f(p);
            QVERIFY(f.open(QIODevice::ReadWrite));
            // Modification times are 100 s apart and i = 0 is the newest, so the rule that keeps
            // five must keep indices 0 to 4.
            QVERIFY(f.setFileTime(now.addSecs(-100 * (i + 1)), QFileDevice::FileModificationTime));
            paths << p; // newest first
        }
        const QString oldRotated = paths.last().chopped(4) + ".1.log";
        kelmtest::writeAll(oldRotated, "#KXLOG1 x\n");
        QCOMPARE(probe({}).r.exitCode, 0);
        for (int i = 0; i < 7; ++i)
            QCOMPARE(QFile::exists(paths.at(i)), i < 5);
        // The rotated part of a deleted log goes with it.
        QVERIFY(!QFile::exists(oldRotated));
        QVERIFY(kelm::logfile::collectLeftovers().isEmpty());
    }

    void pendingKeepsTheLastFiveByName()
    {
        const QString pending = kelm::logfile::pendingDir();
        QVERIFY(QDir().mkpath(pending));
        for (int i = 1; i <= 5; ++i)
            kelmtest::writeAll(pending + QStringLiteral("/leftover-zzzzzzzz-%1.log").arg(i), "x");
        // The newest crash sorts first by its session prefix and is the one dropped.
        fakeLog("00000000-0000-4000-8000-000000000000");
        // The cap on pending files works by name, not by time, so the leftover just made from the
        // crash is the one removed.
        QCOMPARE(probe({}).r.exitCode, 0);
        QStringList names;
        for (const QString& p : kelm::logfile::collectLeftovers())
            names << QFileInfo(p).fileName();
        QCOMPARE(names,
                 (QStringList{"leftover-zzzzzzzz-1.log", "leftover-zzzzzzzz-2.log", "leftover-zzzzzzzz-3.log",
                              "leftover-zzzzzzzz-4.log", "leftover-zzzzzzzz-5.log"}));
    }

    void olderLayoutIsDeleted()
    {
        const QString dir = kelm::logfile::logsDir();
        QVERIFY(QDir().mkpath(dir));
        const QStringList old{"app.log",       "app.2.log",    "clone.log",       "app-c3.log",
                              "app-c12.1.log", "clone-c7.log", "clone-c12.1.log", ".client7.lock"};
        const QStringList keep{"notes.txt", "app-c123.log.txt", ".client.lock"};
        for (const QString& n : old + keep)
            kelmtest::writeAll(dir + "/" + n, "x");
        QCOMPARE(probe({}).r.exitCode, 0);
        for (const QString& n : old)
            QVERIFY2(!QFile::exists(dir + "/" + n), qPrintable(n));
        for (const QString& n : keep)
            QVERIFY2(QFile::exists(dir + "/" + n), qPrintable(n));
    }

    void withoutACipherNoLineIsWritten()
    {
        // This key cannot be used, so no cipher can be built and logging is not installed.
        QJsonObject d = kelmtest::testDeployment(
            QByteArray(), "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
        const QString bad = m_dir.filePath("bad.json");
        QVERIFY(kelmtest::writeAll(bad, QJsonDocument(d).toJson()));
        const Run run = probe({"--lines", "3"}, env(bad));
        QVERIFY(!run.first.value("installed").toBool());
        QVERIFY(run.first.value("path").toString().isEmpty());
        const QStringList files = logFiles();
        // At most an empty file may exist, and no line is ever written to it.
        QVERIFY(files.size() <= 1);
        for (const QString& f : files)
            QCOMPARE(QFileInfo(kelm::logfile::logsDir() + "/" + f).size(), 0);
        // A failed cipher stays failed, even once a good key is known.
        const Run cipher = probe({"--cipher", m_dir.filePath("public.pem")}, env(bad));
        QCOMPARE(cipher.first.value("header").toString(), QString());
        QCOMPARE(cipher.first.value("seal").toString(), QString());
        QCOMPARE(cipher.first.value("wrapped").toString(), QString());
        QCOMPARE(cipher.first.value("headerAfter").toString(), QString());
        const Run good = probe({"--cipher", m_dir.filePath("public.pem")});
        // With the good deployment the header is one line starting with the format marker.
        QVERIFY(good.first.value("header").toString().startsWith("#KXLOG1 "));
        QVERIFY(good.first.value("header").toString().endsWith("\n"));
        QVERIFY(!good.first.value("seal").toString().isEmpty());
    }

    // On this platform a logout or `kill` is the end-of-session request: the
    // program stops through its normal steps and leaves no crashed log.
    void endOfSessionStopsCleanly_data()
    {
        QTest::addColumn<int>("sig");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGHUP") << int(SIGHUP);
        QTest::newRow("SIGINT") << int(SIGINT);
    }
    void endOfSessionStopsCleanly()
    {
        QFETCH(int, sig);
        QProcess p;
        p.setProcessEnvironment(env());
        p.start(kelmtest::binPath("KelmTool"), QStringList());
        QVERIFY(p.waitForStarted(30000));
        // Waiting for the log file ensures the signal arrives after logging is installed.
        QTRY_VERIFY_WITH_TIMEOUT(!logFiles().isEmpty(), 60000);
        QVERIFY(::kill(pid_t(p.processId()), sig) == 0);
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        QVERIFY(logFiles().isEmpty());
        // A fresh start would move any crashed log into the pending folder; none appears there.
        QCOMPARE(probe({}).r.exitCode, 0);
        QVERIFY(kelm::logfile::collectLeftovers().isEmpty());
    }

    // The accessibility probe path ends its log cleanly: the next start finds no leftover.
    void accProbeClosesItsLog()
    {
        // The same check as above, for a run that ends through the accessibility probe path
        // instead of a signal.
        const auto first = kelmtest::runProcess(kelmtest::binPath("KelmTool"), {"--acc-probe"}, 60000, env());
        QCOMPARE(first.exitCode, 0);
        QVERIFY(logFiles().isEmpty());
        QCOMPARE(probe({}).r.exitCode, 0);
        QVERIFY(kelm::logfile::collectLeftovers().isEmpty());
    }
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("KelmVollo"));
    TestLogProcess t;
    return QTest::qExec(&t, argc, argv);
}
#include "test_logprocess.moc"
