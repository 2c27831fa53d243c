/*
 * Tests MachineNotifier, which shows each tray notice at most once per machine by holding a named
 * marker per notice id. Recording trays capture every balloon, so the tests check marker names,
 * icon choice by level, timing, the limit on held markers and release on destruction. Helper
 * processes prove that a marker held in one process blocks the notice in another and is freed when
 * that process dies. A last test runs a real tray under Xvfb and trayer and checks where the
 * balloon appears.
 */
#include "../support/testutil.h"
#include "../support/xdisplay.h"
#include "features/machinenotifier.h"
#include "platform/namedmutex.h"
#include "traypresenter.h"

#include <QProcess>
#include <QStandardPaths>
#include <QUuid>
#include <QtTest>

#include <csignal>

using kelm::MachineNotifier;

namespace {

// Ids unique to this run, so parallel tests never share a marker.
QString uniqueId(const QString& base)
{
    // A fresh UUID after the base makes the id, and so the marker name, differ on every run.
    return base + QLatin1Char(':') + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

} // namespace

class TestMachineNotifier : public QObject
{
    Q_OBJECT

    QProcess* startHolder(const QString& id)
    {
        // Parented to the test object, so the process is deleted with it.
        auto* p = new QProcess(this);
        p->start(kelmtest::binPath("kelm_notice_holder"), {id});
        // Waiting for output as well as start ensures the helper's first line, its verdict on the
        // marker, can be read right away; either timeout makes the result null.
        if (!p->waitForStarted(10000) || !p->waitForReadyRead(10000))
            return nullptr;
        return p;
    }

private slots:
    void markerNames_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("name");
        // The marker name is a fixed prefix followed by a decimal hash of the id.
        QTest::newRow("a") << "a"
                           << "Local\\KelmTool_Noti_3826002220";
        // An empty id hashes to the starting value, since no byte is mixed in.
        QTest::newRow("empty") << ""
                               << "Local\\KelmTool_Noti_2166136261";
        // UTF-8 bytes, not UTF-16 units.
        QTest::newRow("utf8") << QString::fromUtf8("é")
                              << QStringLiteral("Local\\KelmTool_Noti_%1")
                                     .arg(((((0x811C9DC5u ^ 0xC3u) * 16777619u) ^ 0xA9u) * 16777619u));
    }
    void markerNames()
    {
        QFETCH(QString, id);
        QFETCH(QString, name);
        QCOMPARE(MachineNotifier::markerName(id), name);
    }

    void noticeShownOncePerId()
    {
        QList<Balloon> shown;
        MachineNotifier n(std::make_unique<RecordingTray>(&shown));
        const QString id = uniqueId("x");
        // An empty title falls back to "KelmTool", and the default balloon lasts 12000 ms with the
        // Information icon.
        n.showOnce(id, QString(), "m", QString());
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].title, QStringLiteral("KelmTool"));
        QCOMPARE(shown[0].message, QStringLiteral("m"));
        QCOMPARE(shown[0].icon, QSystemTrayIcon::Information);
        QCOMPARE(shown[0].msecs, 12000);
        // The same id again shows nothing, even with a different title and message.
        n.showOnce(id, "t", "m2", QString());
        QCOMPARE(shown.size(), 1);
        // A second notifier of the same process counts as another holder.
        MachineNotifier other(std::make_unique<RecordingTray>(&shown));
        QCOMPARE(other.alreadyShownOnMachine(id), MachineNotifier::AlreadyShown);
        // An empty id is never marked.
        n.showOnce(QString(), "t", "e", QString());
        // Both empty-id calls show, so the count moves from one to three.
        n.showOnce(QString(), "t", "e", QString());
        QCOMPARE(shown.size(), 3);
    }

    void levelPicksIcon_data()
    {
        QTest::addColumn<QString>("level");
        QTest::addColumn<int>("icon");
        QTest::newRow("warning") << "warning" << int(QSystemTrayIcon::Warning);
        QTest::newRow("error") << "error" << int(QSystemTrayIcon::Critical);
        QTest::newRow("info") << "info" << int(QSystemTrayIcon::Information);
        // Only the exact lowercase levels map to Warning or Critical; any other text, including a
        // capitalized one, gives Information.
        QTest::newRow("case matters") << "Warning" << int(QSystemTrayIcon::Information);
        QTest::newRow("empty") << "" << int(QSystemTrayIcon::Information);
    }
    void levelPicksIcon()
    {
        QFETCH(QString, level);
        QFETCH(int, icon);
        QList<Balloon> shown;
        MachineNotifier n(std::make_unique<RecordingTray>(&shown));
        n.showOnce(QString(), "t", "m", level);
        QCOMPARE(shown.size(), 1);
        QCOMPARE(int(shown[0].icon), icon);
    }

    void trayIconHiddenAfterBalloon()
    {
        QList<Balloon> shown;
        int hides = 0;
        // The first Timing value becomes the balloon duration; the test then waits for the tray's
        // hide callback to run exactly once.
        MachineNotifier n(std::make_unique<RecordingTray>(&shown, &hides), MachineNotifier::Timing{20, 30});
        n.showOnce(QString(), "t", "m", QString());
        QCOMPARE(shown.value(0).msecs, 20);
        QTRY_COMPARE(hides, 1);
    }

    void withoutTrayMarkerIsStillTaken()
    {
        // A null tray is allowed: nothing is shown, but marking still works.
        MachineNotifier n(nullptr);
        QVERIFY(!n.hasTray());
        const QString id = uniqueId("notray");
        n.showOnce(id, "t", "m", "info");
        QCOMPARE(n.heldMarkers(), 1);
        QCOMPARE(n.alreadyShownOnMachine(id), MachineNotifier::AlreadyShown);
    }

    void oldestMarkerReleasedAfter32()
    {
        QList<Balloon> shown;
        MachineNotifier n(std::make_unique<RecordingTray>(&shown));
        const QString base = uniqueId("many");
        // Thirty-three distinct ids: one more than the 32 markers a notifier keeps.
        for (int i = 0; i < 33; ++i)
            n.showOnce(base + QString::number(i), "t", "m", QString());
        QCOMPARE(shown.size(), 33);
        QCOMPARE(n.heldMarkers(), 32);
        // The oldest id's marker is the one dropped, so it no longer exists on the machine while
        // the second one still does.
        QVERIFY(!kelm::platform::NamedMutex::exists(MachineNotifier::markerName(base + "0")));
        QVERIFY(kelm::platform::NamedMutex::exists(MachineNotifier::markerName(base + "1")));
        // Because its marker was released, id 0 counts as unshown and shows again.
        n.showOnce(base + "0", "t", "m", QString());
        QCOMPARE(shown.size(), 34);
        // Id 32 was among the last 32 taken, so it is still held and stays silent.
        n.showOnce(base + "32", "t", "m", QString());
        QCOMPARE(shown.size(), 34);
    }

    void markersReleasedWithNotifier()
    {
        const QString id = uniqueId("gone");
        {
            MachineNotifier n(nullptr);
            // The first query on a free id takes the marker and reports Marked.
            QCOMPARE(n.alreadyShownOnMachine(id), MachineNotifier::Marked);
        }
        MachineNotifier n(nullptr);
        // Destroying the first notifier freed the marker, so a new one takes it again.
        QCOMPARE(n.alreadyShownOnMachine(id), MachineNotifier::Marked);
    }

    void secondProcessHoldsTheNotice()
    {
        const QString id = uniqueId("proc");
        QProcess* holder = startHolder(id);
        QVERIFY(holder);
        // The helper reports "marked" when it took the marker itself.
        QCOMPARE(holder->readLine().trimmed(), QByteArray("marked"));

        QList<Balloon> shown;
        MachineNotifier n(std::make_unique<RecordingTray>(&shown));
        n.showOnce(id, "t", "m", QString());
        // The marker is held by the other process, so nothing shows here.
        QCOMPARE(shown.size(), 0);

        // The holder's death releases the marker, whatever way it ends.
        holder->kill();
        QVERIFY(holder->waitForFinished(10000));
        n.showOnce(id, "t", "m", QString());
        QCOMPARE(shown.size(), 1);

        // Now this process holds it: another process sees it shown.
        QProcess* second = startHolder(id);
        QVERIFY(second);
        // The helper reports "shown" when it finds the marker already taken.
        QCOMPARE(second->readLine().trimmed(), QByteArray("shown"));
        // The helper is expected to exit once its input closes.
        second->closeWriteChannel();
        QVERIFY(second->waitForFinished(10000));
    }

    // The real system tray of a screen with a tray host: the balloon points at
    // the icon once the tray has docked it, and still shows when the tray
    // never answers.
    void balloonShowsByTheTrayIcon_data()
    {
        QTest::addColumn<bool>("trayAnswers");
        QTest::addColumn<QStringList>("notices");
        const QString one = QStringLiteral("Máy chủ mới đã mở");
        QTest::newRow("tray docks the icon") << true << QStringList{one};
        QTest::newRow("tray does not answer") << false << QStringList{one};
        // The second comes while the first waits for the icon to be placed:
        // it waits as well.
        QTest::newRow("second notice while the first waits for the tray")
            << true << QStringList{one, QStringLiteral("Bảo trì lúc 22:00")};
    }
    void balloonShowsByTheTrayIcon()
    {
        QFETCH(bool, trayAnswers);
        QFETCH(QStringList, notices);
        // Skipped rather than failed when the virtual screen or the tray program is unavailable.
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty() ||
            QStandardPaths::findExecutable(QStringLiteral("trayer")).isEmpty())
            QSKIP("Xvfb or trayer is missing (scripts/setup-deps.sh installs them)");
        kelmtest::XDisplay screen;
        QVERIFY(screen.start());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), screen.name());
        // Both children run on the virtual display with the xcb platform, whatever platform the
        // test itself uses.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        QProcess tray;
        tray.setProcessEnvironment(env);
        tray.setStandardOutputFile(QProcess::nullDevice());
        // The tray panel is docked at the top right and sized to fit its icons.
        tray.start(QStringLiteral("trayer"),
                   {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                    "--SetDockType", "true", "--transparent", "false"});
        QVERIFY(tray.waitForStarted(30000));
        // Waits until a system tray owner exists and the panel window is mapped before any icon is
        // made.
        QTRY_VERIFY_WITH_TIMEOUT(screen.hasSystemTray() && screen.window(QStringLiteral("panel")), 30000);
        // A snapshot of the existing windows, so the balloon can be told apart as a new one.
        const QVector<kelmtest::XDisplay::WindowId> before = screen.windows();
        if (!trayAnswers)
            ::kill(pid_t(tray.processId()), SIGSTOP);

        QProcess notice;
        notice.setProcessEnvironment(env);
        // Each notice text becomes one argument of the helper, which shows them in order.
        notice.start(kelmtest::binPath("kelm_tray_notice"), notices);
        QVERIFY(notice.waitForStarted(30000));
        // The first balloon the notifier showed, even one replaced at once.
        QByteArray said;
        const auto firstBalloon = [&] {
            // Output is accumulated across polls, because a line may arrive split over several
            // reads.
            said += notice.readAllStandardOutput();
            for (const QByteArray& line : said.split('\n')) {
                const QList<QByteArray> f = line.split(' ');
                // A line of the form "balloon x y w h" gives the rectangle the helper reported for
                // the balloon.
                if (f.size() == 5 && f[0] == "balloon")
                    return QRect(f[1].toInt(), f[2].toInt(), f[3].toInt(), f[4].toInt());
            }
            return QRect();
        };
        // The balloon is the new top-level window larger than an icon (an
        // icon the tray does not take stays a top-level window of its own).
        const auto balloon = [&] {
            for (const auto w : screen.windows()) {
                // Width over 64 separates the balloon from a stray icon window.
                if (!before.contains(w) && screen.geometry(w).width() > 64)
                    return screen.geometry(w);
            }
            return QRect();
        };
        QTRY_VERIFY_WITH_TIMEOUT(balloon().isValid(), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(firstBalloon().isValid(), 60000);
        if (trayAnswers) {
            // Its arrow points into the tray, which has grown around the icon;
            // none showed before, where the icon was made.
            const QRect panel = screen.geometry(screen.window(QStringLiteral("panel")));
            for (const QRect& shown : {balloon(), firstBalloon()}) {
                // An 8-pixel margin on each side lets a balloon that only touches the panel still
                // count as pointing into it.
                QVERIFY2(shown.adjusted(-8, -8, 8, 8).intersects(panel),
                         qPrintable(QStringLiteral("balloon %1,%2 %3x%4, tray %5,%6 %7x%8")
                                        .arg(shown.x())
                                        .arg(shown.y())
                                        .arg(shown.width())
                                        .arg(shown.height())
                                        .arg(panel.x())
                                        .arg(panel.y())
                                        .arg(panel.width())
                                        .arg(panel.height())));
            }
        }
        notice.kill();
        notice.waitForFinished(30000);
        ::kill(pid_t(tray.processId()), SIGCONT);
        tray.terminate();
        tray.waitForFinished(30000);
    }
};

QTEST_MAIN(TestMachineNotifier)
#include "test_machinenotifier.moc"
