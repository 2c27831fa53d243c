#include "platform/namedmutex.h"
#include "../support/testutil.h"

#include <QProcess>
#include <QtTest>

#include <fcntl.h>

using kelm::platform::NamedMutex;

class TestNamedMutex : public QObject
{
    Q_OBJECT

    // Starts a holder process and waits until it holds the mutex.
    QProcess* startHolder(const QString& name, bool own = false)
    {
        auto* p = new QProcess(this);
        QStringList args{name};
        if (own)
            args << QStringLiteral("own");
        p->start(kelmtest::binPath("kelm_mutex_holder"), args);
        if (!p->waitForStarted(10000) || !p->waitForReadyRead(10000))
            return nullptr;
        return p;
    }

private slots:
    void createOpenExistsInProcess()
    {
        const QString name = QStringLiteral("Local\\KelmToolTest-a");
        QVERIFY(!NamedMutex::exists(name));
        QVERIFY(!NamedMutex::open(name));
        NamedMutex::CreateResult r;
        auto first = NamedMutex::create(name, false, &r);
        QVERIFY(first);
        QCOMPARE(r, NamedMutex::CreateResult::Created);
        QVERIFY(NamedMutex::exists(name));
        auto second = NamedMutex::create(name, false, &r);
        QCOMPARE(r, NamedMutex::CreateResult::AlreadyExisted);
        auto opened = NamedMutex::open(name);
        QVERIFY(opened);
        first.reset();
        second.reset();
        QVERIFY(NamedMutex::exists(name)); // the opened handle keeps it alive
        opened.reset();
        QVERIFY(!NamedMutex::exists(name));
    }

    void otherProcessSeesItUntilKilled()
    {
        const QString name = QStringLiteral("KelmTool_MainApp_Running");
        QProcess* holder = startHolder(name);
        QVERIFY(holder);
        QCOMPARE(holder->readLine().trimmed(), QByteArray("created"));
        QVERIFY(NamedMutex::exists(name));
        NamedMutex::CreateResult r;
        auto mine = NamedMutex::create(name, false, &r);
        QCOMPARE(r, NamedMutex::CreateResult::AlreadyExisted);
        mine.reset();

        holder->kill();
        QVERIFY(holder->waitForFinished(10000));
        QVERIFY(!NamedMutex::exists(name));
    }

    void ownershipIsExclusiveAndReleasedOnDeath()
    {
        const QString name = QStringLiteral("KelmTool_Updater");
        QProcess* holder = startHolder(name, true);
        QVERIFY(holder);
        auto mine = NamedMutex::open(name);
        QVERIFY(mine);
        QVERIFY(!mine->lock(50));
        holder->kill();
        QVERIFY(holder->waitForFinished(10000));
        QVERIFY(mine->lock(2000));
        QVERIFY(mine->isOwned());
    }

    void lockFilesAreCloseOnExec()
    {
        auto m = NamedMutex::create(QStringLiteral("KelmTool_Cloexec"));
        QVERIFY(m);
        QVERIFY(m->lock(0));
        // Every descriptor under /proc/self/fd that points at our lock folder
        // must carry FD_CLOEXEC.
        const QString dir = NamedMutex::lockDirectory();
        int checked = 0;
        const auto fds = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System);
        for (const QString& fd : fds) {
            const QString target = QFile::symLinkTarget(QStringLiteral("/proc/self/fd/") + fd);
            if (!target.startsWith(dir))
                continue;
            const int flags = ::fcntl(fd.toInt(), F_GETFD);
            QVERIFY2(flags & FD_CLOEXEC, qPrintable(target));
            ++checked;
        }
        QCOMPARE(checked, 2);
    }

    void namesWithSeparatorsStayInTheLockFolder()
    {
        auto m = NamedMutex::create(QStringLiteral("../../evil/Local\\x"));
        QVERIFY(m);
        const auto entries = QDir(NamedMutex::lockDirectory()).entryList(QDir::Files | QDir::Hidden);
        QVERIFY(std::any_of(entries.begin(), entries.end(), [](const QString& e) { return e.contains(QLatin1String("evil")); }));
        QVERIFY(!QFileInfo::exists(NamedMutex::lockDirectory() + QStringLiteral("/../../evil")));
    }
};

QTEST_GUILESS_MAIN(TestNamedMutex)
#include "test_namedmutex.moc"
