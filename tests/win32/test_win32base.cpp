/*
 * Checks basic Win32 behaviour that other code builds on. It covers per-thread last-error and
 * FormatMessageW system text, including its failures on a too-small buffer and an unknown code. It
 * also covers fixed type sizes, HRESULT mapping, and the UTF-8 to wide conversions in both
 * directions.
 */
#include "platform/win32/win32.h"

#include <QtTest>
#include <thread>

class TestWin32Base : public QObject
{
    Q_OBJECT

private slots:
    void lastErrorIsPerThread();
    void systemMessages_data();
    void systemMessages();
    void unknownMessageFails();
    void fixedWidthTypes();
};

void TestWin32Base::lastErrorIsPerThread()
{
    SetLastError(ERROR_MOD_NOT_FOUND);
    DWORD seen = 1;
    // The new thread starts with last-error 0, and its SetLastError never reaches the creating
    // thread.
    std::thread([&] {
        seen = GetLastError();
        SetLastError(ERROR_ACCESS_DENIED);
    }).join();
    QCOMPARE(seen, DWORD(0));
    QCOMPARE(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
}

void TestWin32Base::systemMessages_data()
{
    QTest::addColumn<uint>("code");
    QTest::addColumn<QString>("text");
    // Expected texts have no line ending; the test appends the CRLF that FormatMessageW ends these
    // system messages with.
    QTest::newRow("missing module") << 126u << "The specified module could not be found.";
    // With FORMAT_MESSAGE_IGNORE_INSERTS, the %1 placeholder comes back literally.
    QTest::newRow("bad image, insert kept") << 193u << "%1 is not a valid Win32 application.";
    QTest::newRow("missing procedure") << 127u << "The specified procedure could not be found.";
}

void TestWin32Base::systemMessages()
{
    QFETCH(uint, code);
    QFETCH(QString, text);
    LPWSTR buffer = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    QVERIFY(buffer);
    const QString got = QString::fromWCharArray(buffer, int(n));
    LocalFree(buffer);
    QCOMPARE(got, text + QStringLiteral("\r\n"));

    wchar_t small[8];
    // Without ALLOCATE_BUFFER, 8 wide characters are too few for any of these messages, so the
    // call returns 0 and sets ERROR_INSUFFICIENT_BUFFER.
    QCOMPARE(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0, small, 8, nullptr), DWORD(0));
    QCOMPARE(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
}

void TestWin32Base::unknownMessageFails()
{
    LPWSTR buffer = nullptr;
    // A code with no system message returns 0, leaves buffer null and sets ERROR_MR_MID_NOT_FOUND.
    QCOMPARE(FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0xDEAD, 0,
                            reinterpret_cast<LPWSTR>(&buffer), 0, nullptr),
             DWORD(0));
    QVERIFY(!buffer);
    QCOMPARE(GetLastError(), DWORD(ERROR_MR_MID_NOT_FOUND));
}

void TestWin32Base::fixedWidthTypes()
{
    QCOMPARE(sizeof(DWORD), size_t(4));
    QCOMPARE(sizeof(LONG), size_t(4));
    QCOMPARE(sizeof(HRESULT), size_t(4));
    QCOMPARE(sizeof(GUID), size_t(16));
    QVERIFY(FAILED(E_FAIL));
    // Both sides are compared as unsigned 32-bit values, since HRESULTs with the failure bit set
    // are negative as LONG.
    QCOMPARE(quint32(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)), quint32(E_ACCESSDENIED));
    // Non-ASCII text, including the multi-byte sequence at the end, must survive fromUtf8 and
    // toUtf8 unchanged.
    const std::wstring wide = kelm::win32::fromUtf8("vào chế độ \xF0\x9F\x8E\xAE");
    QCOMPARE(QString::fromStdWString(wide), QStringLiteral("vào chế độ 🎮"));
    QCOMPARE(kelm::win32::toUtf8(wide.c_str()), std::string("vào chế độ \xF0\x9F\x8E\xAE"));
}

QTEST_GUILESS_MAIN(TestWin32Base)
#include "test_win32base.moc"
