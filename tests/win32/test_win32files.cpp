/*
 * Tests the file calls of the Win32 layer against real files in a temporary directory: how
 * CreateFileW's dispositions treat an existing file, and where the path-length bound falls. Paths
 * are built as QString, passed as wide strings, and results are read back with QFile. Each test
 * rewrites its own files, so rows do not depend on each other.
 */
#include "platform/win32/win32.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <string>

// The file calls a crash report is written with.
namespace {

std::wstring wide(const QString& path)
{
    return path.toStdWString();
}

QByteArray contents(const QString& path)
{
    QFile f(path);
    // A failed read yields a marker, so the comparison shows it instead of matching an empty
    // result.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(unreadable)");
}

// A path of exactly `bytes` bytes of UTF-8 in dir, ending in `last`, with its
// folders made (a name has at most 255 bytes).
QString pathOfLength(const QString& dir, int bytes, const QString& last)
{
    QString path = dir;
    // While more than 251 bytes remain, a 200-byte folder is added, keeping the final name within
    // 255 bytes. For example, a 40-byte dir and 4095 bytes take 19 folders, leaving a 235-byte
    // name.
    while (bytes - path.toUtf8().size() > 1 + 250) {
        path += QLatin1Char('/') + QString(200, QLatin1Char('d'));
        // An empty result tells the test that a folder could not be made.
        if (!QDir().mkpath(path))
            return QString();
    }
    // The file name fills what is left after the slash and last; the file itself is not created
    // here.
    const int room = bytes - path.toUtf8().size() - 1 - last.toUtf8().size();
    return path + QLatin1Char('/') + QString(room, QLatin1Char('f')) + last;
}

} // namespace

class TestWin32Files : public QObject
{
    Q_OBJECT
    QTemporaryDir m_dir;

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    // "new" written over an older, longer file.
    void dispositionsOverALongerFile_data()
    {
        QTest::addColumn<uint>("disposition");
        QTest::addColumn<QByteArray>("after");
        QTest::addColumn<uint>("error"); // 0: opened
        const QByteArray old = "an older, longer file";
        QTest::newRow("create always") << uint(CREATE_ALWAYS) << QByteArray("new") << 0u;
        QTest::newRow("truncate existing") << uint(TRUNCATE_EXISTING) << QByteArray("new") << 0u;
        // "new" overwrites only the first three bytes, and the rest of the older text remains.
        QTest::newRow("open always") << uint(OPEN_ALWAYS) << "new" + old.mid(3) << 0u;
        QTest::newRow("open existing") << uint(OPEN_EXISTING) << "new" + old.mid(3) << 0u;
        // CREATE_NEW fails with ERROR_FILE_EXISTS and leaves the old contents untouched.
        QTest::newRow("create new") << uint(CREATE_NEW) << old << uint(ERROR_FILE_EXISTS);
    }
    void dispositionsOverALongerFile()
    {
        QFETCH(uint, disposition);
        QFETCH(QByteArray, after);
        QFETCH(uint, error);
        const QString path = m_dir.filePath(QStringLiteral("report.txt"));
        QFile old(path);
        // Truncate, so each row starts from the same older contents.
        QVERIFY(old.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QVERIFY(old.write("an older, longer file") > 0);
        old.close();

        // Cleared first, so a stale error code cannot make the check pass.
        SetLastError(0);
        const HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, DWORD(disposition),
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
        if (error) {
            QCOMPARE(h, INVALID_HANDLE_VALUE);
            QCOMPARE(GetLastError(), DWORD(error));
        } else {
            QVERIFY(h != INVALID_HANDLE_VALUE);
            DWORD written = 0;
            QVERIFY(WriteFile(h, "new", 3, &written, nullptr));
            QCOMPARE(written, DWORD(3));
            QVERIFY(CloseHandle(h));
        }
        QCOMPARE(contents(path), after);
    }

    // The path is converted into a buffer of 4096 bytes on the stack, which
    // must hold its ending NUL as well.
    void pathBound_data()
    {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<QString>("last");
        QTest::addColumn<bool>("fits");
        const QString euro = QString::fromUtf8("€"); // three bytes
        QTest::newRow("4095 bytes") << 4095 << "x" << true;
        // 4096 bytes plus the NUL need 4097, one more than the buffer holds.
        QTest::newRow("4096 bytes") << 4096 << "x" << false;
        // The three-byte character ends exactly at byte 4095, so the bound must count bytes rather
        // than characters.
        QTest::newRow("4095 bytes, three-byte end") << 4095 << euro << true;
        QTest::newRow("4096 bytes, three-byte end") << 4096 << euro << false;
    }
    void pathBound()
    {
        QFETCH(int, bytes);
        QFETCH(QString, last);
        QFETCH(bool, fits);
        const QString path = pathOfLength(m_dir.filePath(QStringLiteral("long")), bytes, last);
        QVERIFY(!path.isEmpty());
        QCOMPARE(path.toUtf8().size(), bytes);

        SetLastError(0);
        const HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
        if (!fits) {
            QCOMPARE(h, INVALID_HANDLE_VALUE);
            QCOMPARE(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
            SetLastError(0);
            // The file was never created; DeleteFileW must reject the path with the same error
            // rather than look for it.
            QVERIFY(!DeleteFileW(wide(path).c_str()));
            QCOMPARE(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
            return;
        }
        // The error code is printed if the open fails.
        QVERIFY2(h != INVALID_HANDLE_VALUE, qPrintable(QString::number(GetLastError())));
        QVERIFY(CloseHandle(h));
        QVERIFY(QFile::exists(path));
        QVERIFY(DeleteFileW(wide(path).c_str()));
        QVERIFY(!QFile::exists(path));
    }
};

QTEST_GUILESS_MAIN(TestWin32Files)
#include "test_win32files.moc"
