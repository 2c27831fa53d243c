#include "../support/kelmcryptotest.h"
#include "../support/localbackend.h"
#include "../support/mosquittobroker.h"
#include "../support/testutil.h"
#include "../support/xdisplay.h"
#include "../updater/updatertestutil.h"
#include "core/deployment.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

#include <functional>

// What a user does with KelmTool, end to end: the real program in its own
// program folder on a private X server, against the local backend as
// backend, web-UI origin and game portal, with the movie stand-in as the
// Flash plug-in of that folder, a tray host on the screen and a mosquitto
// broker that the program reaches through the backend's /mqtt over TLS. The
// program trusts the system's roots only: it runs in a private mount
// namespace whose certificate folder also holds the backend's CA
// (tests/support/trust-ca.sh). Each step checks what the user would see:
// windows and their titles, the screen, files on disk, what the backend was
// asked, and what the movie was sent.
//
// The web-UI fixture pages here report what their method calls returned to
// the backend ("/journey/beacon/<name>") and take the user's next action from
// it ("/journey/act.js"), since the test cannot click into a page.
//
// Every wait ends as soon as the program dies while the journey needs it, and
// that step and every later one fail at once with its exit status, the end
// of its log and its crash reports. KELM_JOURNEY_APP_ARGS adds arguments to
// every start of the program (test_journeyfailsfast ends it at once with
// "--clone-worker"); KELM_JOURNEY_ARTEFACTS names the folder of the
// screenshots and logs (build/journey-artefacts by default).

// A wait of the journey, as QTRY_VERIFY2_WITH_TIMEOUT, that also ends when the
// program dies.
#define JOURNEY_TRY2(cond, message, timeoutMs)                                                               \
    do {                                                                                                     \
        waitFor([&] { return bool(cond); }, timeoutMs);                                                      \
        if (appDied())                                                                                       \
            QFAIL(qPrintable(deathReport()));                                                                \
        QVERIFY2(cond, message);                                                                             \
    } while (false)
#define JOURNEY_TRY(cond, timeoutMs) JOURNEY_TRY2(cond, #cond, timeoutMs)
#define JOURNEY_COMPARE(actual, expected, timeoutMs)                                                         \
    do {                                                                                                     \
        waitFor([&] { return (actual) == (expected); }, timeoutMs);                                          \
        if (appDied())                                                                                       \
            QFAIL(qPrintable(deathReport()));                                                                \
        QCOMPARE(actual, expected);                                                                          \
    } while (false)

namespace {

const char* const kJourneyScript = R"JS(
(function(){
  var seq = 0, pending = {};
  window.__zvResolve = function(env){
    var e = typeof env === 'string' ? JSON.parse(env) : env;
    var p = pending[e.id]; if (p) { delete pending[e.id]; p(e); }
  };
  window.journeyCall = function(method, args, done){
    var id = 'j' + (++seq);
    pending[id] = done || function(){};
    zvNative.invoke(id, method, JSON.stringify(args || {}));
  };
  window.journeyBeacon = function(name, data){
    var x = new XMLHttpRequest();
    x.open('GET', '/journey/beacon/' + name + '?d=' + encodeURIComponent(JSON.stringify(data)));
    x.send();
  };
  var done = {};
  try { done = JSON.parse(window.name || '{}'); } catch (e) {}
  function poll(){
    var x = new XMLHttpRequest();
    x.onload = function(){
      if (x.status === 200) {
        var act = null;
        try { act = JSON.parse(x.responseText); } catch (e) {}
        if (act && act.id && !done[act.id]) {
          done[act.id] = 1; window.name = JSON.stringify(done);
          journeyBeacon('acted-' + act.id, {page: location.pathname});
          eval(act.js);
        }
      }
      setTimeout(poll, 200);
    };
    x.onerror = function(){ setTimeout(poll, 500); };
    x.open('GET', '/journey/act.js?t=' + Date.now());
    x.send();
  }
  poll();
})();
)JS";

const char* const kHomePage = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>KelmTool home</title>
<script src="/journey/journey.js"></script></head>
<body style="background:#2b6cb0;color:white;font:24px sans-serif">
<h1>Home</h1><div id="out"></div>
<script>
journeyCall('sys.info', {}, function(info){
  journeyCall('store.set', {ns: 'journey', key: 'visits', value: 1}, function(set){
    journeyCall('store.get', {ns: 'journey', key: 'visits'}, function(got){
      document.getElementById('out').textContent = JSON.stringify(info.result);
      journeyBeacon('home', {info: info, set: set, got: got});
    });
  });
});
</script></body></html>)HTML";

const char* const kServerListPage = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>KelmTool servers</title>
<script src="/journey/journey.js"></script></head>
<body style="background:#276749;color:white;font:24px sans-serif"><h1>Servers</h1>
<script>journeyCall('account.current', {}, function(r){ journeyBeacon('serverlist', r); });</script>
</body></html>)HTML";

const char* const kMqttKey = "journey-device";
const char* const kMqttToken = "journey-device-token";
const char* const kAdminPassword = "journey-admin-password";

QJsonObject readJson(const QByteArray& text)
{
    return QJsonDocument::fromJson(text).object();
}

} // namespace

class TestJourney : public QObject
{
    Q_OBJECT

    kelmtest::XDisplay m_x;
    QProcess m_tray;
    QStringList m_trayWindows; // titles of the tray host's own windows
    kelmtest::MosquittoBroker m_broker;
    kelmtest::LocalBackend m_backend;
    kelmtest::KeyPair m_logKey;
    QTemporaryDir m_work;
    QString m_prog;     // the program folder
    QString m_movieDir; // what the movie saw
    QString m_artefacts;
    QString m_deployment;
    QByteArray m_proxyPlain;
    QByteArray m_newProgram; // the program of the published update

    QProcess m_app;
    bool m_appNeeded = false; // started, and not yet meant to end
    QByteArray m_appErr;      // of the running start
    QByteArray m_appErrAll;   // of every start
    QStringList m_shots;

    QString appData(const QString& kind) const { return m_work.filePath(QStringLiteral("appdata/") + kind); }

    QString dataDir() const { return qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/KelmVollo"); }

    QProcessEnvironment appEnv() const
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("DISPLAY"), m_x.name());
        e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        e.insert(QStringLiteral("KELM_DEPLOYMENT_FILE"), m_deployment);
        e.insert(QStringLiteral("KELM_MOVIE_DIR"), m_movieDir);
        e.insert(QStringLiteral("APPDATA"), appData(QStringLiteral("roaming")));
        e.insert(QStringLiteral("LOCALAPPDATA"), appData(QStringLiteral("local")));
        e.insert(QStringLiteral("BROWSER"), QStringLiteral(KELM_SUPPORT_DIR "/standin-browser.py"));
        return e;
    }

    bool startApp()
    {
        m_appErr.clear();
        m_app.setProcessEnvironment(appEnv());
        m_app.setProcessChannelMode(QProcess::SeparateChannels);
        m_app.setStandardOutputFile(QProcess::nullDevice());
        QStringList args{QStringLiteral(KELM_SUPPORT_DIR "/trust-ca.sh"), m_backend.caFile(),
                         m_work.filePath(QStringLiteral("certs")), m_prog + QStringLiteral("/KelmTool")};
        args << qEnvironmentVariable("KELM_JOURNEY_APP_ARGS").split(QLatin1Char(' '), Qt::SkipEmptyParts);
        m_app.start(QStringLiteral("/bin/bash"), args);
        m_appNeeded = m_app.waitForStarted(60000);
        return m_appNeeded;
    }

    // Whether the program ended while the journey still needs it.
    bool appDied() const { return m_appNeeded && m_app.state() == QProcess::NotRunning; }

    // How the program ended, the end of its log and its crash reports.
    QString deathReport()
    {
        QString out = m_app.exitStatus() == QProcess::CrashExit
                          ? QStringLiteral("KelmTool ended by a signal")
                          : QStringLiteral("KelmTool ended with exit code %1").arg(m_app.exitCode());
        const QStringList log = appLog().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        out += QStringLiteral("\nthe end of its log:\n") + log.mid(qMax(0, log.size() - 40)).join('\n');
        const QDir crashes(dataDir() + QStringLiteral("/crash"));
        const QStringList reports = crashes.entryList({QStringLiteral("*.txt")}, QDir::Files, QDir::Time);
        for (const QString& name : reports)
            out += QStringLiteral("\ncrash report %1:\n").arg(name) +
                   QString::fromUtf8(kelmtest::readFile(crashes.filePath(name)));
        if (reports.isEmpty())
            out += QStringLiteral("\nno crash report");
        return out;
    }

    // What a failed wait for a window shows: the windows, or how the program died.
    QString whatShows() { return appDied() ? deathReport() : m_x.titles().join('|'); }

    // Runs the event loop until the condition holds, the time is up or the
    // program died; whether it holds.
    bool waitFor(const std::function<bool()>& cond, int timeoutMs)
    {
        QElapsedTimer t;
        t.start();
        while (!cond()) {
            if (appDied() || t.elapsed() > timeoutMs)
                return false;
            QTest::qWait(50);
        }
        return true;
    }

    // The program's log lines so far (it writes them to standard error too).
    QString appLog()
    {
        const QByteArray more = m_app.readAllStandardError();
        m_appErr += more;
        m_appErrAll += more;
        return QString::fromUtf8(m_appErr);
    }

    // The program's top-level windows: what shows besides the tray host.
    QStringList appWindows()
    {
        QStringList out = m_x.titles();
        for (const QString& t : m_trayWindows)
            out.removeOne(t);
        return out;
    }

    // A remote command as the backend sends it to this device.
    bool sendCommand(const QJsonObject& cmd)
    {
        return m_broker.publish(QStringLiteral("kelm/cmd/") + QLatin1String(kMqttKey),
                                QJsonDocument(cmd).toJson(QJsonDocument::Compact),
                                QStringLiteral("journey-admin"), QLatin1String(kAdminPassword));
    }

    QList<QJsonObject> beacons(const QString& name)
    {
        QList<QJsonObject> out;
        for (const QJsonObject& r : m_backend.httpRequests(QStringLiteral("/journey/beacon/") + name)) {
            const QUrlQuery q(r.value(QStringLiteral("query")).toString());
            out << readJson(q.queryItemValue(QStringLiteral("d"), QUrl::FullyDecoded).toUtf8());
        }
        return out;
    }

    bool sawRequest(const QString& path) { return !m_backend.httpRequests(path).isEmpty(); }

    // Waits for the running start to end (it may have ended already).
    bool appEnded()
    {
        m_appNeeded = false;
        return m_app.state() == QProcess::NotRunning || m_app.waitForFinished(120000);
    }

    // Whether the portal's play page of a server was asked for.
    bool playPageAsked(const QString& svid)
    {
        for (const QJsonObject& r : m_backend.httpRequests(QStringLiteral("/play-game"))) {
            if (QUrlQuery(r.value("query").toString()).queryItemValue(QStringLiteral("_svid")) == svid)
                return true;
        }
        return false;
    }

    // The user's next action in the page that shows, by id.
    bool act(const QString& id, const QString& js)
    {
        return m_backend.page(
            QStringLiteral("/journey/act.js"),
            QJsonDocument(QJsonObject{{"id", id}, {"js", js}}).toJson(QJsonDocument::Compact), 200, {},
            QStringLiteral("application/json"));
    }

    // What the movie in the running program saw (clone children load it too).
    // The action is taken: no page, of this start or the next, takes it again.
    bool actionTaken() { return m_backend.page(QStringLiteral("/journey/act.js"), "{}", 404); }

    QList<QJsonObject> movieSaw(const QString& fn) { return movieSaw(fn, m_app.processId()); }
    QList<QJsonObject> movieSaw(const QString& fn, qint64 pid)
    {
        QList<QJsonObject> out;
        QFile f(m_movieDir + QStringLiteral("/seen.jsonl"));
        if (!f.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray& line : f.readAll().split('\n')) {
            const QJsonObject o = readJson(line);
            if (o.value(QStringLiteral("fn")).toString() == fn &&
                (pid < 0 || qint64(o.value(QStringLiteral("pid")).toDouble()) == pid))
                out << o;
        }
        return out;
    }

    void screenshot(const QString& name)
    {
        const QString path = m_artefacts + QLatin1Char('/') + name + QStringLiteral(".png");
        QVERIFY2(m_x.grab().save(path), qPrintable(path));
        m_shots << path;
    }

    QString accountFile(const QString& user) const
    {
        return dataDir() + QStringLiteral("/Configs/") +
               QString::fromLatin1(user.toLower().toUtf8().toHex().toUpper()) + QStringLiteral(".zv");
    }

    QJsonObject storeFile()
    {
        const auto r =
            kelmtest::runKelmCrypto({QStringLiteral("read-store"), dataDir() + QStringLiteral("/Store.zv")});
        return readJson(r.out);
    }

    // Keyboard through the menu bar: Alt, then the keys given.
    void menuKeys(const QStringList& keys)
    {
        const auto w = mainWindow();
        m_x.key(w, "Alt_L");
        for (const QString& k : keys)
            m_x.key(w, k.toLatin1().constData());
    }

    // Waits for a box whose title is one of the texts; 0 if none showed.
    kelmtest::XDisplay::WindowId waitForBox(const QStringList& titles, int timeoutMs)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs && !appDied()) {
            for (const QString& title : titles) {
                if (const auto w = m_x.window(title); w && m_x.title(w) == title)
                    return w;
            }
            QTest::qWait(100);
        }
        return 0;
    }

    kelmtest::XDisplay::WindowId mainWindow()
    {
        for (const char* title : {"KelmTool ::", "KelmTool"}) {
            const auto w = m_x.window(QLatin1String(title));
            if (w &&
                (m_x.title(w) == QLatin1String("KelmTool") || m_x.title(w).startsWith(QLatin1String(title))))
                return w;
        }
        return 0;
    }

    // Whether the program folder's updater runs, as a process list shows it.
    bool updaterRunning() const
    {
        const QString updater = QFileInfo(m_prog + QStringLiteral("/updater")).canonicalFilePath();
        for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            if (QFileInfo(QStringLiteral("/proc/") + pid + QStringLiteral("/exe")).symLinkTarget() == updater)
                return true;
        }
        return false;
    }

    // Closes the main window as its close button does and confirms the exit
    // when the program asks.
    // In the game it must ask (the shot is taken of the question).
    void closeMainWindow(const QString& shot = QString())
    {
        m_x.close(mainWindow());
        const auto box = waitForBox({QStringLiteral("Xác nhận thoát"), QStringLiteral("Confirm exit")},
                                    shot.isEmpty() ? 10000 : 60000);
        QVERIFY2(box || shot.isEmpty(), qPrintable(whatShows()));
        if (!box)
            return;
        if (!shot.isEmpty())
            screenshot(shot);
        m_x.key(box, "Tab"); // from Cancel to OK
        m_x.key(box, "Return");
    }

    kelmtest::XDisplay::WindowId waitForMainWindow(int timeoutMs = 120000)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs && !appDied()) {
            if (const auto w = mainWindow())
                return w;
            QTest::qWait(100);
        }
        return 0;
    }

    // The installed version 1.0 of the program folder, and version 2.0 on the
    // update server: the same files but a changed program, signed with the
    // test key that this build trusts.
    bool publishUpdate()
    {
        kelmtest::FileSet oldSet;
        for (QDirIterator it(m_prog, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
            const QString path = it.next();
            oldSet.insert(QDir(m_prog).relativeFilePath(path), kelmtest::readFile(path));
        }
        kelmtest::FileSet newSet = oldSet;
        m_newProgram = oldSet.value("KelmTool") + QByteArray("\nKelmTool 2.0 of the journey\n");
        newSet.insert("KelmTool", m_newProgram);
        const QString site = m_work.filePath(QStringLiteral("update"));
        const QByteArray manifest = kelmtest::manifestFor(newSet, QStringLiteral("2.0"), 200);
        return kelmtest::writeFileSet(site, newSet) &&
               kelmtest::writeFile(site + QStringLiteral("/manifest.json"), manifest) &&
               kelmtest::writeFile(site + QStringLiteral("/manifest.json.sig"),
                                   kelmtest::signManifest(manifest)) &&
               kelmtest::writeFile(m_prog + QStringLiteral("/manifest.json"),
                                   kelmtest::manifestFor(oldSet, QStringLiteral("1.0"), 100)) &&
               kelmtest::writeFile(m_prog + QStringLiteral("/updater.conf"),
                                   QJsonDocument(QJsonObject{{"manifestUrl", m_backend.httpBaseUrl() +
                                                                                 "/update/manifest.json"}})
                                       .toJson()) &&
               m_backend.serve(QStringLiteral("/update/"), site);
    }

    // The proxy loader as the resource list publishes it, encrypted by the
    // independent format helper.
    bool writeProxyResource(const QString& dir, QJsonArray* list)
    {
        m_proxyPlain =
            QByteArray("FWS\x0a") + QByteArray(4, '\0') + QByteArray("journey proxy loader ").repeated(40);
        const auto r = kelmtest::runKelmCrypto(
            {QStringLiteral("write-proxy"), dir + QStringLiteral("/proxyv3.bin")}, m_proxyPlain);
        if (!r.ok)
            return false;
        list->append(QJsonObject{{"name", "proxyv3.bin"},
                                 {"url", m_backend.httpBaseUrl() + QStringLiteral("/res/proxyv3.bin")},
                                 {"hash", QString::fromLatin1(r.out)}});
        return true;
    }

    bool makeProgramFolder()
    {
        m_prog = m_work.filePath(QStringLiteral("KelmTool"));
        const auto r =
            kelmtest::runProcess(QStringLiteral("/bin/bash"),
                                 {QStringLiteral(KELM_SUPPORT_DIR "/make-program-folder.sh"),
                                  QStringLiteral(KELM_BIN_DIR), QStringLiteral(KELM_MOVIE_PLUGIN), m_prog},
                                 60000);
        if (!r.finished || r.exitCode != 0) {
            qWarning("%s", r.err.constData());
            return false;
        }
        return QFile::setPermissions(m_prog + QStringLiteral("/KelmTool"),
                                     QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner) &&
               QFile::setPermissions(m_prog + QStringLiteral("/updater"),
                                     QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
            QSKIP("Xvfb is missing (scripts/setup-deps.sh installs xvfb)");
        QVERIFY(m_work.isValid());
        m_artefacts = qEnvironmentVariable("KELM_JOURNEY_ARTEFACTS", QStringLiteral(KELM_ARTEFACT_DIR));
        QDir(m_artefacts).removeRecursively();
        QVERIFY(QDir().mkpath(m_artefacts));
        m_movieDir = m_work.filePath(QStringLiteral("movie"));
        QVERIFY(QDir().mkpath(m_movieDir + QStringLiteral("/inbox")));
        QVERIFY(QFile::copy(QStringLiteral(KELM_SUPPORT_DIR "/npmovie/onload.js"),
                            m_movieDir + QStringLiteral("/onload.js")));
        QVERIFY(m_x.start());
        QVERIFY(makeProgramFolder());
        // The tray host is up before the program looks for a tray.
        QProcessEnvironment trayEnv = QProcessEnvironment::systemEnvironment();
        trayEnv.insert(QStringLiteral("DISPLAY"), m_x.name());
        m_tray.setProcessEnvironment(trayEnv);
        m_tray.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_tray.setStandardOutputFile(QProcess::nullDevice());
        m_tray.start(QStringLiteral("trayer"),
                     {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                      "--SetDockType", "true", "--transparent", "false"});
        QVERIFY2(m_tray.waitForStarted(30000), "trayer is missing (scripts/setup-deps.sh installs it)");
        JOURNEY_TRY(m_x.hasSystemTray() && m_x.window(QStringLiteral("panel")), 30000);
        m_trayWindows = m_x.titles();
        QVERIFY(m_broker.start({{QLatin1String(kMqttKey),
                                 QLatin1String(kMqttToken),
                                 {QStringLiteral("kelm/cmd/") + QLatin1String(kMqttKey)},
                                 {}},
                                {QStringLiteral("journey-admin"),
                                 QLatin1String(kAdminPassword),
                                 {},
                                 {QStringLiteral("kelm/cmd/#")}}},
                               kelmtest::MosquittoBroker::Cert::Plain));

        m_logKey = kelmtest::generateKeyPair(m_work.path());
        QVERIFY(m_logKey.isValid());
        // The backend opens sealed calls with the signing constants of the
        // program's deployment settings.
        const QJsonObject consts = kelmtest::testDeployment(QByteArray(), QByteArray());
        kelmtest::LocalBackend::Options o;
        o.requestConst1 = consts.value(kelm::DeploymentSettings::ApiRequestSignConst1).toString().toLatin1();
        o.requestConst2 = consts.value(kelm::DeploymentSettings::ApiRequestSignConst2).toString().toLatin1();
        o.replyConst1 = consts.value(kelm::DeploymentSettings::ApiReplySignConst1).toString().toLatin1();
        o.replyConst2 = consts.value(kelm::DeploymentSettings::ApiReplySignConst2).toString().toLatin1();
        o.extraArgs << QStringLiteral("--mqtt-upstream") << QString::number(m_broker.wssPort())
                    << QStringLiteral("--keep-bodies");
        QVERIFY(m_backend.start(o));
        QJsonObject d = kelmtest::testDeployment(m_backend.publicKeyPem(), m_logKey.publicPem);
        const QString http = m_backend.httpBaseUrl();
        // The portal is the same server under its address, so it is another
        // host than the web-UI origin.
        const QString portal = QStringLiteral("http://127.0.0.1:%1").arg(m_backend.port());
        d.insert(kelm::DeploymentSettings::BackendBaseUrl, http);
        d.insert(kelm::DeploymentSettings::WebUiOrigin, http);
        d.insert(kelm::DeploymentSettings::DohResolverUrl, m_backend.dohUrl());
        d.insert(kelm::DeploymentSettings::PortalLoginGameUrl, portal + QStringLiteral("/login-game"));
        d.insert(kelm::DeploymentSettings::PortalPlayGameUrl,
                 portal + QStringLiteral("/play-game?_svid=%1&agree=true"));
        d.insert(kelm::DeploymentSettings::PortalCookieDomain, QStringLiteral("127.0.0.1"));
        d.insert(kelm::DeploymentSettings::MqttKey, QLatin1String(kMqttKey));
        d.insert(kelm::DeploymentSettings::MqttToken, QLatin1String(kMqttToken));
        const QString res = m_work.filePath(QStringLiteral("res"));
        QVERIFY(QDir().mkpath(res));
        QJsonArray resources;
        QVERIFY(writeProxyResource(res, &resources));
        d.insert(kelm::DeploymentSettings::ResourceList, resources);
        QVERIFY(m_backend.serve(QStringLiteral("/res/"), res));
        QVERIFY(publishUpdate());
        m_deployment = m_work.filePath(QStringLiteral("deployment.json"));
        QVERIFY(kelmtest::useDeployment(d, m_deployment));

        QVERIFY(m_backend.page(QStringLiteral("/journey/journey.js"), kJourneyScript, 200, {},
                               QStringLiteral("text/javascript")));
        QVERIFY(m_backend.page(QStringLiteral("/clientui/kt/home.html"), kHomePage));
        QVERIFY(m_backend.page(QStringLiteral("/clientui/kt/serverlist.html"), kServerListPage));
        QVERIFY(m_backend.page(QStringLiteral("/journey/opened"), "<html><body>opened</body></html>"));
    }

    void cleanupTestCase()
    {
        if (m_app.state() != QProcess::NotRunning) {
            m_app.kill();
            m_app.waitForFinished(30000);
        }
        if (m_tray.state() != QProcess::NotRunning) {
            m_tray.terminate();
            m_tray.waitForFinished(10000);
        }
        // What the program logged and the movie saw, kept with the screenshots.
        appLog();
        kelmtest::writeAll(m_artefacts + QStringLiteral("/kelmtool.log"), m_appErrAll);
        QFile::copy(m_movieDir + QStringLiteral("/seen.jsonl"),
                    m_artefacts + QStringLiteral("/movie-seen.jsonl"));
        // What the backend saw, for the log of a failed run.
        QStringList seen;
        for (const QJsonObject& r : m_backend.httpRequests())
            seen << r.value("method").toString() + QLatin1Char(' ') + r.value("path").toString() +
                        QLatin1Char(' ') + QString::number(r.value("status").toInt());
        seen.removeDuplicates();
        qInfo("backend saw: %s", qPrintable(seen.join(QStringLiteral(", "))));
        if (!m_shots.isEmpty())
            qInfo("screenshots: %s", qPrintable(m_shots.join(QStringLiteral(", "))));
    }

    // A step after the program died fails at once.
    void init()
    {
        if (appDied())
            QFAIL(qPrintable(deathReport()));
    }

    // First start: the window shows, the splash gives way to the web-UI home
    // page, whose method calls answer, and the update check asks the update
    // server without showing anything.
    void firstStartShowsTheHomePage()
    {
        QVERIFY(startApp());
        QVERIFY2(waitForMainWindow(), qPrintable(whatShows()));
        screenshot(QStringLiteral("00-first-window"));
        JOURNEY_TRY(!beacons(QStringLiteral("home")).isEmpty(), 120000);
        const QJsonObject home = beacons(QStringLiteral("home")).first();
        QVERIFY2(home.value("info").toObject().value("ok").toBool(),
                 qPrintable(QJsonDocument(home).toJson()));
        QCOMPARE(home.value("set").toObject().value("ok").toBool(), true);
        QCOMPARE(home.value("info").toObject().value("result").toObject().value("app").toString(),
                 QStringLiteral("1.0"));
        QVERIFY2(home.value("got").toObject().value("result").toObject().value("value").toInt() == 1,
                 QJsonDocument(home).toJson().constData());
        JOURNEY_TRY(appLog().contains(QStringLiteral("[startup] reveal webview")), 60000);
        screenshot(QStringLiteral("01-home"));
        QCOMPARE(m_x.title(mainWindow()), QStringLiteral("KelmTool"));
        // The update check after the start asks the update server and shows nothing.
        JOURNEY_TRY(sawRequest(QStringLiteral("/update/manifest.json")), 60000);
        JOURNEY_TRY(appLog().contains(QStringLiteral("[UpdateCheck] passive -> available=true remote=2.0")),
                    60000);
        QCOMPARE(appWindows(), QStringList{QStringLiteral("KelmTool")});
        // The encrypted log on disk says the same to whoever holds the log key.
        const QStringList logs =
            QDir(dataDir() + QStringLiteral("/logs")).entryList({QStringLiteral("*.log")});
        QCOMPARE(logs.size(), 1);
        JOURNEY_TRY(kelmtest::logTexts(
                        kelmtest::decryptLog(m_logKey, dataDir() + QStringLiteral("/logs/") + logs.first()))
                        .contains(QStringLiteral("[UpdateCheck] passive -> available=true remote=2.0")),
                    60000);
    }

    // Remote commands from the broker reach the running program: "navigate"
    // shows the server list with the command's notice beside the tray, and
    // "open_url" opens the address in the user's browser, once per command.
    void remoteCommands()
    {
        JOURNEY_TRY(appLog().contains(QStringLiteral("[MqttChannel] connected + subscribed kelm/cmd/") +
                                      QLatin1String(kMqttKey)),
                    60000);
        const int lists = beacons(QStringLiteral("serverlist")).size();
        const QVector<kelmtest::XDisplay::WindowId> before = m_x.windows();
        QVERIFY(
            sendCommand({{"id", "journey-navigate"},
                         {"action", QJsonObject{{"type", "navigate"},
                                                {"payload", QJsonObject{{"screen", "serverlist.html"}}}}},
                         {"notice", QJsonObject{{"title", "KelmTool"}, {"message", "Máy chủ mới đã mở"}}}}));
        JOURNEY_TRY(beacons(QStringLiteral("serverlist")).size() > lists, 60000);
        // The notice is a balloon window of its own, pointing into the tray.
        const QRect panel = m_x.geometry(m_x.window(QStringLiteral("panel")));
        const auto balloon = [&] {
            for (const auto w : m_x.windows()) {
                if (!before.contains(w) && m_x.geometry(w).width() > 64)
                    return m_x.geometry(w);
            }
            return QRect();
        };
        JOURNEY_TRY(balloon().isValid(), 30000);
        QVERIFY2(balloon().adjusted(-8, -8, 8, 8).intersects(panel), qPrintable(m_x.titles().join('|')));
        screenshot(QStringLiteral("01a-remote-command"));

        const QString page = m_backend.httpBaseUrl() + QStringLiteral("/journey/opened");
        const QJsonObject open{
            {"id", "journey-open"},
            {"action", QJsonObject{{"type", "open_url"}, {"payload", QJsonObject{{"url", page}}}}}};
        QVERIFY(sendCommand(open));
        JOURNEY_TRY(!m_backend.httpRequests(QStringLiteral("/journey/opened")).isEmpty(), 60000);
        QCOMPARE(m_backend.httpRequests(QStringLiteral("/journey/opened"))
                     .first()
                     .value("headers")
                     .toObject()
                     .value("User-Agent")
                     .toString(),
                 QStringLiteral("KelmStandinBrowser/1"));
        // The same command again opens nothing; the next one does.
        QVERIFY(sendCommand(open));
        QJsonObject again = open;
        again.insert("id", "journey-open-2");
        QVERIFY(sendCommand(again));
        JOURNEY_TRY(m_backend.httpRequests(QStringLiteral("/journey/opened")).size() == 2, 60000);
    }

    // The user logs into the portal twice through its login form: the window
    // gets the keyboard, then the name, Tab, the password, Return (sent empty
    // first, the portal says what is missing). Each login is saved as
    // an account file with the portal's cookies, reported to the backend, and
    // leads to the server list, which shows the account, as the title does.
    void savingTwoAccounts()
    {
        const QStringList users{QStringLiteral("JourneyUser1"), QStringLiteral("JourneyUser2")};
        const int lists = beacons(QStringLiteral("serverlist")).size();
        const QString helper = QStringLiteral("[vl] them script phu vao man dang nhap");
        for (int i = 0; i < users.size(); ++i) {
            const QString name = users[i].toLower();
            const int helped = appLog().count(helper);
            QVERIFY(
                act(QStringLiteral("login%1").arg(i), QStringLiteral("journeyCall('account.login', {});")));
            // The login helper puts the cursor into the name field as the page shows.
            JOURNEY_TRY(appLog().count(helper) > helped, 60000);
            QVERIFY(actionTaken());
            QVERIFY2(appLog().contains(helper + QStringLiteral(" (cached)")), qPrintable(appLog()));
            const auto w = mainWindow();
            m_x.focus(w);
            JOURNEY_TRY(m_x.hasFocus(w), 30000);
            if (i == 0) {
                // Sent empty, the form comes back with the portal's error.
                m_x.key(w, "Return");
                JOURNEY_TRY(appLog().count(helper) > helped + 1, 60000);
                const QList<QJsonObject> posts = m_backend.httpRequests(QStringLiteral("/login-game"));
                QVERIFY(!posts.isEmpty() && posts.last().value("method").toString() == QLatin1String("POST"));
                QCOMPARE(posts.last().value("status").toInt(), 200);
                screenshot(QStringLiteral("02-login-error"));
            }
            const QString password = QStringLiteral("Pass word%1").arg(i);
            m_x.type(w, users[i]);
            m_x.key(w, "Tab");
            m_x.type(w, password);
            m_x.key(w, "Return");
            JOURNEY_TRY(QFile::exists(accountFile(name)), 60000);
            // The portal got what was typed.
            const QList<QJsonObject> posts = m_backend.httpRequests(QStringLiteral("/login-game"));
            QVERIFY(!posts.isEmpty());
            const QUrlQuery form(posts.last().value("body").toString().replace('+', ' '));
            QCOMPARE(form.queryItemValue(QStringLiteral("u"), QUrl::FullyDecoded), users[i]);
            QCOMPARE(form.queryItemValue(QStringLiteral("p"), QUrl::FullyDecoded), password);
            // The file holds the portal's login as it sent it on to its server list.
            const QString sent = m_backend.httpRequests(QStringLiteral("/server-game"))
                                     .last()
                                     .value("headers")
                                     .toObject()
                                     .value("Cookie")
                                     .toString();
            const QRegularExpression auth(QStringLiteral("vngauth=([0-9a-f]+)"));
            QVERIFY2(sent.contains(QStringLiteral("acn=") + users[i]) && auth.match(sent).hasMatch(),
                     qPrintable(sent));
            const auto r = kelmtest::runKelmCrypto({QStringLiteral("read-account"), accountFile(name),
                                                    QStringLiteral("--deployment"), m_deployment});
            QVERIFY2(r.ok && r.out.contains(name.toUtf8()) &&
                         r.out.contains(auth.match(sent).captured(1).toUtf8()),
                     r.out + r.err);
            QCOMPARE(kelmtest::modeOf(accountFile(name)) & 077, 0);
            JOURNEY_TRY(beacons(QStringLiteral("serverlist")).size() == lists + i + 1, 60000);
            QVERIFY2(
                QJsonDocument(beacons(QStringLiteral("serverlist")).last()).toJson().contains(name.toUtf8()),
                QJsonDocument(beacons(QStringLiteral("serverlist")).last()).toJson().constData());
            // The title shows the account, masked.
            JOURNEY_COMPARE(
                m_x.title(mainWindow()),
                QStringLiteral("KelmTool :: ") + name.left(2) + QStringLiteral("***") + name.right(3), 60000);
        }
        QStringList saved;
        for (const QJsonObject& r : m_backend.httpRequests(QStringLiteral("/api/v5/zing/save")))
            saved << r.value("sealed").toObject().value("payload").toObject().value("account").toString();
        QCOMPARE(saved, (QStringList{QStringLiteral("journeyuser1"), QStringLiteral("journeyuser2")}));
        screenshot(QStringLiteral("02-server-list"));
    }

    // Clone check-in of both accounts: two copies of the program, each logged
    // in with its saved cookies, open their server's play page, whose movie
    // reports the check-in done.
    void cloneCheckInOfBothAccounts()
    {
        QVERIFY(act(QStringLiteral("clone"),
                    QStringLiteral(
                        "journeyCall('clone.start', {accounts: [{username: 'journeyuser1', server: '11'},"
                        " {username: 'journeyuser2', server: '12'}], timeoutMs: 90000, maxParallel: 2},"
                        " function(r){ journeyBeacon('clone-started', r);"
                        "  var t = setInterval(function(){"
                        "   var s = JSON.parse(zvNative.invokeSync('clone.status', '{}'));"
                        "   var st = s.result || s.data || s;"
                        "   if (st.running === false) { clearInterval(t); journeyBeacon('clone-done', st); }"
                        "  }, 500); });")));
        JOURNEY_TRY(!beacons(QStringLiteral("clone-started")).isEmpty(), 60000);
        QVERIFY(actionTaken());
        QVERIFY2(beacons(QStringLiteral("clone-started")).first().value("ok").toBool(),
                 QJsonDocument(beacons(QStringLiteral("clone-started")).first()).toJson().constData());
        JOURNEY_TRY2(m_x.window(QString::fromUtf8("KelmTool — journeyuser1")), qPrintable(whatShows()),
                     120000);
        JOURNEY_TRY2(m_x.window(QString::fromUtf8("KelmTool — journeyuser2")), qPrintable(whatShows()),
                     120000);
        screenshot(QStringLiteral("03-clone-children"));
        JOURNEY_TRY(!beacons(QStringLiteral("clone-done")).isEmpty(), 180000);
        const QJsonObject done = beacons(QStringLiteral("clone-done")).first();
        QCOMPARE(done.value("total").toInt(), 2);
        QCOMPARE(done.value("index").toInt(), 2);
        QVERIFY2(done.value("success").toInt() == 2, QJsonDocument(done).toJson().constData());
        // Each child asked for its own server's play page with its own login.
        QHash<QString, QString> cookieBySvid;
        for (const QJsonObject& r : m_backend.httpRequests(QStringLiteral("/play-game"))) {
            const QUrlQuery q(r.value("query").toString());
            cookieBySvid.insert(q.queryItemValue("_svid"),
                                r.value("headers").toObject().value("Cookie").toString());
        }
        QVERIFY2(cookieBySvid.value("11").contains("acn=JourneyUser1"), qPrintable(cookieBySvid.value("11")));
        QVERIFY2(cookieBySvid.value("12").contains("acn=JourneyUser2"), qPrintable(cookieBySvid.value("12")));
        // And each child's movie loaded.
        QSet<qint64> moviePids;
        for (const QJsonObject& o : movieSaw(QStringLiteral("load"), -1))
            moviePids.insert(qint64(o.value("pid").toDouble()));
        QVERIFY(moviePids.size() >= 2);
        JOURNEY_TRY(!m_x.window(QString::fromUtf8("KelmTool — ")), 60000);
    }

    // The language menu switches to English: the choice is stored and the
    // program's own boxes speak English from then on.
    void switchingToEnglish()
    {
        menuKeys({QStringLiteral("Left"), QStringLiteral("Down"), QStringLiteral("Down"),
                  QStringLiteral("Return")});
        JOURNEY_TRY(appLog().contains(QStringLiteral("[lang] ngon ngu giao dien: en")), 60000);
        JOURNEY_COMPARE(storeFile().value("ui").toObject().value("lang").toString(), QStringLiteral("en"),
                        60000);
        screenshot(QStringLiteral("04-english"));
    }

    // The server list page enters the game: the play page shows in the game view, the
    // movie gets the proxy loader from memory (the backend never sees the
    // request for it), and the game reaches the program through its page.
    void enteringTheGame()
    {
        // The clone children fetched the portal's own loader; this start must not.
        const int loaderFetches = m_backend.httpRequests(QStringLiteral("/game/Loading.swf")).size();
        QVERIFY(act(QStringLiteral("enter"),
                    QStringLiteral(
                        "journeyCall('game.enter', {url: 'http://127.0.0.1:%1/play-game?_svid=7&agree=true', "
                        "serverLabel: 'Sv 7'});")
                        .arg(m_backend.port())));
        JOURNEY_TRY(playPageAsked(QStringLiteral("7")), 60000);
        QVERIFY(actionTaken());
        JOURNEY_TRY(!movieSaw(QStringLiteral("load")).isEmpty(), 60000);
        const QJsonObject load = movieSaw(QStringLiteral("load")).first().value("arg").toObject();
        QVERIFY2(load.value("url").toString().endsWith(QStringLiteral("/game/Loading.swf")),
                 qPrintable(load.value("url").toString()));
        QCOMPARE(load.value("bytes").toInt(), m_proxyPlain.size());
        QCOMPARE(load.value("head").toString(), QStringLiteral("FWS"));
        QCOMPARE(m_backend.httpRequests(QStringLiteral("/game/Loading.swf")).size(), loaderFetches);
        // The game channel answers the movie's first call.
        JOURNEY_TRY(!movieSaw(QStringLiteral("_zv_resolve")).isEmpty(), 60000);
        const QJsonObject answer = movieSaw(QStringLiteral("_zv_resolve")).first().value("arg").toObject();
        QCOMPARE(answer.value("id").toString(), QStringLiteral("movie-1"));
        // It speaks the language the user chose.
        QCOMPARE(answer.value("result").toObject().value("lang").toString(), QStringLiteral("en"));
        screenshot(QStringLiteral("05-game"));
    }

    // The movie's own menu item sits in the utilities menu; a click on it
    // reaches the movie as its event.
    void theGamesMenuItem()
    {
        JOURNEY_TRY(movieSaw(QStringLiteral("_zv_resolve")).size() >= 2, 60000);
        const QJsonObject added = movieSaw(QStringLiteral("_zv_resolve")).at(1).value("arg").toObject();
        QCOMPARE(added.value("id").toString(), QStringLiteral("movie-2"));
        QVERIFY2(added.value("ok").toBool(), QJsonDocument(added).toJson().constData());
        const int windows = m_x.titles().size();
        menuKeys(
            {QStringLiteral("Right"), QStringLiteral("Right"), QStringLiteral("Down"), QStringLiteral("Up")});
        JOURNEY_TRY(m_x.titles().size() > windows, 30000); // the open menu
        screenshot(QStringLiteral("06-game-menu"));
        m_x.key(mainWindow(), "Return");
        JOURNEY_TRY(!movieSaw(QStringLiteral("_zv_event")).isEmpty(), 60000);
        QVERIFY(QJsonDocument(movieSaw(QStringLiteral("_zv_event")).first())
                    .toJson()
                    .contains("movieItemClicked"));
    }

    // The utilities menu's first item saves a picture of the game window on the desktop.
    void aScreenshotFromTheMenu()
    {
        const QString folder = qEnvironmentVariable("HOME") + QStringLiteral("/Desktop/KelmScreenShot");
        menuKeys({QStringLiteral("Right"), QStringLiteral("Right"), QStringLiteral("Down"),
                  QStringLiteral("Return")});
        JOURNEY_TRY(!QDir(folder).entryList({QStringLiteral("*.png")}, QDir::Files).isEmpty(), 60000);
        const QString shot =
            folder + QLatin1Char('/') + QDir(folder).entryList({QStringLiteral("*.png")}).first();
        JOURNEY_TRY(!QImage(shot).isNull(), 30000);
        QVERIFY2(QImage(shot).width() >= 640, qPrintable(QString::number(QImage(shot).width())));
        QFile::copy(shot, m_artefacts + QStringLiteral("/07-program-screenshot.png"));
    }

    // Clear cache from the game's menu: confirmed, it empties Flash Player's
    // data folders but its own settings, and reports the steps this machine
    // lacks.
    void clearingTheCache()
    {
        const QString flash = appData(QStringLiteral("roaming")) + QStringLiteral("/Macromedia/Flash Player");
        const QString sharedObject = flash + QStringLiteral("/#SharedObjects/ABCD1234/127.0.0.1/game.sol");
        QVERIFY(kelmtest::writeFile(sharedObject, "game data"));
        QVERIFY(
            QFile::exists(flash + QStringLiteral("/macromedia.com/support/flashplayer/sys/settings.sol")));
        const QImage game = m_x.grab();
        menuKeys({QStringLiteral("Left"), QStringLiteral("Return")});
        const auto box = waitForBox({QStringLiteral("Clear cache")}, 60000);
        QVERIFY2(box, qPrintable(whatShows()));
        screenshot(QStringLiteral("08-clear-cache"));
        // Notices of earlier steps may still show; the cleaning's is a new window.
        const QVector<kelmtest::XDisplay::WindowId> before = m_x.windows();
        const QRect boxArea = m_x.geometry(box);
        m_x.key(box, "Tab"); // from Cancel to OK
        m_x.key(box, "Return");
        // The program says beside the tray that the cleaning has begun: a
        // notice window shows. It may come and go while the box is still
        // closing on a loaded machine, so it is watched for from the click on;
        // the shot is of the first notice once the game shows again where the
        // box was.
        bool noticeSeen = false;
        bool shot = false;
        const auto watchNotice = [&] {
            bool showing = false;
            for (const auto w : m_x.windows())
                showing = showing || !before.contains(w);
            noticeSeen = noticeSeen || showing;
            const bool boxGone = !m_x.window(QStringLiteral("Clear cache"));
            if (showing && boxGone && !shot) {
                const QImage screen = m_x.grab();
                const QString path = m_artefacts + QStringLiteral("/08a-cache-notice.png");
                if (screen.copy(boxArea) == game.copy(boxArea) && screen.save(path)) {
                    m_shots << path;
                    shot = true;
                }
            }
            return noticeSeen && boxGone;
        };
        JOURNEY_TRY2(watchNotice(), qPrintable(whatShows()), 30000);
        JOURNEY_TRY(!QFile::exists(sharedObject), 60000);
        QVERIFY(
            QFile::exists(flash + QStringLiteral("/macromedia.com/support/flashplayer/sys/settings.sol")));
        JOURNEY_TRY(appLog().contains(QStringLiteral("[#A1001]")), 240000);
        // The steps this machine lacks are told in a notice too.
        if (!shot)
            JOURNEY_TRY(watchNotice() && shot, 30000);
    }

    // Closing the window: in the game the program asks first; then it offers
    // the update found at the start, and the user takes it.
    void closingTheWindowTakesTheUpdate()
    {
        closeMainWindow(QStringLiteral("09-exit-confirmation"));
        const auto ask = waitForBox({QStringLiteral("Update")}, 60000);
        QVERIFY2(ask, qPrintable(whatShows()));
        screenshot(QStringLiteral("10-update-on-close"));
        m_x.key(ask, "Tab"); // from No to Yes
        m_x.key(ask, "Return");
        QVERIFY(appEnded());
        QCOMPARE(m_app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_app.exitCode(), 0);
        QVERIFY(appLog().contains(QStringLiteral("[SelfUpdate] spawn updater.exe --wait-pid")));
    }

    // The updater replaces the program once it has ended, and the next start
    // runs the new version.
    void theNextStartRunsTheNewVersion()
    {
        JOURNEY_TRY(readJson(kelmtest::readFile(m_prog + QStringLiteral("/manifest.json")))
                            .value("fullVersion")
                            .toString() == QLatin1String("2.0"),
                    180000);
        JOURNEY_TRY(!updaterRunning(), 120000);
        QCOMPARE(kelmtest::readFile(m_prog + QStringLiteral("/KelmTool")), m_newProgram);
        QVERIFY(sawRequest(QStringLiteral("/update/KelmTool")));

        QVERIFY(startApp());
        QVERIFY2(waitForMainWindow(), qPrintable(whatShows()));
        JOURNEY_TRY(appLog().contains(QStringLiteral("[lang] ngon ngu giao dien khi khoi dong: en")), 60000);
        QCOMPARE(kelmtest::readFile(QStringLiteral("/proc/%1/exe").arg(m_app.processId())), m_newProgram);
        // Its home page shows the new version.
        JOURNEY_TRY(beacons(QStringLiteral("home")).size() >= 2, 120000);
        const QJsonObject info =
            beacons(QStringLiteral("home")).last().value("info").toObject().value("result").toObject();
        QCOMPARE(info.value("app").toString(), QStringLiteral("2.0"));
        QCOMPARE(info.value("buildNumber").toInt(), 200);
        JOURNEY_TRY(appLog().contains(QStringLiteral("[UpdateCheck] passive -> available=false")), 60000);
        closeMainWindow();
        QVERIFY(appEnded());
        QCOMPARE(m_app.exitCode(), 0);
        // Nothing asked on the way out: no update was pending.
        QVERIFY(!appLog().contains(QStringLiteral("[SelfUpdate] spawn updater.exe")));
    }
};

QTEST_GUILESS_MAIN(TestJourney)
#include "test_journey.moc"
