/*
 * Exercises TarnaxLoader and TarnaxHooks against control files written into
 * TarnaxLoader::ocxDirectory(). Each case first empties that folder, then writes bare headers
 * built by header(), a PE image from writePeImage or the fake control from fake::install, and
 * checks the loader's answers and error texts. Availability checks must never load the module.
 * Loading, instance creation, hook installation and unload are checked in sequence within one
 * case, since the loaded module and installed hooks carry over from one call to the next. main may
 * return before any case runs, depending on runFromPrivateFolder.
 */
#include "native/tarnax/tarnax.h"
#include "platform/win32/win32_testing.h"
#include "win32/fakeflash.h"
#include "win32/privateprogram.h"

#include <QDir>
#include <QFile>
#include <QtTest>
#include <cstring>

namespace fake = kelm::fakeflash;
using kelm::TarnaxHooks;
using kelm::TarnaxLoader;

namespace {

QString folder()
{
    return TarnaxLoader::ocxDirectory();
}

// Removes the folder with all its contents and recreates it empty, so files from an earlier row
// never affect the next.
void emptyFolder()
{
    QDir(folder()).removeRecursively();
    QDir().mkpath(folder());
}

// A failed open fails the case through QVERIFY, but it only returns from this helper, so the
// calling case keeps running.
void writeFile(const QString& name, const QByteArray& bytes)
{
    QFile f(QDir(folder()).filePath(name));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Builds a zeroed image of size bytes with the "MZ" mark and the PE offset at byte 60, in host
// byte order. The "PE\0\0" signature and the two-byte machine field are written only when all six
// bytes fit. The check runs in 64 bits so an offset near 2^32 cannot wrap: 0xFFFFFFFC + 6 would
// wrap to 2 in 32 bits and pass. Example: offset 1020 in 1024 bytes needs 1026, so only the offset
// is written.
QByteArray header(quint32 peOffset, quint16 machine, int size)
{
    QByteArray b(size, '\0');
    b[0] = 'M';
    b[1] = 'Z';
    b.replace(60, 4, reinterpret_cast<const char*>(&peOffset), 4);
    if (quint64(peOffset) + 6 <= quint64(size)) {
        b.replace(int(peOffset), 4, "PE\0\0", 4);
        b.replace(int(peOffset) + 4, 2, reinterpret_cast<const char*>(&machine), 2);
    }
    return b;
}

} // namespace

class TestTarnaxLoader : public QObject
{
    Q_OBJECT

private slots:
    void availability_data();
    void availability();
    void typeInfoFailureIsKept();
    void loadFailures_data();
    void loadFailures();
    void createInstanceFromFakeControl();
};

// Each row gives file names, their contents in the same order and the expected error text; an
// empty reason means isAvailable must succeed.
void TestTarnaxLoader::availability_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QList<QByteArray>>("files");
    QTest::addColumn<QString>("reason");
    const QByteArray x64 = header(0x40, 0x8664, 1024);
    QTest::newRow("no control file") << QStringList{"readme.txt"} << QList<QByteArray>{x64}
                                     << "khong co file .ocx trong " + folder();
    // Forty bytes stop short of the offset field at byte 60 and carry no "MZ" mark.
    QTest::newRow("40 bytes") << QStringList{"a.ocx"} << QList<QByteArray>{QByteArray(40, 'x')}
                              << "file .ocx hong (khong doc du PE header)";
    QTest::newRow("offset 1020 of 1024")
        << QStringList{"a.ocx"} << QList<QByteArray>{header(1020, 0x8664, 1024)}
        << "file .ocx hong (PE header vuot kich thuoc)";
    QTest::newRow("offset near 2^32")
        << QStringList{"a.ocx"} << QList<QByteArray>{header(0xFFFFFFFCu, 0x8664, 2048)}
        << "file .ocx hong (PE header vuot kich thuoc)";
    // Offset 0x80 plus six bytes ends at 134, inside 200, so the signature and the x64 machine are
    // written and the file must count as available.
    QTest::newRow("not PE, still x64 bytes")
        << QStringList{"a.ocx"} << QList<QByteArray>{header(0x80, 0x8664, 200)} << "";
    QTest::newRow("32-bit") << QStringList{"a.ocx"} << QList<QByteArray>{header(0x40, 0x14C, 1024)}
                            << "OCX 32-bit khong nap duoc vao process 64-bit";
    // a.ocx sorts first by name and carries a non-x64 machine, so its answer wins even though
    // b.ocx is a valid x64 header.
    QTest::newRow("first in name order")
        << QStringList{"b.ocx", "a.ocx"} << QList<QByteArray>{x64, header(0x40, 0x1C4, 512)}
        << "OCX 32-bit khong nap duoc vao process 64-bit";
    QTest::newRow("x64") << QStringList{"Flash.ocx"} << QList<QByteArray>{x64} << "";
}

void TestTarnaxLoader::availability()
{
    QFETCH(QStringList, names);
    QFETCH(QList<QByteArray>, files);
    QFETCH(QString, reason);
    emptyFolder();
    for (int i = 0; i < names.size(); ++i)
        writeFile(names[i], files[i]);
    // The sentinel shows whether isAvailable writes the error: it must stay "untouched" on success
    // and become the row's reason on failure.
    QString error = QStringLiteral("untouched");
    QCOMPARE(TarnaxLoader::isAvailable(&error), reason.isEmpty());
    QCOMPARE(error, reason.isEmpty() ? QStringLiteral("untouched") : reason);
    // A null error pointer must give the same answer, and neither call may load the module.
    QCOMPARE(TarnaxLoader::isAvailable(nullptr), reason.isEmpty());
    QVERIFY(!TarnaxLoader::isLoaded());
}

void TestTarnaxLoader::typeInfoFailureIsKept()
{
    emptyFolder();
    // The fake control's spec with its type library removed, so LoadTypeLibEx fails and logs the
    // warning expected below.
    kelm::testsupport::PeImageSpec plain = fake::controlImageSpec();
    plain.typeLibrary.clear();
    QVERIFY(!fake::install(folder().toStdString(), "Flash.ocx", plain).empty());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^\\[tarnax\\] LoadTypeLibEx hỏng: 0x80029c4a"));
    QVERIFY(!TarnaxLoader::shockwaveTypeInfo());
    // Fixed file, same answer: the first result holds for the process.
    QVERIFY(!fake::install(folder().toStdString(), "Flash.ocx", fake::controlImageSpec()).empty());
    QVERIFY(!TarnaxLoader::shockwaveTypeInfo());
    // Asking for type information leaves isLoaded false.
    QVERIFY(!TarnaxLoader::isLoaded());
}

void TestTarnaxLoader::loadFailures_data()
{
    // machine is the PE machine field written into plain.ocx; exports says whether the image
    // exports DllGetClassObject.
    QTest::addColumn<int>("machine");
    QTest::addColumn<bool>("exports");
    QTest::addColumn<QString>("reason");
    // With a 32-bit machine field the expected error is the LoadLibrary text; %1 appears twice in
    // it, and only the first is filled in below.
    QTest::newRow("32-bit loaded anyway") << 0x14C << true
                                          << "LoadLibrary(%1) hỏng: %1 is not a valid Win32 application. — "
                                             "nhiều khả năng OCX 32-bit trong process "
                                             "64-bit";
    QTest::newRow("no class object") << 0x8664 << false
                                     << "plain.ocx không export DllGetClassObject (không phải OCX COM)";
}

void TestTarnaxLoader::loadFailures()
{
    QFETCH(int, machine);
    QFETCH(bool, exports);
    QFETCH(QString, reason);
    emptyFolder();
    kelm::testsupport::PeImageSpec spec;
    spec.machine = quint16(machine);
    if (exports)
        spec.exports = {"DllGetClassObject"};
    const QString path = QDir(folder()).filePath("plain.ocx");
    QVERIFY(kelm::testsupport::writePeImage(path.toStdString(), spec));
    // For the LoadLibrary row, reason.indexOf finds the first %1 and replaces those two characters
    // with the full path of plain.ocx; the second %1 stays literal.
    QString error;
    QVERIFY(!TarnaxLoader::ensureLoaded(&error));
    // The system text keeps its insert: it is asked for without inserts.
    QCOMPARE(error, reason.startsWith("LoadLibrary") ? QString(reason).replace(reason.indexOf("%1"), 2, path)
                                                     : reason);
    QVERIFY(!TarnaxLoader::isLoaded());
    // After a failed load createInstance fails too, and GetModuleHandleW confirms plain.ocx is not
    // left mapped in the process.
    QVERIFY(!TarnaxLoader::createInstance(&error));
    QVERIFY(!GetModuleHandleW(L"plain.ocx"));
}

void TestTarnaxLoader::createInstanceFromFakeControl()
{
    emptyFolder();
    QVERIFY(!fake::install(folder().toStdString(), "Flash.ocx", fake::controlImageSpec()).empty());
    // The version string comes from the fake control's image spec.
    QCOMPARE(TarnaxLoader::ocxFileVersion(), QStringLiteral("32.0.0.465"));

    // The fake DllGetClassObject returns E_FAIL, shown as 0x80004005. The module is loaded before
    // that call, so the info line is logged and isLoaded stays true after the failure.
    fake::setFailure("DllGetClassObject", E_FAIL);
    QString error;
    QTest::ignoreMessage(
        QtInfoMsg, QRegularExpression("^\\[tarnax\\] đã nạp .*/tarnax/Flash.ocx \\(version 32.0.0.465\\)$"));
    QVERIFY(!TarnaxLoader::createInstance(&error));
    QCOMPARE(error, QStringLiteral("DllGetClassObject(CLSID_ShockwaveFlash) hỏng: 0x80004005"));
    QVERIFY(TarnaxLoader::isLoaded());
    fake::setFailure("DllGetClassObject", S_OK);
    // With the class object restored, CreateInstance fails with E_OUTOFMEMORY, shown as
    // 0x8007000e.
    fake::setFailure("CreateInstance", E_OUTOFMEMORY);
    QVERIFY(!TarnaxLoader::createInstance(&error));
    QCOMPARE(error, QStringLiteral("IClassFactory::CreateInstance hỏng: 0x8007000e"));
    fake::clearFailures();
    // Neither failed path may leave a fake object alive.
    QCOMPARE(fake::liveObjects(), 0);

    // Kept to compare with the handle after unload and reload.
    const HMODULE module = TarnaxLoader::moduleHandle();
    IOleObject* first = TarnaxLoader::createInstance(&error);
    QVERIFY(first);
    // The first instance installs the hooks; the second creation must leave the list unchanged.
    const QStringList hooks = TarnaxHooks::installedHooks();
    QCOMPARE(hooks.first(), QStringLiteral("urlmon.dll!CreateURLMoniker"));
    IOleObject* second = TarnaxLoader::createInstance(&error);
    QVERIFY(second && second != first);
    QCOMPARE(TarnaxHooks::installedHooks(), hooks); // nothing installed twice

    // unload clears the loaded state and the hooks while first and second are still alive. The
    // next createInstance loads again, gets the same module handle and installs the same hooks.
    TarnaxLoader::unload();
    QVERIFY(!TarnaxLoader::isLoaded());
    QVERIFY(!TarnaxHooks::isInstalled());
    IOleObject* third = TarnaxLoader::createInstance(&error);
    QVERIFY(third);
    QCOMPARE(TarnaxLoader::moduleHandle(), module);
    QCOMPARE(TarnaxHooks::installedHooks(), hooks);
    // Releasing all three instances must bring the fake's live count back to zero.
    for (IOleObject* o : {first, second, third})
        o->Release();
    QCOMPARE(fake::liveObjects(), 0);
}

int main(int argc, char** argv)
{
    // A non-negative result is returned as the exit code without running any case; only a negative
    // one lets this process run the tests.
    const int copy = kelmtest::runFromPrivateFolder(argv);
    if (copy >= 0)
        return copy;
    QCoreApplication app(argc, argv);
    TestTarnaxLoader test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_tarnaxloader.moc"
