/*
 * Checks that replaceFileWithBackup moves the replacement over the target and keeps the old target
 * at the backup path, whether or not a backup from earlier is there and whatever errno held. Two
 * small helpers write and read whole files, and the test slot runs once for each row of its data
 * table.
 */
#include "platform/filereplace.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>

namespace {

bool writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    // True only when the open works and every byte is written, so a short write counts as a
    // failure.
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    // A missing or unreadable file reads as an empty array, so the comparisons fail instead of the
    // test stopping early.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestFileReplace : public QObject
{
    Q_OBJECT

private slots:
    // An earlier update left its backup behind: the new one takes its place.
    // Whatever errno held before the call has no say in the outcome.
    void replaceOverOldBackup_data()
    {
        QTest::addColumn<int>("errnoBefore");
        QTest::addColumn<bool>("oldBackup");
        QTest::newRow("old backup, errno 0") << 0 << true;
        QTest::newRow("old backup, errno EACCES") << EACCES << true;
        QTest::newRow("old backup, errno ENOENT") << ENOENT << true;
        // This row has no stale backup and errno 0, so the plain case is covered as well.
        QTest::newRow("no backup, errno 0") << 0 << false;
    }
    void replaceOverOldBackup()
    {
        QFETCH(int, errnoBefore);
        QFETCH(bool, oldBackup);
        QTemporaryDir dir;
        const QString target = dir.filePath("a.dll");
        const QString replacement = dir.filePath("a.dll.new");
        const QString backup = dir.filePath("a.dll.bak");
        QVERIFY(writeFile(target, "alpha-2"));
        QVERIFY(writeFile(replacement, "alpha-3"));
        if (oldBackup)
            QVERIFY(writeFile(backup, "alpha-1"));
        // Starts at 99 and not 0, so the later check shows that the call really wrote 0.
        quint32 error = 99;
        errno = errnoBefore;
        const bool replaced = kelm::platform::replaceFileWithBackup(target, replacement, backup, &error);
        QVERIFY2(replaced, qPrintable(QString("error %1").arg(error)));
        QCOMPARE(error, 0u);
        QCOMPARE(readFile(target), QByteArray("alpha-3"));
        // The backup holds the target's old contents, and when a stale backup was there this value
        // has taken its place.
        QCOMPARE(readFile(backup), QByteArray("alpha-2"));
        QVERIFY(!QFileInfo::exists(replacement));
    }
};

QTEST_GUILESS_MAIN(TestFileReplace)
#include "test_filereplace.moc"
