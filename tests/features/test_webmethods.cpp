/*
 * Exercises the methods that registerWebMethods puts on a BridgeRouter, calling them directly
 * rather than from a page. Each test builds a fresh Fixture, whose services are wired into
 * WebMethodDeps, then calls methods by name and checks the JSON envelopes that come back.
 * Fixture::call sends a method flagged kFlagSync through dispatchSync and any other method through
 * dispatch, then waits on an AnswerSpy for the answer. Table-driven tests compare whole envelopes,
 * while the other tests check what a call changed in the store, the recorded balloons, the
 * clipboard, the clone settings or files on disk. Tests that drive a file dialog run each row in a
 * child process and answer the dialog from a timer.
 */
#include "../support/answerspy.h"
#include "../support/childrow.h"
#include "../support/testutil.h"
#include "bridge/bridgerouter.h"
#include "core/deviceinfo.h"
#include "core/diskwriter.h"
#include "core/i18n.h"
#include "core/keyvaluestore.h"
#include "core/moduleregistry.h"
#include "features/accountcoordinator.h"
#include "features/accountstore.h"
#include "features/autoclonecoordinator.h"
#include "features/languagecoordinator.h"
#include "features/machinenotifier.h"
#include "features/navigationcontroller.h"
#include "features/webmethods.h"
#include "traypresenter.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTimer>
#include <QtTest>

using kelm::BridgeRouter;

namespace {

// Two minutes, used both as the wait passed to Fixture::call and as the QTRY timeout for calls
// that stay open until a file dialog is answered.
constexpr int kDialogAnswerMs = 120000;

// Malformed text, or text whose top level is an array, gives an empty object here, so a broken
// expected literal cannot pass silently against a real envelope.
QJsonObject json(const QByteArray& text)
{
    return QJsonDocument::fromJson(text).object();
}

// Members are initialised in declaration order, so every member is declared after the members it
// points to. balloons comes before the notifier whose RecordingTray writes into it, nav comes
// before accounts, and accountStore comes before accounts and clones. Collaborators the tested
// methods do not reach are passed as null.
struct Fixture
{
    kelm::KeyValueStore store;
    // Collects each balloon the notifier's tray shows; toastAndClipboard counts them to see which
    // toasts were shown.
    QList<Balloon> balloons;
    kelm::MachineNotifier notifier{std::make_unique<RecordingTray>(&balloons)};
    kelm::NavigationController nav{nullptr};
    // These three values come back unchanged in the session.info envelope that calls_data expects.
    kelm::DeviceInfo device{"machine-1", "AA:BB", "alice"};
    kelm::ModuleContext context;
    kelm::ModuleRegistry modules{&context};
    kelm::LanguageCoordinator language{&store, nullptr, nullptr, {}};
    kelm::AccountStore accountStore;
    kelm::AccountCoordinator accounts{&nav, nullptr, &accountStore, nullptr, nullptr, nullptr};
    kelm::AutoCloneCoordinator clones{&accountStore, nullptr, nullptr};
    BridgeRouter router;

    // Registers every method on the router at construction, so each Fixture is ready to be called
    // as soon as it exists.
    Fixture()
    {
        // Loaded before registration so the methods read and write a loaded store from the first
        // call.
        store.load();
        kelm::WebMethodDeps deps;
        deps.store = &store;
        deps.notifier = &notifier;
        deps.navigation = &nav;
        deps.device = &device;
        deps.modules = &modules;
        deps.accounts = &accountStore;
        deps.clones = &clones;
        // The two coordinators are passed beside deps rather than inside it; the third argument is
        // null in this fixture.
        kelm::registerWebMethods(router, deps, nullptr, &accounts, &language);
    }
    // Synchronous methods through the synchronous entry, the others as a
    // page calls them, answered on a later turn.
    // waitMs: a call that waits on a dialog waits as long as the dialog takes
    // to open and be answered on a busy machine.
    QJsonObject call(const QString& method, const QJsonObject& args = {}, int waitMs = 5000)
    {
        // dispatchSync returns its envelope at once, so sync methods need neither the spy nor an
        // event-loop wait.
        if (router.methodFor(method).flags & kelm::bridge::kFlagSync)
            return router.dispatchSync(method, args);
        // The spy exists before dispatch, so an answer given during dispatch itself is still
        // caught; isEmpty then skips the wait for such an answer.
        kelmtest::AnswerSpy answered(&router);
        router.dispatch("c1", method, args);
        // On timeout an empty object is returned, so the comparison fails on an empty envelope
        // instead of blocking the test.
        if (answered.isEmpty() && !answered.wait(waitMs))
            return {};
        QJsonObject envelope = answered.first();
        // The async id is the "c1" given to dispatch. Blanking it lets the tables write every
        // expected envelope with "id":"" whichever entry answered.
        envelope.insert("id", "");
        return envelope;
    }
};

// Chooses a file in the next file dialog as a user would: accepted once the
// dialog is up and shows the file selected, not on the first turn it exists.
class FileDialogAnswer
{
public:
    // Polling starts at construction, every 10 ms, so the object must exist before the call that
    // opens the dialog and outlive that call's wait.
    explicit FileDialogAnswer(const QString& path) : m_path(path)
    {
        QObject::connect(&m_poll, &QTimer::timeout, [this] { answer(); });
        m_poll.start(10);
    }

private:
    // Called on each tick. Ticks with no modal QFileDialog do nothing. The first tick that finds
    // one selects the path, and a later tick accepts only once selectedFiles is exactly that one
    // path.
    void answer()
    {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        if (dialog->selectedFiles() != QStringList{m_path}) {
            dialog->selectFile(m_path);
            return;
        }
        // Stopped before accepting, so no further tick acts on a dialog that is closing.
        m_poll.stop();
        QMetaObject::invokeMethod(dialog, "accept");
    }

    const QString m_path;
    QTimer m_poll;
};

} // namespace

class TestWebMethods : public QObject
{
    Q_OBJECT
private slots:
    // Runs before every test function and every data row, undoing a language change such as the
    // "lang en" row so that later rows start in "vi".
    void init() { kelm::i18n::setLanguage("vi"); }

    // The rows hold the whole envelope, "id":"" included, and QCOMPARE on objects fails on any
    // extra or missing member.
    void calls_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QByteArray>("args");
        QTest::addColumn<QByteArray>("expected"); // the whole envelope
        QTest::newRow("get missing") << "store.get" << QByteArray("{\"ns\":\"a\",\"key\":\"b\"}")
                                     << QByteArray("{\"id\":\"\",\"ok\":true,\"result\":{\"value\":null}}");
        // A namespace containing a space is not refused; the read answers a null value, as for a
        // key that was never set.
        QTest::newRow("get invalid ns")
            << "store.get" << QByteArray("{\"ns\":\"a b\",\"key\":\"b\"}")
            << QByteArray("{\"id\":\"\",\"ok\":true,\"result\":{\"value\":null}}");
        // "NET" in capitals is still the reserved namespace and is refused with "ns reserved".
        QTest::newRow("set reserved")
            << "store.set" << QByteArray("{\"ns\":\"NET\",\"key\":\"b\",\"value\":1}")
            << QByteArray("{\"error\":{\"code\":\"E_BAD_ARGS\",\"message\":\"ns "
                          "reserved\"},\"id\":\"\",\"ok\":false}");
        // A 65-character key is refused with the same combined message that a failed write gives.
        QTest::newRow("set long key")
            << "store.set" << QByteArray("{\"ns\":\"a\",\"key\":\"" + QByteArray(65, 'k') + "\",\"value\":1}")
            << QByteArray("{\"error\":{\"code\":\"E_BAD_ARGS\",\"message\":\"invalid ns/key or write "
                          "failed\"},\"id\":\"\",\"ok\":false}");
        // " net " is trimmed and matched without regard to case, so removing from it is refused
        // like setting.
        QTest::newRow("remove reserved") << "store.remove" << QByteArray("{\"ns\":\" net \",\"key\":\"b\"}")
                                         << QByteArray("{\"error\":{\"code\":\"E_BAD_ARGS\",\"message\":\"ns "
                                                       "reserved\"},\"id\":\"\",\"ok\":false}");
        // Removing a key that was never set still answers removed:true.
        QTest::newRow("remove missing")
            << "store.remove" << QByteArray("{\"ns\":\"a\",\"key\":\"zz\"}")
            << QByteArray("{\"id\":\"\",\"ok\":true,\"result\":{\"removed\":true}}");
        // An unknown namespace lists as an empty object, not as an error.
        QTest::newRow("list missing") << "store.list" << QByteArray("{\"ns\":\"nothing\"}")
                                      << QByteArray("{\"id\":\"\",\"ok\":true,\"result\":{}}");
        // A value that is blank after trimming counts as missing and answers "lang required".
        QTest::newRow("lang blank") << "ui.setLanguage" << QByteArray("{\"lang\":\"  \"}")
                                    << QByteArray("{\"error\":{\"code\":\"E_BAD_ARGS\",\"message\":\"lang "
                                                  "required\"},\"id\":\"\",\"ok\":false}");
        QTest::newRow("lang unknown") << "ui.setLanguage" << QByteArray("{\"lang\":\"fr\"}")
                                      << QByteArray("{\"error\":{\"code\":\"E_BAD_ARGS\",\"message\":"
                                                    "\"unsupported language\"},\"id\":\"\",\"ok\":false}");
        // The padded " en " is trimmed, and the answer carries the clean code "en".
        QTest::newRow("lang en") << "ui.setLanguage" << QByteArray("{\"lang\":\" en \"}")
                                 << QByteArray("{\"id\":\"\",\"ok\":true,\"result\":{\"lang\":\"en\"}}");
        // A non-http scheme and a missing url get the same refusal text.
        QTest::newRow("open ftp") << "ui.openUrl" << QByteArray("{\"url\":\"ftp://x.test/\"}")
                                  << QByteArray("{\"error\":{\"code\":\"E_BAD_ARGS\",\"message\":\"http/"
                                                "https url required\"},\"id\":\"\",\"ok\":false}");
        QTest::newRow("open empty") << "ui.openUrl" << QByteArray("{}")
                                    << QByteArray("{\"error\":{\"code\":\"E_BAD_ARGS\",\"message\":\"http/"
                                                  "https url required\"},\"id\":\"\",\"ok\":false}");
        // An http(s) address without a host is something else to the opener.
        for (const char* url : {"http://", "https://", "http:javascript:alert(1)", "https:file:///etc/passwd",
                                "http:/%5C%5Cevil.example"})
            QTest::addRow("open %s", url)
                << "ui.openUrl" << QByteArray("{\"url\":\"" + QByteArray(url) + "\"}")
                << QByteArray("{\"error\":{\"code\":\"E_BAD_ARGS\",\"message\":\"http/"
                              "https url required\"},\"id\":\"\",\"ok\":false}");
        // An empty text is refused; the toastAndClipboard test shows that spaces around a
        // non-empty text are kept.
        QTest::newRow("clipboard empty") << "ui.clipboard.write" << QByteArray("{\"text\":\"\"}")
                                         << QByteArray("{\"error\":{\"code\":\"E_BAD_ARGS\",\"message\":"
                                                       "\"text required\"},\"id\":\"\",\"ok\":false}");
        // The string "yes" is not a JSON boolean, so the answer reports gameMode false.
        QTest::newRow("game mode") << "ui.setGameMode" << QByteArray("{\"on\":\"yes\"}")
                                   << QByteArray("{\"id\":\"\",\"ok\":true,\"result\":{\"gameMode\":false}}");
        // The navigation here is built with a null host, and the answer carries an empty screen;
        // the device values come from the Fixture's DeviceInfo.
        QTest::newRow("session")
            << "session.info" << QByteArray("{}")
            << QByteArray("{\"id\":\"\",\"ok\":true,\"result\":{\"deviceId\":\"machine-1\",\"deviceName\":"
                          "\"alice\",\"gameMode\":false,\"mac\":\"AA:BB\",\"screen\":\"\"}}");
        // No module is registered in the Fixture's registry, so the list is an empty array.
        QTest::newRow("modules") << "module.list" << QByteArray("{}")
                                 << QByteArray("{\"id\":\"\",\"ok\":true,\"result\":[]}");
        // A level written in capitals is accepted and logged.
        QTest::newRow("log") << "log.write" << QByteArray("{\"level\":\"ERROR\",\"message\":\"hi\"}")
                             << QByteArray("{\"id\":\"\",\"ok\":true,\"result\":{\"logged\":true}}");
    }
    // A new Fixture per row keeps store writes in one row from being seen by the next.
    void calls()
    {
        QFETCH(QString, method);
        QFETCH(QByteArray, args);
        QFETCH(QByteArray, expected);
        Fixture f;
        QCOMPARE(f.call(method, json(args)), json(expected));
    }

    // Runs several calls on one Fixture, so each step sees the store state left by the steps
    // before it.
    void storeRoundTrip()
    {
        Fixture f;
        QCOMPARE(
            f.call("store.set", json("{\"ns\":\"page\",\"key\":\"k\",\"value\":{\"a\":[1,2]}}")).value("ok"),
            QJsonValue(true));
        // The namespace " page " is trimmed, so it reads back the object written under "page" with
        // its nested array intact.
        QCOMPARE(f.call("store.get", json("{\"ns\":\" page \",\"key\":\"k\"}"))
                     .value("result")
                     .toObject()
                     .value("value"),
                 QJsonValue(json("{\"a\":[1,2]}")));
        // No "value": the key goes, the namespace stays.
        QCOMPARE(f.call("store.set", json("{\"ns\":\"page\",\"key\":\"k\"}")).value("ok"), QJsonValue(true));
        // After the key is removed, listing the namespace gives an empty object rather than an
        // error.
        QCOMPARE(f.call("store.list", json("{\"ns\":\"page\"}")).value("result"), QJsonValue(QJsonObject()));
        // This write is not checked; it only gives the following remove a key to delete.
        f.call("store.set", json("{\"ns\":\"page\",\"key\":\"k2\",\"value\":2}"));
        QCOMPARE(f.call("store.remove", json("{\"ns\":\"page\",\"key\":\"k2\"}")).value("ok"),
                 QJsonValue(true));
        // Checked on the store itself rather than through the bridge, so the removal is seen in
        // the backing store.
        QVERIFY(f.store.value("page", "k2").isUndefined());
        // The reserved namespace is readable.
        f.store.setValue("net", "apiStep", 2);
        // The value is written with setValue on the store directly because store.set refuses this
        // namespace; the read through the bridge still returns it.
        QCOMPARE(f.call("store.get", json("{\"ns\":\"net\",\"key\":\"apiStep\"}"))
                     .value("result")
                     .toObject()
                     .value("value"),
                 QJsonValue(2));
    }

    // Each capability entry names its method under "n". The list must contain these methods and
    // come back already sorted by name.
    void capabilitiesListTheRouter()
    {
        Fixture f;
        const QJsonArray methods = f.call("sys.capabilities").value("result").toArray();
        QStringList names;
        for (const QJsonValue& m : methods)
            names << m.toObject().value("n").toString();
        QVERIFY(names.contains("store.get") && names.contains("sys.info"));
        // Sorting a copy and comparing it with the original proves the order the router gave,
        // without depending on how many methods there are.
        QStringList sorted = names;
        std::sort(sorted.begin(), sorted.end());
        QCOMPARE(names, sorted);
    }

    // A message that starts with a bracketed code the log knows becomes that code, then the
    // "[web]" tag, then the rest with its extra spaces dropped. Any other message is logged after
    // "[web]" as one quoted string, with inner quotes escaped.
    void logWrite_data()
    {
        QTest::addColumn<QString>("level");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("line");
        QTest::newRow("known code") << "info"
                                    << "[#A1003]   shot failed"
                                    << "[#A1003] [web] shot failed";
        QTest::newRow("unknown code") << "error"
                                      << "[#Q9999] x"
                                      << "[web] \"[#Q9999] x\"";
        QTest::newRow("quoted") << "info"
                                << "say \"hi\""
                                << "[web] \"say \\\"hi\\\"\"";
    }
    // The capture is created before the call, and the count must be exactly one, so a line logged
    // twice or with different wording fails.
    void logWrite()
    {
        QFETCH(QString, level);
        QFETCH(QString, message);
        QFETCH(QString, line);
        Fixture f;
        kelmtest::MessageCapture cap;
        f.call("log.write", QJsonObject{{"level", level}, {"message", message}});
        QCOMPARE(cap.count(line), 1);
    }

    // Names are reduced to a bare file name: parent parts are dropped, backslashes count as
    // separators, and the space becomes an underscore. A name left empty is refused with "name
    // required", while ".." is refused with the write error instead.
    void saveTextFile_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("file"); // empty: refused
        QTest::addColumn<QString>("error");
        QTest::newRow("parent part") << "../my notes.txt"
                                     << "my_notes.txt"
                                     << "";
        QTest::newRow("backslashes") << "..\\..\\evil.txt"
                                     << "evil.txt"
                                     << "";
        QTest::newRow("slashes only") << "///"
                                      << ""
                                      << "name required";
        QTest::newRow("two dots") << ".."
                                  << ""
                                  << "cannot write file";
    }
    // For the accepted rows the file must land in desktopOrHomeFolder under the reduced name, and
    // "a\nb" must be written as "a\r\nb".
    void saveTextFile()
    {
        QFETCH(QString, name);
        QFETCH(QString, file);
        QFETCH(QString, error);
        Fixture f;
        const QJsonObject env = f.call("ui.saveTextFile", QJsonObject{{"name", name}, {"text", "a\nb"}});
        if (file.isEmpty()) {
            QCOMPARE(env.value("error").toObject().value("message").toString(), error);
            return;
        }
        const QString path = env.value("result").toObject().value("path").toString();
        QCOMPARE(path, QDir(kelm::desktopOrHomeFolder()).filePath(file));
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), QByteArray("a\r\nb"));
    }

    // Four toasts give three balloons. The second toast with id "t1" adds no balloon, while both
    // toasts without an id are shown.
    void toastAndClipboard()
    {
        Fixture f;
        f.call("ui.toast", json("{\"id\":\"t1\",\"message\":\"m\"}"));
        f.call("ui.toast", json("{\"id\":\"t1\",\"message\":\"m\"}"));
        f.call("ui.toast", json("{\"message\":\"e\"}"));
        f.call("ui.toast", json("{\"message\":\"e\"}"));
        QCOMPARE(f.balloons.size(), 3);
        // The clipboard keeps the surrounding spaces of " x " exactly.
        QCOMPARE(f.call("ui.clipboard.write", json("{\"text\":\" x \"}")).value("ok"), QJsonValue(true));
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral(" x "));
    }

    // Follows the clone settings through the store, where section "clone" holds "servers" and
    // "parallel".
    void cloneSettings()
    {
        Fixture f;
        kelm::AccountRecord bare;
        bare.username = "nocookies";
        // Saves the account with no cookies, so it exists but is listed with ready false.
        f.accountStore.setCookies(bare);
        // With maxParallel 0 in the request, the stored parallel value of 4 is used and kept.
        QVERIFY(f.store.setValue("clone", "parallel", 4));
        const QJsonObject started =
            f.call("clone.start", json("{\"accounts\":[{\"username\":\" NoCookies \",\"server\":101},"
                                       "{\"server\":7}],\"maxParallel\":0}"));
        QCOMPARE(started.value("ok"), QJsonValue(true));
        QCOMPARE(started.value("result").toObject().value("status").toObject().value("maxParallel").toInt(),
                 4);
        const QJsonObject clone = f.store.section("clone");
        // " NoCookies " is trimmed and lower-cased, and its numeric server 101 is stored as the
        // text "101". The entry with no username leaves no trace in the servers map.
        QCOMPARE(clone.value("servers").toObject(), QJsonObject({{"nocookies", "101"}}));
        QCOMPARE(clone.value("parallel").toInt(), 4);
        const QJsonObject listed = f.call("clone.accounts").value("result").toObject();
        QCOMPARE(listed.value("maxParallel").toInt(), 4);
        // The answer caps maxParallel at 10 and reports that cap beside the stored value.
        QCOMPARE(listed.value("maxParallelLimit").toInt(), 10);
        const QJsonObject first = listed.value("accounts").toArray().first().toObject();
        QCOMPARE(first.value("username").toString(), QStringLiteral("nocookies"));
        QCOMPARE(first.value("ready"), QJsonValue(false));
        QCOMPARE(first.value("server").toString(), QStringLiteral("101"));
        // A stated limit is remembered; refusals carry their texts.
        f.call("clone.start",
               json("{\"accounts\":[{\"username\":\"a\",\"server\":\"1\"}],\"maxParallel\":5}"));
        // An explicit maxParallel of 5 replaces the stored 4.
        QCOMPARE(f.store.section("clone").value("parallel").toInt(), 5);
        QCOMPARE(f.call("clone.start", json("{\"accounts\":[]}"))
                     .value("error")
                     .toObject()
                     .value("message")
                     .toString(),
                 QStringLiteral("accounts required"));
        // A start whose only account has no server answers E_DENIED rather than starting.
        const QJsonObject refused = f.call("clone.start", json("{\"accounts\":[{\"username\":\"a\"}]}"));
        QCOMPARE(refused.value("error").toObject().value("code").toString(), QStringLiteral("E_DENIED"));
        QCOMPARE(f.call("clone.stop").value("result").toObject(), QJsonObject({{"stopped", true}}));
        QCOMPARE(f.call("clone.status").value("result").toObject().value("running"), QJsonValue(false));
        QCOMPARE(f.call("account.enter", json("{\"username\":\" \"}"))
                     .value("error")
                     .toObject()
                     .value("message")
                     .toString(),
                 QStringLiteral("username required"));
        // An unknown account answers resumed false rather than an error.
        QCOMPARE(f.call("account.enter", json("{\"username\":\"x\"}")).value("result").toObject(),
                 QJsonObject({{"resumed", false}}));
    }

    // 4194304 is 4 × 1024 × 1024. A file of exactly that size is read whole, and one byte more is
    // refused with "file too large".
    void fileDialogs_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("error");
        QTest::newRow("limit") << 4194304 << "";
        QTest::newRow("over") << 4194305 << "file too large";
    }
    void fileDialogs()
    {
        QFETCH(int, size);
        QFETCH(QString, error);
        // On the offscreen platform a second file dialog in one process does
        // not take its answer, so each row runs in a process of its own.
        if (!kelmtest::inChildRow("KELM_DIALOG_ROW")) {
            // The parent passes only if the child running this row exits with status 0.
            QCOMPARE(kelmtest::runRowInChild("KELM_DIALOG_ROW"), 0);
            return;
        }
        Fixture f;
        // The input file goes where the dialog is pointed, and the folder is created first in case
        // it does not exist in the test environment.
        const QString path = QDir(kelm::desktopOrHomeFolder()).filePath("in.txt");
        QDir().mkpath(kelm::desktopOrHomeFolder());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(size, 'a'));
        file.close();
        // The answering timer is armed before the call, so it can select and accept the dialog
        // while the call waits.
        FileDialogAnswer choose(path);
        const QJsonObject read = f.call("clone.importFile", {}, kDialogAnswerMs);
        // An accepted file's whole text comes back, so its length equals the size that was
        // written.
        if (error.isEmpty())
            QCOMPARE(read.value("result").toObject().value("text").toString().size(), size);
        else
            QCOMPARE(read.value("error").toObject().value("message").toString(), error);

        // Export offers its default name and may be cancelled. Its dialog
        // opens only once the page's call has returned.
        QString offered;
        // callReturned is set as soon as dispatch returns; the lambda copies it when it first sees
        // the dialog, so a dialog opened inside dispatch leaves openedAfterTheCall false.
        bool callReturned = false, openedAfterTheCall = false;
        // Held in a std::function so the lambda can schedule itself again every 10 ms until a
        // modal QFileDialog exists. It captures locals by reference, which stay alive while QTRY
        // below runs the event loop.
        std::function<void()> answer = [&]() {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return QTimer::singleShot(10, answer);
            openedAfterTheCall = callReturned;
            offered = dialog->selectedFiles().value(0);
            // Rejecting the dialog is what the page sees as cancelled:true.
            dialog->reject();
        };
        // Queued before dispatch, so the first look for the dialog happens only on a later turn of
        // the event loop.
        QTimer::singleShot(0, answer);
        kelmtest::AnswerSpy answered(&f.router);
        f.router.dispatch("e", "clone.exportFile", json("{\"text\":\"x\"}"));
        callReturned = true;
        QTRY_COMPARE_WITH_TIMEOUT(answered.size(), 1, kDialogAnswerMs);
        QCOMPARE(answered.first().value("result").toObject(), QJsonObject({{"cancelled", true}}));
        QVERIFY(openedAfterTheCall);
        QCOMPARE(QFileInfo(offered).fileName(), QStringLiteral("clone-accounts.txt"));
        // Without text the call is refused before any dialog is opened, so this plain call needs
        // no answering timer.
        QCOMPARE(f.call("clone.exportFile", json("{}")).value("error").toObject().value("message").toString(),
                 QStringLiteral("text required"));
    }

    // Exported text gets the same line ends as a saved one.
    void exportFile()
    {
        // Runs in a child process, for the same reason as fileDialogs.
        if (!kelmtest::inChildRow("KELM_DIALOG_ROW")) {
            QCOMPARE(kelmtest::runRowInChild("KELM_DIALOG_ROW"), 0);
            return;
        }
        Fixture f;
        QDir().mkpath(kelm::desktopOrHomeFolder());
        const QString path = QDir(kelm::desktopOrHomeFolder()).filePath("out.txt");
        FileDialogAnswer choose(path);
        // The answer names the path chosen in the dialog.
        QCOMPARE(f.call("clone.exportFile", QJsonObject{{"text", "a\nb\n"}}, kDialogAnswerMs)
                     .value("result")
                     .toObject(),
                 QJsonObject({{"saved", true}, {"path", path}}));
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        // "a\nb\n" is written as "a\r\nb\r\n", the same line ends that ui.saveTextFile produces.
        QCOMPARE(saved.readAll(), QByteArray("a\r\nb\r\n"));
    }

    // One Fixture for game entry, method listing, the backend call and updates. The updater
    // collaborators are null here, which gives the update answers checked at the end.
    void gameAndBackend()
    {
        Fixture f;
        QCOMPARE(f.call("game.enter", QJsonObject{{"url", "ftp://x.test/"}})
                     .value("error")
                     .toObject()
                     .value("message")
                     .toString(),
                 QStringLiteral("http/https url required"));
        int asked = 0;
        // The function counts each call and always reports that it took the navigation, because
        // asked is already above zero once incremented.
        f.accounts.setActiveXNavigation([&](const QString&) { return ++asked > 0; });
        QCOMPARE(f.call("game.enter", QJsonObject{{"url", "https://play.test/p"}, {"serverLabel", " S1 "}})
                     .value("result")
                     .toObject(),
                 QJsonObject({{"entered", true}}));
        QCOMPARE(asked, 1);
        QVERIFY(!f.nav.gameMode()); // the ActiveX road took it
        // " S1 " is trimmed before the account coordinator keeps it as the server label.
        QCOMPARE(f.accounts.serverLabel(), QStringLiteral("S1"));
        // When the navigation set with setActiveXNavigation declines, the navigation controller
        // itself enters game mode.
        f.accounts.setActiveXNavigation([](const QString&) { return false; });
        f.call("game.enter", QJsonObject{{"url", "https://play.test/p"}});
        QVERIFY(f.nav.gameMode());
        // describe lists the methods in name order, so the first entry is the alphabetically first
        // method.
        QCOMPARE(f.router.describe().value("methods").toArray().at(0).toObject().value("n").toString(),
                 QStringLiteral("account.current"));
        // Every method reports version 1 except game.enter, which reports 2.
        for (const QJsonValue& m : f.router.describe().value("methods").toArray())
            QCOMPARE(m.toObject().value("v").toInt(), m.toObject().value("n") == "game.enter" ? 2 : 1);

        // A path that is blank after trimming is refused as missing.
        QCOMPARE(f.call("net.call", QJsonObject{{"path", " "}})
                     .value("error")
                     .toObject()
                     .value("message")
                     .toString(),
                 QStringLiteral("path required"));
        QCOMPARE(f.call("update.install").value("error").toObject().value("code").toString(),
                 QStringLiteral("E_INTERNAL"));
        // With no updater wired in, the check still answers, with status 1 and this error code,
        // rather than a refusal.
        const QJsonObject check = f.call("update.check").value("result").toObject();
        QCOMPARE(check.value("status").toInt(), 1);
        QCOMPARE(check.value("errorCode").toString(), QStringLiteral("U1001"));
    }

    // Checks that sys.info reports build 153, its text form "153" and bridge 1, and that
    // sys.language offers two languages.
    void sysInfoWithoutManifest()
    {
        Fixture f;
        const QJsonObject info = f.call("sys.info").value("result").toObject();
        QCOMPARE(info.value("buildNumber").toInt(), 153);
        QCOMPARE(info.value("version").toString(), QStringLiteral("153"));
        QCOMPARE(info.value("bridge").toInt(), 1);
        const QJsonObject lang = f.call("sys.language").value("result").toObject();
        QCOMPARE(lang.value("available").toArray().size(), 2);
    }
};

// QTEST_MAIN here makes a QApplication, which the file dialogs and the clipboard need.
QTEST_MAIN(TestWebMethods)
#include "test_webmethods.moc"
