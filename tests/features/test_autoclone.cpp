/*
 * Tests AutoCloneCoordinator, which takes a list of accounts with servers and starts one child
 * process per account, up to a parallel limit. It reads JSON progress lines from each child's
 * output and turns each exit code into a result, emitting everything as progress packets. A run
 * emits "started", per-account phases such as "enter", "loaded" and "result", and ends with one
 * "finished" or "stopped". Most tests run kelm_fake_clone_child, whose behaviour is picked by the
 * username and which writes its arguments into KELM_FAKE_CHILD_DIR. The real-children tests run
 * KelmTool, the last one on an Xvfb display against a LocalBackend portal. A MachineNotifier built
 * on RecordingTray collects the tray balloons shown when a run ends.
 */
#include "../support/heapuse.h"
#include "../support/localbackend.h"
#include "../support/testutil.h"
#include "../support/xdisplay.h"
#include "core/errorcatalog.h"
#include "features/accountstore.h"
#include "features/autoclonecoordinator.h"
#include "features/machinenotifier.h"
#include "traypresenter.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using kelm::AccountStore;
using kelm::AutoCloneCoordinator;

namespace {

// Every entry gets server 101 and the label " S1 ", whose spaces the coordinator trims to "S1", as
// the status and loaded packets show.
QJsonArray accounts(const QStringList& users)
{
    QJsonArray a;
    for (const QString& u : users)
        a.append(QJsonObject{{"username", u}, {"server", 101}, {"serverLabel", " S1 "}});
    return a;
}

// store and notifier are declared before clones, which is built with their addresses.
struct Fixture
{
    AccountStore store;
    QList<Balloon> balloons;
    kelm::MachineNotifier notifier{std::make_unique<RecordingTray>(&balloons)};
    AutoCloneCoordinator clones{&store, nullptr, &notifier};
    QList<QJsonObject> packets;
    QTemporaryDir argsDir;

    Fixture()
    {
        clones.setProgram(kelmtest::binPath("kelm_fake_clone_child"));
        QObject::connect(&clones, &AutoCloneCoordinator::progress,
                         [this](const QJsonObject& p) { packets << p; });
        // Set in the parent so every child started later inherits the folder for its argument
        // files.
        qputenv("KELM_FAKE_CHILD_DIR", argsDir.path().toUtf8());
    }
    // Gives each account the requested number of cookies; with fewer than three, as in
    // withoutSavedLoginsNoChildStarts, the account counts as having no saved login.
    void save(const QStringList& users, int cookies = 3)
    {
        for (const QString& u : users) {
            kelm::AccountRecord r;
            r.username = u;
            for (int i = 0; i < cookies; ++i)
                r.cookies << QStringLiteral("c%1=v").arg(i);
            store.setCookies(r);
        }
    }
    // Polls every 20 ms until the last packet is "finished" or "stopped"; qWait runs the event
    // loop, so child output and exit signals keep arriving. Returns false when ms runs out.
    bool waitEnd(int ms = 20000)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            if (!packets.isEmpty()) {
                const QString phase = packets.last().value("phase").toString();
                if (phase == "finished" || phase == "stopped")
                    return true;
            }
            QTest::qWait(20);
        }
        return false;
    }
    // Each packet becomes "phase:username"; packets for the whole run have no username and appear
    // as, for example, "started:".
    QStringList phases() const
    {
        QStringList out;
        for (const QJsonObject& p : packets)
            out << p.value("phase").toString() + ":" + p.value("username").toString();
        return out;
    }
    QList<QJsonObject> results() const
    {
        QList<QJsonObject> out;
        for (const QJsonObject& p : packets)
            if (p.value("phase") == "result")
                out << p;
        return out;
    }
};

} // namespace

class TestAutoClone : public QObject
{
    Q_OBJECT
private slots:
    void init() { QDir(AccountStore::configsDirectory()).removeRecursively(); }

    // 0 selects the defaults of 300000 ms and 3; a 10 ms timeout is raised to the 30000 floor;
    // 1000000 and 50 are capped at 900000 and 10; negative values also take the defaults.
    void startRefusalsAndLimits_data()
    {
        QTest::addColumn<int>("timeout");
        QTest::addColumn<int>("parallel");
        QTest::addColumn<int>("usedTimeout");
        QTest::addColumn<int>("usedParallel");
        QTest::newRow("defaults") << 0 << 0 << 300000 << 3;
        QTest::newRow("low") << 10 << 1 << 30000 << 1;
        QTest::newRow("high") << 1000000 << 50 << 900000 << 10;
        QTest::newRow("negative") << -5 << -1 << 300000 << 3;
    }
    void startRefusalsAndLimits()
    {
        QFETCH(int, timeout);
        QFETCH(int, parallel);
        QFETCH(int, usedTimeout);
        QFETCH(int, usedParallel);
        Fixture f;
        f.save({"hang"});
        // The "hang" child never ends on its own, which keeps the run active long enough to read
        // its status and try a second start.
        QVERIFY(f.clones.start(accounts({"hang"}), timeout, parallel));
        const QJsonObject s = f.clones.status();
        QCOMPARE(s.value("timeoutMs").toInt(), usedTimeout);
        QCOMPARE(s.value("maxParallel").toInt(), usedParallel);
        QCOMPARE(s.value("maxParallelLimit").toInt(), 10);
        QCOMPARE(s.value("runningAccounts").toArray(),
                 QJsonArray({QJsonObject{{"username", "hang"}, {"serverLabel", "S1"}}}));
        QString error;
        QVERIFY(!f.clones.start(accounts({"hang"}), 0, 0, &error));
        QCOMPARE(error, QString::fromUtf8("Đang điểm danh, hãy dừng lượt hiện tại trước."));
        // Stopping the run ends the hanging child before the Fixture goes away.
        f.clones.stop();
        QVERIFY(f.waitEnd());
    }

    void refusals()
    {
        QString error;
        // A coordinator with no store refuses to start.
        AutoCloneCoordinator none(nullptr, nullptr, nullptr);
        QVERIFY(!none.start(accounts({"a"}), 0, 0, &error));
        QCOMPARE(error, QString::fromUtf8("Chưa sẵn sàng."));
        Fixture f;
        // None of these is usable: a missing server, a blank username (even with a server), an
        // empty server string, and two values that are not objects. The start is refused and no
        // packet is emitted.
        const QJsonArray bad = {
            QJsonObject{{"username", "a"}}, QJsonObject{{"username", " "}, {"server", "1"}},
            QJsonObject{{"username", "b"}, {"server", ""}}, QJsonValue(5), QJsonValue("x")};
        QVERIFY(!f.clones.start(bad, 0, 0, &error));
        QCOMPARE(error, QString::fromUtf8("Chưa chọn tài khoản nào (hoặc thiếu ServerID)."));
        QVERIFY(f.packets.isEmpty());
    }

    void slotPlacement_data()
    {
        QTest::addColumn<QRect>("area");
        QTest::addColumn<int>("slot");
        QTest::addColumn<QPoint>("pos");
        // The wide area fits a two-by-two grid, and the data imply cells of 1016 by 660, so slot 3
        // sits at (1016, 660). On 1920 by 1080 two columns do not fit, so slots cascade by 34
        // pixels each. The area's origin is added to each position, and a screen smaller than one
        // cell places every slot at its corner.
        const QRect wide(0, 0, 2560, 1400);
        const QRect hd(0, 0, 1920, 1080);
        QTest::newRow("wide 0") << wide << 0 << QPoint(0, 0);
        QTest::newRow("wide 1") << wide << 1 << QPoint(1016, 0);
        QTest::newRow("wide 2") << wide << 2 << QPoint(0, 660);
        QTest::newRow("wide 3") << wide << 3 << QPoint(1016, 660);
        QTest::newRow("hd 0") << hd << 0 << QPoint(0, 0);
        QTest::newRow("hd 1") << hd << 1 << QPoint(34, 34);
        QTest::newRow("hd 2") << hd << 2 << QPoint(68, 68);
        QTest::newRow("offset") << QRect(100, 50, 1016, 660) << 0 << QPoint(100, 50);
        QTest::newRow("small screen") << QRect(0, 0, 800, 600) << 3 << QPoint(0, 0);
    }
    void slotPlacement()
    {
        QFETCH(QRect, area);
        QFETCH(int, slot);
        QFETCH(QPoint, pos);
        QCOMPARE(AutoCloneCoordinator::slotPosition(area, slot), pos);
    }

    void withoutSavedLoginsNoChildStarts()
    {
        Fixture f;
        f.save({"two"}, 2);
        // "none" has no record and "two" has only two cookies; both fail without starting a child,
        // which the empty argument folder confirms.
        QVERIFY(f.clones.start(accounts({"none", "two"}), 0, 0));
        QCOMPARE(f.phases(), QStringList({"started:", "result:none", "result:two", "finished:"}));
        for (const QJsonObject& r : f.results()) {
            QCOMPARE(r.value("ok").toBool(), false);
            QCOMPARE(r.value("message").toString(), QString::fromUtf8("Chưa lưu đăng nhập trên máy này"));
        }
        QCOMPARE(f.packets.last().value("stopped"), QJsonValue(false));
        QCOMPARE(f.packets.last().value("failed").toInt(), 2);
        QVERIFY(QDir(f.argsDir.path()).entryList(QDir::Files).isEmpty());
        // The end of the run is a tray notice (no clone window is open).
        QCOMPARE(f.balloons.size(), 1);
        QCOMPARE(f.balloons[0].message, QString::fromUtf8("Xong: 0 thành công, 2 thất bại."));
    }

    void resultsFromExitCodes()
    {
        Fixture f;
        const QStringList users = {"ok",    "exit3", "exit4", "exit6",  "exit7",
                                   "exit9", "crash", "split", "garbage"};
        f.save(users);
        // The names choose the child's exit: 3, 4, 6, 7 and 9 map to C1001, C1002, C1004, C1006
        // and C1005; "crash" dies abnormally; "ok", "split" and "garbage" end well, which gives 3
        // successes and 6 failures over 9 accounts.
        QVERIFY(f.clones.start(accounts(users), 0, 3));
        QVERIFY(f.waitEnd());
        QHash<QString, QJsonObject> byUser;
        for (const QJsonObject& r : f.results())
            byUser.insert(r.value("username").toString(), r);
        QCOMPARE(byUser.size(), users.size());
        const auto message = [](const char* code) { return kelm::ErrorCatalog::userMessage(code); };
        QCOMPARE(byUser["ok"].value("ok").toBool(), true);
        QVERIFY(!byUser["ok"].contains("message"));
        QCOMPARE(byUser["exit3"].value("message").toString(), message("C1001"));
        QCOMPARE(byUser["exit4"].value("message").toString(), message("C1002"));
        QCOMPARE(byUser["exit6"].value("message").toString(), message("C1004"));
        QCOMPARE(byUser["exit7"].value("message").toString(), message("C1006"));
        QCOMPARE(byUser["exit9"].value("message").toString(), message("C1005"));
        QCOMPARE(byUser["crash"].value("message").toString(), QString::fromUtf8("Cửa sổ con dừng đột ngột"));
        QCOMPARE(byUser["split"].value("ok").toBool(), true);
        QCOMPARE(byUser["garbage"].value("ok").toBool(), true);
        const QJsonObject last = f.packets.last();
        QCOMPARE(last.value("index").toInt(), 9);
        QCOMPARE(last.value("success").toInt(), 3);
        QCOMPARE(last.value("failed").toInt(), 6);
        QCOMPARE(last.value("active").toInt(), 0);

        // Progress lines: fields from the queue win, other members pass, junk is ignored.
        QJsonObject okLoaded;
        int garbageLines = 0;
        int splitLoaded = 0;
        for (const QJsonObject& p : f.packets) {
            const QString who = p.value("username").toString();
            const QString phase = p.value("phase").toString();
            if (who == "ok" && phase == "loaded")
                okLoaded = p;
            if (who == "garbage" && phase != "enter" && phase != "result")
                ++garbageLines;
            if (who == "split" && phase == "loaded")
                ++splitLoaded;
            QVERIFY(p.value("active").toInt() <= 3);
        }
        // The server comes out as the string "101" and the label as the trimmed "S1", both taken
        // from the queue even when the child's line says otherwise, while the unknown member
        // "extra" passes through.
        QCOMPARE(okLoaded.value("server").toString(), QStringLiteral("101"));
        QCOMPARE(okLoaded.value("serverLabel").toString(), QStringLiteral("S1"));
        QCOMPARE(okLoaded.value("extra").toInt(), 7);
        // "split" writes one progress line in several pieces; the pieces must be joined into one
        // loaded packet.
        QCOMPARE(splitLoaded, 1);
        QCOMPARE(garbageLines, 1); // only the retry line
        // Every child got the protocol's arguments and the parent's log session.
        QFile args(f.argsDir.filePath("ok.args"));
        QVERIFY(args.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(args.readAll()).split('\n');
        QCOMPARE(lines.mid(0, 5), QStringList({"--clone-worker", "--clone-user=ok", "--clone-svid=101",
                                               "--clone-label=S1", "--clone-timeout=300000"}));
        QVERIFY(lines.value(5).startsWith("--clone-pos="));
    }

    // What a child writes cannot grow the parent: its error output is not
    // kept, and a progress line over 64 KiB is dropped.
    void childOutputIsBounded_data()
    {
        // "noisy" writes to its error output; "line65536" writes a progress line of exactly 64
        // KiB, which is still read; "line65537" goes one byte over, so its loaded packet is
        // dropped.
        QTest::addColumn<QString>("user");
        QTest::addColumn<int>("loaded");
        QTest::newRow("error output") << "noisy" << 1;
        QTest::newRow("line at the limit") << "line65536" << 1;
        QTest::newRow("line one over") << "line65537" << 0;
    }
    void childOutputIsBounded()
    {
        QFETCH(QString, user);
        QFETCH(int, loaded);
        Fixture f;
        f.save({user});
        qint64 errorBytesKept = 0;
        // On every packet this reads whatever error output is still buffered for each child; the
        // total must stay 0 because that output is not kept.
        QObject::connect(&f.clones, &AutoCloneCoordinator::progress, [&](const QJsonObject&) {
            for (QProcess* p : f.clones.findChildren<QProcess*>())
                errorBytesKept += p->readAllStandardError().size();
        });
        QVERIFY(f.clones.start(accounts({user}), 0, 1));
        QVERIFY(f.waitEnd());
        QCOMPARE(f.phases().count("loaded:" + user), loaded);
        QCOMPARE(f.results().value(0).value("ok").toBool(), true);
        QCOMPARE(errorBytesKept, 0);
    }

    // A line that never ends is dropped each time it passes 64 KiB: what the
    // parent holds for the child stays near that, and the next line is read.
    void endlessLineIsDropped()
    {
        Fixture f;
        f.save({"endless"});
        // The heap is sampled at the child's first "enter", and the peak growth is tracked on each
        // later output signal.
        qint64 before = -1;
        qint64 most = 0;
        QObject::connect(&f.clones, &AutoCloneCoordinator::progress, [&](const QJsonObject& p) {
            if (p.value("phase") != "enter" || before >= 0)
                return;
            QProcess* child = f.clones.findChild<QProcess*>();
            QVERIFY(child);
            before = kelmtest::heapInUse();
            // After the parent's own reading of each piece.
            QObject::connect(child, &QProcess::readyReadStandardOutput,
                             [&] { most = qMax(most, kelmtest::heapInUse() - before); });
        });
        QVERIFY(f.clones.start(accounts({"endless"}), 0, 1));
        QVERIFY(f.waitEnd(60000));
        QCOMPARE(f.phases().count("loaded:endless"), 1);
        QCOMPARE(f.results().value(0).value("ok").toBool(), true);
        // The bound of 192 KiB is three times the 64 KiB line limit, so a buffer growing with the
        // endless line would fail here.
        QVERIFY2(most < 192 * 1024, qPrintable(QString::number(most)));
    }

    void parallelLimitAndOrder()
    {
        Fixture f;
        const QStringList users = {"slow", "exit3", "ok", "exit4", "crash"};
        f.save(users);
        // With a limit of 2, at most two children run at once, and children start in the order of
        // the list.
        QVERIFY(f.clones.start(accounts(users), 0, 2));
        QVERIFY(f.waitEnd());
        int maxActive = 0;
        QStringList launched;
        for (const QJsonObject& p : f.packets) {
            maxActive = qMax(maxActive, p.value("active").toInt());
            // The parent's own "enter" comes with the child counted.
            if (p.value("phase") == "enter" && !launched.contains(p.value("username").toString()))
                launched << p.value("username").toString();
        }
        QCOMPARE(maxActive, 2);
        QCOMPARE(launched, users);
        QCOMPARE(f.results().size(), 5);
    }

    void watchdogKillsAHungChild()
    {
        Fixture f;
        // The start below asks for a 1 ms timeout, which the floor raises to 30000 as in
        // startRefusalsAndLimits; the hanging child has to end with the timeout message.
        f.clones.setTiming({-29900, 20, 30000}); // the child's limit plus a tiny margin
        f.save({"hang"});
        QVERIFY(f.clones.start(accounts({"hang"}), 1, 1));
        QVERIFY(f.waitEnd());
        QCOMPARE(f.results().size(), 1);
        QCOMPARE(f.results()[0].value("message").toString(), QString::fromUtf8("Quá thời gian chờ"));
    }

    void stopWhileRunning()
    {
        Fixture f;
        f.save({"hang1", "hang2", "hang3"});
        QVERIFY(f.clones.start(accounts({"hang1", "hang2", "hang3"}), 0, 2));
        QTRY_COMPARE(f.clones.status().value("active").toInt(), 2);
        // The second stop must do nothing: only one "stopped" packet appears, no result is
        // emitted, and one balloon is shown.
        f.clones.stop();
        f.clones.stop();
        QVERIFY(f.waitEnd());
        QVERIFY(f.results().isEmpty());
        int stopped = 0;
        for (const QJsonObject& p : f.packets)
            stopped += p.value("phase") == "stopped" ? 1 : 0;
        QCOMPARE(stopped, 1);
        QCOMPARE(f.packets.last().value("stopped"), QJsonValue(true));
        QCOMPARE(f.clones.status().value("running"), QJsonValue(false));
        QCOMPARE(f.balloons.size(), 1);
        // A new run may start.
        QVERIFY(f.clones.start(accounts({"none"}), 0, 0));
        QCOMPARE(f.balloons.size(), 2);
    }

    void realChildren()
    {
        // The children keep their data where the program does.
        QCoreApplication::setApplicationName("KelmVollo");
        Fixture f;
        f.clones.setProgram(kelmtest::binPath("KelmTool"));
        f.clones.setTiming({30000, 200, 1000});
        f.save({"saved"});
        // No play page is configured here: the child enters, waits, and its
        // own time limit ends it with 3.
        QVERIFY(f.clones.start(accounts({"saved", "missing"}), 1500, 2));
        QVERIFY(f.waitEnd(90000));
        QCOMPARE(f.results().size(), 2);
        QHash<QString, QString> messages;
        for (const QJsonObject& r : f.results())
            messages.insert(r.value("username").toString(), r.value("message").toString());
        QCOMPARE(messages.value("missing"), QString::fromUtf8("Chưa lưu đăng nhập trên máy này"));
        QCOMPARE(messages.value("saved"), kelm::ErrorCatalog::userMessage("C1001"));
        QCOMPARE(f.phases().count("enter:saved"), 2); // the parent's and the child's
    }

    // Real children against the fixture portal. The server id picks the play
    // page: "game" holds the movie stand-in, which reports a passed check-in
    // (0; the plug-in needs a real screen, so the children run on Xvfb);
    // "play" loads without a game (the child reports it and waits until its
    // own time limit, 3); "relogin" is sent to the login-game page (4);
    // "hang" never answers (the child's own time limit, 3).
    void realChildrenAgainstThePortal_data()
    {
        QTest::addColumn<QStringList>("users");
        QTest::addColumn<QStringList>("servers");
        QTest::addColumn<int>("parallel");
        QTest::addColumn<QStringList>("codes"); // per user: the exit code the message tells, none for 0
        QTest::newRow("three in sequence")
            << QStringList{"a", "b", "c"} << QStringList{"game", "relogin", "hang"} << 1
            << QStringList{"", "C1002", "C1001"};
        QTest::newRow("two in parallel")
            << QStringList{"d", "e"} << QStringList{"relogin", "play"} << 2 << QStringList{"C1002", "C1001"};
    }
    void realChildrenAgainstThePortal()
    {
        QFETCH(QStringList, users);
        QFETCH(QStringList, servers);
        QFETCH(int, parallel);
        QFETCH(QStringList, codes);
        // Skipped when Xvfb cannot be found, since the movie plug-in needs a real display.
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
            QSKIP("Xvfb is missing (scripts/setup-deps.sh installs xvfb)");
        kelmtest::XDisplay screen;
        QVERIFY(screen.start());
        kelmtest::LocalBackend portal;
        QVERIFY(portal.start());
        const QString base = portal.httpBaseUrl();
        QVERIFY(portal.page("/pplay", "<html><body>game</body></html>"));
        QVERIFY(portal.page("/pgame",
                            "<html><body><embed src='/game/Loading.swf' "
                            "type='application/x-shockwave-flash' width='200' height='100'></body></html>"));
        QVERIFY(portal.routeBytes("*", "/game/Loading.swf", "FWS\x0a movie"));
        QVERIFY(portal.page("/login-game", "<html><body>login</body></html>"));
        // /prelogin redirects to the login-game page with "from=play"; the last check confirms the
        // child followed that redirect.
        QVERIFY(portal.page("/prelogin", "", 302, {{"Location", base + "/login-game?from=play"}}));
        // /phang answers only after 60 s, far beyond the child's own time limit.
        QVERIFY(portal.fault("hang", {{"path", "/phang"}, {"delayMs", 60000}}));
        QTemporaryDir dir;
        QFile file(dir.filePath("deployment.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The %1 in the play URL is filled with the server id, so server "game" opens /pgame and
        // "relogin" opens /prelogin.
        file.write(QJsonDocument(QJsonObject{{"portalPlayGameUrl", base + "/p%1?agree=true"},
                                             {"portalLoginGameUrl", base + "/login-game"},
                                             {"portalCookieDomain", "localhost"}})
                       .toJson());
        file.close();
        qputenv("KELM_DEPLOYMENT_FILE", file.fileName().toUtf8());
        // The children run from a program folder whose Flash folder holds the
        // movie stand-in; once loaded, the movie reports the check-in passed.
        const QString program = dir.filePath("program");
        QVERIFY(QDir().mkpath(program + "/flash"));
        QVERIFY(QFile::copy(kelmtest::binPath("KelmTool"), program + "/KelmTool"));
        QFile::setPermissions(program + "/KelmTool", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The program finds our libraries beside itself.
        QVERIFY(QFile::copy(kelmtest::binPath("libkelm_win32.so"), program + "/libkelm_win32.so"));
        QVERIFY(QFile::copy(QStringLiteral(KELM_MOVIE_PLUGIN), program + "/flash/libnpmovie.so"));
        QFile onload(dir.filePath("onload.js"));
        QVERIFY(onload.open(QIODevice::WriteOnly));
        // The onload script waits until window._zv_invoke exists, then reports a clone.result with
        // value 0.
        onload.write("(function () { var t = setInterval(function () {"
                     " if (typeof window._zv_invoke !== 'function') return; clearInterval(t);"
                     " _zv_invoke('r1', 'clone.result', '{\"value\":0}'); }, 100); return 'waiting'; })()");
        onload.close();
        qputenv("KELM_MOVIE_DIR", dir.path().toUtf8());
        // Only the children see these: this process has its platform already.
        qputenv("DISPLAY", screen.name().toUtf8());
        qputenv("QT_QPA_PLATFORM", "xcb");

        QCoreApplication::setApplicationName("KelmVollo");
        Fixture f;
        f.clones.setProgram(program + "/KelmTool");
        f.clones.setTiming({30000, 200, 1000});
        f.save(users);
        QJsonArray list;
        for (int i = 0; i < users.size(); ++i)
            list.append(QJsonObject{{"username", users[i]}, {"server", servers[i]}});
        // Long enough for a loaded machine to start a child and load a page.
        QVERIFY(f.clones.start(list, 12000, parallel));
        QVERIFY(f.waitEnd(180000));
        // The variables are cleared after the run, so later tests in this process do not pass them
        // on to their children.
        qunsetenv("KELM_DEPLOYMENT_FILE");
        qunsetenv("KELM_MOVIE_DIR");
        qunsetenv("DISPLAY");
        qputenv("QT_QPA_PLATFORM", "offscreen");

        QHash<QString, QString> messages;
        for (const QJsonObject& r : f.results())
            messages.insert(r.value("username").toString(), r.value("message").toString());
        QCOMPARE(messages.size(), users.size());
        for (int i = 0; i < users.size(); ++i) {
            QCOMPARE(messages.value(users[i]),
                     codes[i].isEmpty() ? QString() : kelm::ErrorCatalog::userMessage(codes[i]));
            // Only the "play" and "game" pages load a game page, so only those accounts report
            // "loaded".
            QCOMPARE(f.phases().contains("loaded:" + users[i]), servers[i] == "play" || servers[i] == "game");
        }
        // In sequence a child starts only after the one before ended; in
        // parallel both start before either ends.
        const QStringList phases = f.phases();
        if (parallel == 1) {
            for (int i = 1; i < users.size(); ++i)
                QVERIFY(phases.indexOf("result:" + users[i - 1]) < phases.indexOf("enter:" + users[i]));
        } else {
            QVERIFY(phases.indexOf("enter:" + users[1]) < phases.indexOf("result:" + users[0]));
        }
        QCOMPARE(portal.httpRequests("/login-game").value(0).value("query").toString(),
                 QStringLiteral("from=play"));
    }

    // A child that cannot start is a failed result, and the run still ends once.
    void childThatCannotStartEndsTheRunOnce()
    {
        // The program path does not exist, so each child fails to start and becomes a failed
        // result.
        Fixture f;
        f.clones.setProgram(f.argsDir.filePath("missing"));
        f.save({"a", "b"});
        QVERIFY(f.clones.start(accounts({"a", "b"}), 0, 1));
        QVERIFY(f.waitEnd());
        QCOMPARE(f.results().size(), 2);
        for (const QJsonObject& r : f.results())
            QCOMPARE(r.value("ok"), QJsonValue(false));
        // Processing pending events once more would bring out any late second "finished" before
        // the count is checked.
        QCoreApplication::processEvents();
        QCOMPARE(f.phases().count("finished:"), 1);
        QCOMPARE(f.clones.status().value("running"), QJsonValue(false));
    }

    void destroyedWhileChildrenRun()
    {
        auto f = std::make_unique<Fixture>();
        f->save({"hang"});
        QVERIFY(f->clones.start(accounts({"hang"}), 0, 0));
        QTRY_COMPARE(f->clones.status().value("active").toInt(), 1);
        // Destroying the Fixture while the child runs has to end the child without crashing or
        // emitting further packets.
        f.reset(); // kills the child, reports nothing
    }
};

QTEST_MAIN(TestAutoClone)
#include "test_autoclone.moc"
