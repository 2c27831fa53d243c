/*
 * Tests NamedMutex within this process and against a holder program. The holder creates or opens a
 * name, prints "created" or "existed", and keeps it until its standard input closes or it is
 * killed. The tests cover what create reports, the exists and open lookups, and ownership passing
 * on when a holder dies. They also cover close-on-exec lock descriptors, lock files that go away
 * with the last handle, the checks on the fallback folder under TMPDIR, and names that contain
 * path separators.
 */
#include "../support/testutil.h"
#include "platform/namedmutex.h"

#include <QProcess>
#include <QtTest>

#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
        // The holder prints its first line only after create has returned, so once a line can be
        // read the name is held. Returns nullptr if the holder did not start or print in time.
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
        // Only the handle from open is left, and the name must stay until that handle goes too.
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
        // Nothing in this process has made the name, so the holder must report that it created it.
        QCOMPARE(holder->readLine().trimmed(), QByteArray("created"));
        QVERIFY(NamedMutex::exists(name));
        NamedMutex::CreateResult r;
        auto mine = NamedMutex::create(name, false, &r);
        QCOMPARE(r, NamedMutex::CreateResult::AlreadyExisted);
        // Once our handle is dropped, only the holder keeps the name, so only the kill below can
        // end it.
        mine.reset();

        holder->kill();
        QVERIFY(holder->waitForFinished(10000));
        // The killed holder cleaned nothing up, yet the name must be gone: the holder's death
        // alone ends it.
        QVERIFY(!NamedMutex::exists(name));
    }

    void ownershipIsExclusiveAndReleasedOnDeath()
    {
        const QString name = QStringLiteral("KelmTool_Updater");
        QProcess* holder = startHolder(name, true);
        QVERIFY(holder);
        auto mine = NamedMutex::open(name);
        QVERIFY(mine);
        // The holder was started with "own", so it holds the lock and a 50 ms try must fail.
        QVERIFY(!mine->lock(50));
        holder->kill();
        QVERIFY(holder->waitForFinished(10000));
        // Once the owner has died, the lock must come free within 2 s and belong to this handle.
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
        const auto fds = QDir(QStringLiteral("/proc/self/fd"))
                             .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System);
        for (const QString& fd : fds) {
            const QString target = QFile::symLinkTarget(QStringLiteral("/proc/self/fd/") + fd);
            // Only descriptors that point into the lock folder count; stdio and the library's own
            // descriptors are skipped.
            if (!target.startsWith(dir))
                continue;
            const int flags = ::fcntl(fd.toInt(), F_GETFD);
            QVERIFY2(flags & FD_CLOEXEC, qPrintable(target));
            ++checked;
        }
        // With one mutex locked, exactly two descriptors must point into the folder.
        QCOMPARE(checked, 2);
    }

    // The Windows rules the updater and the notices rely on.
    void existingNameIsNeverInitiallyOwned()
    {
        const QString name = QStringLiteral("KelmToolTest-owned");
        NamedMutex::CreateResult r;
        auto first = NamedMutex::create(name, true, &r);
        QCOMPARE(r, NamedMutex::CreateResult::Created);
        QVERIFY(first->isOwned());
        // The owner can lock again at once.
        QVERIFY(first->lock(0)); // the owner may lock again
        auto second = NamedMutex::create(name, true, &r);
        QCOMPARE(r, NamedMutex::CreateResult::AlreadyExisted);
        // Asking for ownership of a name that already exists gives a handle that does not own it.
        QVERIFY(!second->isOwned());
        QVERIFY(!second->lock(0));
        first->unlock();
        // Once the first handle unlocks, the second can take the lock without waiting.
        QVERIFY(second->lock(0));
    }

    // A name's files go with its last handle, and looking a name up leaves
    // nothing behind; the files of a holder that died go at the next look.
    void lockFilesGoWithTheLastHandle()
    {
        const QString name = QStringLiteral("KelmToolTest-files");
        const QDir dir(NamedMutex::lockDirectory());
        // Lists every file, hidden ones included, whose name begins with the mutex name.
        auto files = [&] { return dir.entryList({name + QLatin1Char('*')}, QDir::Files | QDir::Hidden); };
        QVERIFY(!NamedMutex::exists(name));
        QVERIFY(!NamedMutex::open(name));
        // Looking up a name that is not there must leave no files.
        QCOMPARE(files(), QStringList());
        auto first = NamedMutex::create(name, true);
        auto second = NamedMutex::open(name);
        QVERIFY(first && second);
        QVERIFY(!files().isEmpty());
        first.reset();
        // The open handle still refers to the name, so the files stay after the creating handle
        // goes.
        QVERIFY(!files().isEmpty());
        QVERIFY(NamedMutex::exists(name));
        second.reset();
        QCOMPARE(files(), QStringList());

        QProcess* holder = startHolder(name, true);
        QVERIFY(holder);
        holder->kill();
        QVERIFY(holder->waitForFinished(10000));
        // A killed holder could not remove its files, so they are still there until someone looks
        // the name up.
        QVERIFY(!files().isEmpty());
        QVERIFY(!NamedMutex::exists(name));
        // The exists call that found the holder dead must also have removed its files.
        QCOMPARE(files(), QStringList());
    }

    // Without a runtime folder the lock files live in the shared temporary
    // folder, where another user could have made our folder first.
    void fallbackFolderMustBeOurs_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<bool>("usable");
        QTest::newRow("made by us") << "" << true;
        QTest::newRow("open to others") << "mode 0777" << false;
        QTest::newRow("a link to a folder of ours") << "link" << false;
        QTest::newRow("another user's") << "owner 65534" << false;
    }
    void fallbackFolderMustBeOurs()
    {
        QFETCH(QString, before);
        QFETCH(bool, usable);
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        // The folder the test expects the holder to use, under TMPDIR, once XDG_RUNTIME_DIR is
        // removed.
        const QString base = tmp.filePath(QStringLiteral("kelm-runtime-%1").arg(::getuid()));
        const QByteArray enc = QFile::encodeName(base);
        if (before == "mode 0777") {
            // mkdir's mode is reduced by the umask, so chmod sets 0777 outright.
            QVERIFY(::mkdir(enc, 0700) == 0 && ::chmod(enc, 0777) == 0);
        } else if (before == "link") {
            QVERIFY(::mkdir(QFile::encodeName(tmp.filePath("mine")), 0700) == 0);
            // The base path is a link to a folder we own, and the row expects it to be refused all
            // the same.
            QVERIFY(QFile::link(tmp.filePath("mine"), base));
        } else if (before == "owner 65534") {
            // Giving a folder to another uid with chown needs root.
            if (::geteuid() != 0)
                QSKIP("needs root to give a folder to another user");
            QVERIFY(::mkdir(enc, 0700) == 0 && ::chown(enc, 65534, 65534) == 0);
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        env.insert(QStringLiteral("TMPDIR"), tmp.path());
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(kelmtest::binPath("kelm_mutex_holder"), {QStringLiteral("KelmTool_MainApp_Running")});
        QVERIFY(p.waitForStarted(10000));
        // Closing stdin ends the holder's read loop, so it exits with 0 after printing if create
        // worked, or with 3 if create failed.
        p.closeWriteChannel();
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitCode(), usable ? 0 : 3);
        if (usable) {
            QCOMPARE(p.readAllStandardOutput().trimmed(), QByteArray("created"));
            QCOMPARE(kelmtest::modeOf(base), 0700);
            // Both the base folder and the kelm-mutex folder inside it must be private to us, with
            // mode 0700.
            QCOMPARE(kelmtest::modeOf(base + QStringLiteral("/kelm-mutex")), 0700);
        }
        // In the link row, nothing may be created through the link inside the folder it points to.
        QVERIFY(!QFileInfo::exists(tmp.filePath(QStringLiteral("mine/kelm-mutex"))));
    }

    void namesWithSeparatorsStayInTheLockFolder()
    {
        auto m = NamedMutex::create(QStringLiteral("../../evil/Local\\x"));
        QVERIFY(m);
        const auto entries = QDir(NamedMutex::lockDirectory()).entryList(QDir::Files | QDir::Hidden);
        // Some file in the lock folder must hold "evil" in its name, which shows the name was kept
        // inside the folder and not followed as a path.
        QVERIFY(std::any_of(entries.begin(), entries.end(),
                            [](const QString& e) { return e.contains(QLatin1String("evil")); }));
        QVERIFY(!QFileInfo::exists(NamedMutex::lockDirectory() + QStringLiteral("/../../evil")));
    }
};

QTEST_GUILESS_MAIN(TestNamedMutex)
#include "test_namedmutex.moc"
