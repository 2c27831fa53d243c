/*
 * Tests MaintenanceCoordinator's cache clearing: the confirmation box, the notices it shows
 * through MachineNotifier, the page's local storage and the reports for busy and failed runs. The
 * real cleaning steps are replaced with small system programs so runs are quick and their outcome
 * is fixed. Modal boxes are answered by a timer that fires inside the box's own event loop, and
 * balloons are recorded by a fake tray.
 */
#include "../support/testutil.h"
#include "core/errorcatalog.h"
#include "core/i18n.h"
#include "features/machinenotifier.h"
#include "features/maintenancecoordinator.h"
#include "game/gamehost.h"
#include "game/mainwindow.h"
#include "traypresenter.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QWebFrame>
#include <QtTest>

using kelm::CacheCleaner;
using kelm::MaintenanceCoordinator;

namespace {

// Answers the next modal box with a key or a button, once it is up.
void answerNextBox(std::function<void(QMessageBox*)> answer, QString* seenText = nullptr)
{
    // The timer is armed before the call that opens the box; it fires inside the box's modal loop
    // and re-arms itself until a modal QMessageBox is active.
    QTimer::singleShot(0, [answer, seenText]() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) {
            answerNextBox(answer, seenText);
            return;
        }
        // The box text is saved before answering, because answering closes the box.
        if (seenText)
            *seenText = box->text();
        answer(box);
    });
}

void press(QMessageBox* box, QMessageBox::StandardButton which)
{
    box->button(which)->click();
}

CacheCleaner::ExternalStep step(const char* program, const char* label)
{
    CacheCleaner::ExternalStep s;
    s.program = QString::fromLatin1(program);
    s.label = QString::fromLatin1(label);
    // A 10-second limit per step; the label is the name that failure reports list.
    s.timeLimitMs = 10000;
    return s;
}

struct Fixture
{
    QList<Balloon> balloons;
    // The members are constructed in declaration order, so the notifier and host exist before the
    // window and the coordinator that are given pointers to them.
    kelm::MachineNotifier notifier{std::make_unique<RecordingTray>(&balloons)};
    kelm::GameHost host{nullptr, false};
    kelm::MainWindow window{&host};
    MaintenanceCoordinator maintenance{&window, &notifier, &host};

    Fixture()
    {
        // /bin/true stands in for both steps, so they succeed quickly without touching the system.
        maintenance.cleaner()->setInternetCacheStep(step("/bin/true", "ClearMyTracksByProcess"));
        maintenance.cleaner()->setDnsStep(step("/bin/true", "ipconfig /flushdns"));
    }
};

} // namespace

class TestMaintenance : public QObject
{
    Q_OBJECT
private slots:
    void init() { kelm::i18n::setLanguage("vi"); }

    void confirmedClearingRunsAndReports()
    {
        Fixture f;
        // The cleaner is owned by the coordinator, so it lives and dies with it.
        QCOMPARE(f.maintenance.cleaner()->parent(), &f.maintenance);
        // A server-list entry is placed in local storage under the game page's origin, so its
        // removal can be checked after clearing.
        f.host.mainFrame()->setHtml(
            "<html><script>localStorage.setItem('zvServerListCacheV1','x');</script></html>",
            QUrl("https://ui.kelm.test/clientui/kt/home.html"));
        QSignalSpy done(f.maintenance.cleaner(), &CacheCleaner::finished);
        QString asked;
        answerNextBox([](QMessageBox* b) { press(b, QMessageBox::Ok); }, &asked);
        f.maintenance.clearCache();
        QCOMPARE(asked, kelm::i18n::tr("cache.confirm"));
        QCOMPARE(f.balloons.size(), 1);
        QCOMPARE(f.balloons[0].message, kelm::i18n::tr("cache.started"));
        QCOMPARE(f.balloons[0].title, f.maintenance.title());
        QVERIFY(done.wait(20000));
        QCOMPARE(f.balloons.size(), 2);
        // Only the text before "%1" in the done message is compared, since the rest is filled in
        // at run time.
        QVERIFY(f.balloons[1].message.startsWith(kelm::i18n::tr("cache.done").section("%1", 0, 0)));
        QCOMPARE(f.balloons[1].icon, QSystemTrayIcon::Information);
        // The page forgot its cached server list.
        QVERIFY(
            f.host.mainFrame()->evaluateJavaScript("localStorage.getItem('zvServerListCacheV1')").isNull());

        // A second clearing in this run shows no notice again: the markers are held.
        answerNextBox([](QMessageBox* b) { press(b, QMessageBox::Ok); });
        f.maintenance.clearCache();
        QVERIFY(done.wait(20000));
        // No third balloon: the notifier still holds the markers for both notices, so the second
        // run is silent.
        QCOMPARE(f.balloons.size(), 2);
    }

    void enterCancels()
    {
        Fixture f;
        QSignalSpy progress(f.maintenance.cleaner(), &CacheCleaner::progress);
        answerNextBox([](QMessageBox* b) {
            // Cancel is the default button, so pressing Return declines the clearing.
            QCOMPARE(b->defaultButton(), b->button(QMessageBox::Cancel));
            QTest::keyClick(b, Qt::Key_Return);
        });
        f.maintenance.clearCache();
        // Gives any wrongly queued cleaning work time to start before checking that none did.
        QTest::qWait(50);
        QVERIFY(progress.isEmpty());
        QVERIFY(f.balloons.isEmpty());
    }

    void busyCleanerAnswersWithItsMessage()
    {
        Fixture f;
        f.maintenance.cleaner()->setInternetCacheStep(step("/bin/sleep", "ClearMyTracksByProcess"));
        auto s = step("/bin/sleep", "ClearMyTracksByProcess");
        s.arguments = QStringList{"5"};
        // The five-second sleep keeps the first run busy while the second request arrives.
        f.maintenance.cleaner()->setInternetCacheStep(s);
        answerNextBox([](QMessageBox* b) { press(b, QMessageBox::Ok); });
        f.maintenance.clearCache();
        // The cleaner is already busy right after clearCache returns, so the run continues after
        // the call.
        QVERIFY(f.maintenance.cleaner()->isBusy());
        QString told;
        answerNextBox([](QMessageBox* b) { press(b, QMessageBox::Ok); }, &told);
        f.maintenance.clearCache();
        // A busy cleaner answers the second request with the busy message in a box instead of
        // starting again.
        QCOMPARE(told, kelm::i18n::tr("cache.busy"));
    }

    void failedStepsReportA1001()
    {
        Fixture f;
        // One step exits with failure and the other cannot start at all; both count as failed.
        f.maintenance.cleaner()->setInternetCacheStep(step("/bin/false", "ClearMyTracksByProcess"));
        f.maintenance.cleaner()->setDnsStep(step("/nonexistent/ipconfig", "ipconfig /flushdns"));
        QSignalSpy done(f.maintenance.cleaner(), &CacheCleaner::finished);
        kelmtest::MessageCapture cap;
        answerNextBox([](QMessageBox* b) { press(b, QMessageBox::Ok); });
        f.maintenance.clearCache();
        QVERIFY(done.wait(20000));
        QCOMPARE(
            cap.count("[#A1001] cac buoc xoa cache that bai: ClearMyTracksByProcess, ipconfig /flushdns"), 1);
        // A failed run ends with a warning notice whose text carries the code.
        QCOMPARE(f.balloons.last().icon, QSystemTrayIcon::Warning);
        QVERIFY(f.balloons.last().message.contains("A1001"));
    }

    void withoutGameViewStillCleans()
    {
        QList<Balloon> balloons;
        kelm::MachineNotifier notifier{std::make_unique<RecordingTray>(&balloons)};
        // Null window and host are allowed; clearing still runs both steps and shows both notices.
        MaintenanceCoordinator m(nullptr, &notifier, nullptr);
        m.cleaner()->setInternetCacheStep(step("/bin/true", "a"));
        m.cleaner()->setDnsStep(step("/bin/true", "b"));
        QSignalSpy done(m.cleaner(), &CacheCleaner::finished);
        answerNextBox([](QMessageBox* b) { press(b, QMessageBox::Ok); });
        m.clearCache();
        QVERIFY(done.wait(20000));
        QCOMPARE(balloons.size(), 2);
    }
};

QTEST_MAIN(TestMaintenance)
#include "test_maintenance.moc"
