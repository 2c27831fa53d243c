/*
 * Tests the device identity helpers. machineGuidFrom picks a GUID from a hardware-profile reading
 * or a registry reading, and machineGuid on Linux derives one from /etc/machine-id.
 * firstNonLoopbackAddress skips loopback interfaces, userName reads USER and then USERNAME, and
 * DeviceInfo::collect must give the same result on repeated calls and in a separate process. The
 * cross-process check re-runs this executable with KELM_TEST_CHILD=device; main then prints
 * describe() of the collected info instead of running the tests.
 */
#include "../support/testutil.h"
#include "core/deviceinfo.h"

#include <QCoreApplication>
#include <QFile>
#include <QTextStream>
#include <QtTest>

using namespace kelm;
using platform::HwProfileReading;
using platform::RegistryReading;
using platform::RegistryValueType;

Q_DECLARE_METATYPE(HwProfileReading)
Q_DECLARE_METATYPE(RegistryReading)
Q_DECLARE_METATYPE(device::InterfaceEntry)

static QString describe(const DeviceInfo& d)
{
    // Joins the three compared fields with '|', so one string comparison checks them all.
    return d.machineId + QLatin1Char('|') + d.mac + QLatin1Char('|') + d.userName;
}

class TestDeviceInfo : public QObject
{
    Q_OBJECT
private slots:
    void machineGuidSources_data()
    {
        QTest::addColumn<HwProfileReading>("profile");
        QTest::addColumn<RegistryReading>("registry");
        QTest::addColumn<QString>("expected");
        // One valid registry reading is shared by the rows that test the fallback from the
        // profile.
        const RegistryReading reg{true, RegistryValueType::String, "4c4c4544-0042-3510-8052-b4c04f384d32"};
        QTest::newRow("profile wins") << HwProfileReading{true, "{846ee340-7039-11de-9d20-806e6f6e6963}"}
                                      << reg << "846ee340-7039-11de-9d20-806e6f6e6963";
        // The profile text is cut to its first 38 characters, the braces and 36 inner characters,
        // and then the braces are removed; the leading blank inside is kept.
        QTest::newRow("profile cut at 38 characters, not trimmed")
            << HwProfileReading{true, "{ 46ee340-7039-11de-9d20-806e6f6e6963}xyz"} << reg
            << " 46ee340-7039-11de-9d20-806e6f6e6963";
        QTest::newRow("zero profile uses registry")
            << HwProfileReading{true, "{00000000-0000-0000-0000-000000000000}"} << reg << reg.text;
        QTest::newRow("failed profile uses registry") << HwProfileReading{} << reg << reg.text;
        QTest::newRow("empty profile uses registry") << HwProfileReading{true, "{}"} << reg << reg.text;
        // Registry text is trimmed of blanks and braces.
        QTest::newRow("registry braces and blanks")
            << HwProfileReading{} << RegistryReading{true, RegistryValueType::String, "  {ABC-123}  "}
            << "ABC-123";
        // Text after an embedded NUL is dropped.
        QTest::newRow("registry text ends at its terminator")
            << HwProfileReading{}
            << RegistryReading{true, RegistryValueType::String, QString("abc") + QChar(0) + "def"} << "abc";
        // A registry value that is not a string gives an empty GUID.
        QTest::newRow("registry of another type")
            << HwProfileReading{} << RegistryReading{true, RegistryValueType::Other, "abc"} << "";
        QTest::newRow("no source") << HwProfileReading{} << RegistryReading{} << "";
    }
    void machineGuidSources()
    {
        QFETCH(HwProfileReading, profile);
        QFETCH(RegistryReading, registry);
        QFETCH(QString, expected);
        QCOMPARE(device::machineGuidFrom(profile, registry), expected);
    }

    void machineGuidFromMachineId()
    {
        QFile f(QStringLiteral("/etc/machine-id"));
        // Skipped where the file is missing, as on systems without it.
        if (!f.open(QIODevice::ReadOnly))
            QSKIP("no machine id on this system");
        const QString id = QString::fromLatin1(f.readAll().trimmed());
        const QString guid = device::machineGuid();
        // 32 hex digits plus 4 dashes make 36 characters; with the dashes removed, the result must
        // equal the lowercased machine id.
        QCOMPARE(guid.size(), 36);
        QCOMPARE(QString(guid).remove(QLatin1Char('-')), id.toLower());
        QCOMPARE(guid.count(QLatin1Char('-')), 4);
    }

    // The first non-loopback entry wins, and an empty string comes back when there is none.
    void macSkipsLoopback_data()
    {
        using E = device::InterfaceEntry;
        QTest::addColumn<QVector<E>>("interfaces");
        QTest::addColumn<QString>("mac");
        QTest::newRow("loopback first")
            << QVector<E>{{true, "00:00:00:00:00:00"}, {false, "52:54:00:12:34:56"}} << "52:54:00:12:34:56";
        QTest::newRow("first of several")
            << QVector<E>{{false, "AA:BB:CC:DD:EE:01"}, {false, "AA:BB:CC:DD:EE:02"}} << "AA:BB:CC:DD:EE:01";
        QTest::newRow("only loopback") << QVector<E>{{true, "00:00:00:00:00:00"}} << "";
        QTest::newRow("none") << QVector<E>{} << "";
    }
    void macSkipsLoopback()
    {
        QFETCH(QVector<device::InterfaceEntry>, interfaces);
        QFETCH(QString, mac);
        QCOMPARE(device::firstNonLoopbackAddress(interfaces), mac);
    }

    void userNameFallsBack_data()
    {
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QByteArray>("username");
        QTest::addColumn<QString>("expected");
        QTest::newRow("USER") << QByteArray("alice") << QByteArray("bob") << "alice";
        QTest::newRow("empty USER") << QByteArray("") << QByteArray("bob") << "bob";
        QTest::newRow("unset USER") << QByteArray() << QByteArray("bob") << "bob";
        QTest::newRow("neither") << QByteArray() << QByteArray() << "";
    }
    void userNameFallsBack()
    {
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, username);
        QFETCH(QString, expected);
        // USER is saved and restored, and USERNAME is cleared afterwards, so later tests see the
        // original environment.
        const QByteArray savedUser = qgetenv("USER");
        // A null array unsets the variable; an empty USER is set but empty, and it still falls
        // back to USERNAME.
        user.isNull() ? qunsetenv("USER") : qputenv("USER", user);
        username.isNull() ? qunsetenv("USERNAME") : qputenv("USERNAME", username);
        QCOMPARE(device::userName(), expected);
        qputenv("USER", savedUser);
        qunsetenv("USERNAME");
    }

    void stableAcrossCallsAndProcesses()
    {
        const DeviceInfo here = DeviceInfo::collect();
        // Two collects in this process must agree, and the child's printed line must match as
        // well.
        QCOMPARE(describe(DeviceInfo::collect()), describe(here));
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KELM_TEST_CHILD"), QStringLiteral("device"));
        const auto r = kelmtest::runProcess(QCoreApplication::applicationFilePath(), {}, 30000, env);
        QVERIFY(r.finished);
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(QString::fromUtf8(r.out).trimmed(), describe(here));
    }
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Child mode prints one describe() line and exits without running the tests.
    if (qgetenv("KELM_TEST_CHILD") == "device") {
        QTextStream(stdout) << describe(DeviceInfo::collect()) << '\n';
        return 0;
    }
    TestDeviceInfo t;
    return QTest::qExec(&t, argc, argv);
}
#include "test_deviceinfo.moc"
