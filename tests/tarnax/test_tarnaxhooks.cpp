/*
 * A Qt Test suite for TarnaxHooks, run from a private copy of the program. initTestCase installs
 * the fake control image in the loader's folder, loads it, and keeps its handle in m_module, which
 * most tests fetch through. Before each test, init resets the scripted network and the counters
 * and sets m_filter as the request filter; cleanup clears it. Tests that hook another image
 * uninstall first and reinstall on m_module at the end, so the next test finds the hooks as
 * before. Several tests build PE images with pegenerator, load them, and then change fields of the
 * mapped image to check bounds checks, slot protection and byte-exact restoring.
 */
#include "native/tarnax/tarnax.h"
#include "platform/win32/win32_testing.h"
#include "win32/fakeflash.h"
#include "win32/pegenerator.h"
#include "win32/privateprogram.h"

#include <QDir>
#include <QSemaphore>
#include <QtTest>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <sys/mman.h>
#include <thread>

namespace fake = kelm::fakeflash;
using kelm::FlashRequest;
using kelm::TarnaxHooks;
using kelm::TarnaxLoader;

namespace {

// A slot of a hostile image need not be aligned.
void* slotValueOf(void** slot)
{
    void* value;
    // memcpy reads the pointer without requiring alignment, which a plain dereference of slot
    // would.
    std::memcpy(&value, slot, sizeof value);
    return value;
}

// Points the address table of the image's import descriptor `index` at
// `rva`, as a hostile image could have it: the loader bound the slots where
// they were, so they are left as they are.
bool moveAddressTable(HMODULE image, int index, std::uint32_t rva)
{
    // base + 0x3C holds the NT headers' offset. + 24 skips the signature and COFF header, and +
    // 120 reaches data directory 1, the imports. Descriptors are 20 bytes each, with the address
    // table RVA at +16. The page is made writable only for the write, and the result says whether
    // both protection changes succeeded.
    auto* base = reinterpret_cast<std::uint8_t*>(image);
    std::uint32_t nt, directory;
    std::memcpy(&nt, base + 0x3C, 4);
    std::memcpy(&directory, base + nt + 24 + 120, 4);
    void* table = base + directory + 20 * index + 16;
    DWORD old = 0;
    if (!VirtualProtect(table, 4, PAGE_READWRITE, &old))
        return false;
    std::memcpy(table, &rva, 4);
    return VirtualProtect(table, 4, old, &old);
}

// How long a wait of this test may take before it fails: generous, so that
// only a hang (a fault) runs out of it, long before the run's own limit.
constexpr int kWaitMs = 30000;

// Records each request as "source verb url" and each served URL under the mutex, because calls can
// come from other threads. It then runs act, if one is set, to change the request.
class Filter : public kelm::FlashRequestFilter
{
public:
    std::function<void(FlashRequest&)> act;
    QStringList seen;
    QStringList served;
    QMutex mutex;
    void filterRequest(FlashRequest& r) override
    {
        {
            QMutexLocker lock(&mutex);
            seen << r.source + " " + r.verb + " " + r.url;
        }
        if (act)
            act(r);
    }
    void onServed(const QString& url) override
    {
        QMutexLocker lock(&mutex);
        served << url;
    }
};

// Counts calls, keeps the items it was shown and returns answer. The tests use -1 to decline,
// which brings the control's own menu, and other values as the chosen command.
class MenuHandler : public kelm::FlashContextMenuHandler
{
public:
    int answer = 0;
    QList<kelm::FlashMenuItem> items;
    int calls = 0;
    int showMenu(const QList<kelm::FlashMenuItem>& i, int, int) override
    {
        ++calls;
        items = i;
        return answer;
    }
};

} // namespace

class TestTarnaxHooks : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup() { TarnaxHooks::setRequestFilter(nullptr); }
    void installsEveryRowInOrder();
    void typeInformationResolvesNames();
    void winInetThroughTheFilter_data();
    void winInetThroughTheFilter();
    void monikerThroughTheFilter_data();
    void monikerThroughTheFilter();
    void filterThatThrowsIsContained();
    void badInputStaysContained();
    void settingTheFilterWaitsForCallsInFlight();
    void contextMenu();
    void npapiPluginPatchedOnce();
    void uninstallRestoresEverySlot();
    void uninstallRestoresSlotProtection_data();
    void uninstallRestoresSlotProtection();
    void overlappingSlotsRestoredAsLoaded_data();
    void overlappingSlotsRestoredAsLoaded();
    void menuSwitchedOff();
    void moduleWithoutNamedMonikerImport();
    void hostileImportTable_data();
    void hostileImportTable();
    void slotOfTwoImportRowsPatchedOnce();
    void controlWithoutMenuImportKeepsThePluginsMenu();

private:
    HMODULE loadImage(const QString& fileName, const kelm::testsupport::PeImageSpec& spec);

    HMODULE m_module = nullptr;
    HWND m_owner = nullptr;
    Filter m_filter;
};

void TestTarnaxHooks::initTestCase()
{
    // The variable is cleared so that the menu hook is part of the install.
    qunsetenv("KELM_FLASH_CTXMENU");
    QDir().mkpath(TarnaxLoader::ocxDirectory());
    QVERIFY(!fake::install(TarnaxLoader::ocxDirectory().toStdString(), "Flash.ocx", fake::controlImageSpec())
                 .empty());
    QString error;
    QVERIFY2(TarnaxLoader::ensureLoaded(&error), qPrintable(error));
    m_module = TarnaxLoader::moduleHandle();
    // The owner window passed to every showContextMenu call below.
    m_owner = CreateWindowExW(0, L"Qt5QWindowIcon", nullptr, WS_VISIBLE, 0, 0, 100, 100, nullptr, nullptr,
                              nullptr, nullptr);
}

void TestTarnaxHooks::init()
{
    kelm::win32test::resetNetwork();
    TarnaxHooks::clearCounters();
    m_filter.act = nullptr;
    m_filter.seen.clear();
    m_filter.served.clear();
    TarnaxHooks::setRequestFilter(&m_filter);
}

void TestTarnaxHooks::installsEveryRowInOrder()
{
    QCOMPARE(TarnaxHooks::installedHooks(),
             (QStringList{"urlmon.dll!CreateURLMoniker", "wininet.dll!InternetOpenA",
                          "wininet.dll!InternetConnectA", "wininet.dll!HttpOpenRequestA",
                          "wininet.dll!HttpSendRequestA", "wininet.dll!InternetReadFile",
                          "wininet.dll!InternetCloseHandle", "ws2_32.dll!gethostbyname",
                          "kernel32.dll!GetProcAddress", "user32.dll!TrackPopupMenu"}));
    QVERIFY(TarnaxHooks::isInstalled());
    QString error;
    // Installing again on the same module succeeds and adds no row. Installing on a different
    // module fails with the message checked below.
    QVERIFY(TarnaxHooks::install(m_module, &error));
    QCOMPARE(TarnaxHooks::installedHooks().size(), 10);
    QVERIFY(!TarnaxHooks::install(GetModuleHandleW(L"kernel32.dll"), &error));
    QCOMPARE(error, QStringLiteral("hook đã cài cho một module Flash khác"));
}

void TestTarnaxHooks::typeInformationResolvesNames()
{
    ITypeInfo* info = TarnaxLoader::shockwaveTypeInfo();
    QVERIFY(info);
    // The type info is kept: a second call returns the same pointer.
    QCOMPARE(TarnaxLoader::shockwaveTypeInfo(), info);
    wchar_t name[] = L"callfunction";
    LPOLESTR names[] = {name};
    MEMBERID id = 0;
    QCOMPARE(info->GetIDsOfNames(names, 1, &id), S_OK);
    QVERIFY(id != DISPID_UNKNOWN);
}

void TestTarnaxHooks::winInetThroughTheFilter_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("sentUrl");
    QTest::addColumn<QString>("sentHeaders");
    QTest::addColumn<int>("bodySize");
    QTest::addColumn<QString>("counts"); // asked blocked rewritten served bound
    QTest::newRow("passes") << "http://h.test:8080/a/b"
                            << ""
                            << "http://h.test:8080/a/b"
                            << "Accept: */*" << 5 << "1 0 0 0 0";
    QTest::newRow("blocked") << "http://h.test/x"
                             << "block"
                             << ""
                             << "" << -1 << "1 1 0 0 0";
    // Rewriting to another host and port percent-encodes the space, and encodes é as UTF-8 bytes,
    // %C3%A9.
    QTest::newRow("other host") << "http://h.test/x"
                                << "rewrite http://o.test:8443/p/a b?q=1&r=é"
                                << "http://o.test:8443/p/a%20b?q=1&r=%C3%A9"
                                << "Accept: */*" << 5 << "1 0 1 0 0";
    QTest::newRow("to https") << "http://h.test/x"
                              << "rewrite https://h.test/y"
                              << "https://h.test/y"
                              << "Accept: */*" << 5 << "1 0 1 0 0";
    // The secure flag follows the rewritten scheme on a connection kept as it was.
    QTest::newRow("to https, same port") << "http://h.test:8080/a/b"
                                         << "rewrite https://h.test:8080/s"
                                         << "https://h.test:8080/s"
                                         << "Accept: */*" << 5 << "1 0 1 0 0";
    QTest::newRow("to http, same port") << "https://h.test:8443/x"
                                        << "rewrite http://h.test:8443/s"
                                        << "http://h.test:8443/s"
                                        << "Accept: */*" << 5 << "1 0 1 0 0";
    // A host that differs only in case counts as the same host, and the URL is sent with it in
    // lower case.
    QTest::newRow("same host other case") << "http://h.test/x"
                                          << "rewrite http://H.TEST/z"
                                          << "http://h.test/z"
                                          << "Accept: */*" << 5 << "1 0 1 0 0";
    // A served 10000-byte body is read back without any request and counts as both served and
    // bound.
    QTest::newRow("served") << "http://h.test/x"
                            << "serve"
                            << ""
                            << "" << 10000 << "1 0 0 1 1";
    // Extra headers follow the caller's own. The one whose value holds CR LF is dropped with a
    // warning, and the rest keep their order.
    QTest::newRow("headers") << "http://h.test:8080/a/b"
                             << "headers"
                             << "http://h.test:8080/a/b"
                             << "Accept: */*\r\nX-A: 1\r\nX-B: two\r\n"
                             << 5 << "1 0 0 0 0";
    QTest::newRow("bare LF header") << "http://h.test:8080/a/b"
                                    << "lf headers"
                                    << "http://h.test:8080/a/b"
                                    << "Accept: */*\r\nX-A: 1\r\n"
                                    << 5 << "1 0 0 0 0";
}

void TestTarnaxHooks::winInetThroughTheFilter()
{
    QFETCH(QString, url);
    QFETCH(QString, action);
    QFETCH(QString, sentUrl);
    QFETCH(QString, sentHeaders);
    QFETCH(int, bodySize);
    QFETCH(QString, counts);
    // Every URL a row can end up sending answers 200 with a five-byte body, which is where
    // bodySize 5 comes from.
    for (const char* u :
         {"http://h.test:8080/a/b", "http://o.test:8443/p/a%20b?q=1&r=%C3%A9", "https://h.test/y",
          "http://h.test/z", "https://h.test:8080/s", "http://h.test:8443/s"})
        kelm::win32test::scriptUrl(u, {200, "", "hello"});
    m_filter.act = [&](FlashRequest& r) {
        if (action == "block")
            r.blocked = true;
        else if (action.startsWith("rewrite "))
            r.url = action.mid(8);
        else if (action == "serve")
            r.body = QByteArray(10000, 's');
        else if (action == "headers")
            r.extraHeaders = {{"X-A", "1"}, {"X-Evil", "a\r\nInjected: 1"}, {"X-B", "two"}};
        else if (action == "lf headers")
            r.extraHeaders = {{"X-A", "1"}, {"X-Evil", "a\nInjected: 1"}};
    };
    // Both header rows expect the same warning, naming the refused header.
    if (action.endsWith("headers"))
        QTest::ignoreMessage(QtWarningMsg, "[tarnax] bo header co CR/LF: X-Evil");
    fake::FetchOptions options;
    options.headers = "Accept: */*";
    const fake::FetchResult r = fake::fetch(m_module, url.toStdString(), options);
    QCOMPARE(r.ok, bodySize >= 0);
    if (bodySize < 0)
        QCOMPARE(r.error, DWORD(ERROR_ACCESS_DENIED));
    else
        QCOMPARE(int(r.body.size()), bodySize);
    // The served body arrives in reads of at most 4096 bytes: 4096 + 4096 + 1808 = 10000.
    if (action == "serve")
        QCOMPARE(r.slices, (std::vector<DWORD>{4096, 4096, 1808}));
    const auto sent = kelm::win32test::takeSentRequests();
    // Blocked and served rows send nothing. The others send exactly one request, using the URL
    // after any rewrite.
    QCOMPARE(int(sent.size()), sentUrl.isEmpty() ? 0 : 1);
    if (!sent.empty()) {
        QCOMPARE(QString::fromStdString(sent[0].url), sentUrl);
        QCOMPARE(QString::fromStdString(sent[0].headers), sentHeaders);
    }
    // The filter sees the URL as the control asked for it, once, whatever the action.
    QCOMPARE(m_filter.seen, QStringList{"wininet GET " + url});
    QCOMPARE(m_filter.served, action == "serve" ? QStringList{url} : QStringList{});
    QCOMPARE(QStringLiteral("%1 %2 %3 %4 %5")
                 .arg(TarnaxHooks::askedCount())
                 .arg(TarnaxHooks::blockedCount())
                 .arg(TarnaxHooks::rewrittenCount())
                 .arg(TarnaxHooks::servedCount())
                 .arg(TarnaxHooks::boundCount()),
             counts);
    // Every handle is closed, the extra connection of a rewrite included.
    QCOMPARE(kelm::win32test::openInternetHandles(), 0);
    // The recent list keeps the asked URL, not the rewritten one.
    QCOMPARE(TarnaxHooks::recentUrls(), QStringList{"[wininet] " + url});
}

void TestTarnaxHooks::monikerThroughTheFilter_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("sent");
    QTest::addColumn<QString>("sentHeaders");
    // On the moniker path only headers the filter adds are sent, and only a served body counts as
    // bound.
    QTest::newRow("passes") << "" << true << 1 << "";
    QTest::newRow("blocked") << "block" << false << 0 << "";
    QTest::newRow("served") << "serve" << true << 0 << "";
    QTest::newRow("headers") << "headers" << true << 1 << "X-A: 1\r\n";
    QTest::newRow("by name") << "byname" << true << 1 << "";
}

void TestTarnaxHooks::monikerThroughTheFilter()
{
    QFETCH(QString, action);
    QFETCH(bool, ok);
    QFETCH(int, sent);
    QFETCH(QString, sentHeaders);
    kelm::win32test::scriptUrl("http://cdn.test/m.swf", {200, "", "network"});
    m_filter.act = [&](FlashRequest& r) {
        if (action == "block")
            r.blocked = true;
        else if (action == "serve")
            r.body = "from memory";
        else if (action == "headers")
            r.extraHeaders = {{"X-A", "1"}};
    };
    fake::FetchOptions options;
    options.moniker = true;
    const fake::FetchResult r = fake::fetch(m_module, "http://cdn.test/m.swf", options);
    QCOMPARE(r.ok, ok);
    // A blocked moniker fails with an HRESULT, unlike the WinInet path's ERROR_ACCESS_DENIED.
    if (!ok)
        QCOMPARE(r.hr, E_ACCESSDENIED);
    if (ok)
        QCOMPARE(QByteArray::fromStdString(r.body),
                 action == "serve" ? QByteArray("from memory") : QByteArray("network"));
    const auto requests = kelm::win32test::takeSentRequests();
    QCOMPARE(int(requests.size()), sent);
    if (sent)
        QCOMPARE(QString::fromStdString(requests[0].headers), sentHeaders);
    // The moniker source has an empty verb, hence the two spaces.
    QCOMPARE(m_filter.seen, QStringList{"urlmon  http://cdn.test/m.swf"});
    QCOMPARE(TarnaxHooks::boundCount(), action == "serve" ? 1 : 0);
    // A served body's binding sets every out parameter of its result.
    if (action == "serve")
        QVERIFY(r.bindResultCleared);
}

void TestTarnaxHooks::filterThatThrowsIsContained()
{
    kelm::win32test::scriptUrl("http://h.test/x", {200, "", "ok"});
    // The filter blocks and then throws. The block is discarded with the exception, and the
    // request goes on unchanged but is still counted as asked.
    m_filter.act = [](FlashRequest& r) {
        r.blocked = true;
        throw std::runtime_error("boom");
    };
    QTest::ignoreMessage(QtCriticalMsg,
                         "[tarnax] NGOAI LE trong filterRequest (nuot, request giu nguyen): boom");
    const fake::FetchResult r = fake::fetch(m_module, "http://h.test/x");
    QVERIFY(r.ok);
    QCOMPARE(r.body, std::string("ok"));
    QCOMPARE(TarnaxHooks::blockedCount(), 0);
    QCOMPARE(TarnaxHooks::askedCount(), 1);
    // A thrown value of a type other than std::exception gets its own message, without any text.
    m_filter.act = [](FlashRequest&) { throw 42; };
    QTest::ignoreMessage(QtCriticalMsg,
                         "[tarnax] NGOAI LE la trong filterRequest (nuot, request giu nguyen)");
    QVERIFY(fake::fetch(m_module, "http://h.test/x").ok);
}

void TestTarnaxHooks::badInputStaysContained()
{
    const std::string longPath = "/" + std::string(100 * 1024, 'a');
    const std::string badUtf8 = "/\xC3\x28\xFF\xFE?\xE2\x82";
    for (const std::string& path : {longPath, badUtf8}) {
        fake::FetchOptions wininet;
        const fake::FetchResult r = fake::fetch(m_module, "http://h.test" + path, wininet);
        // Each path is asked once through each API, 4 in all.
        QVERIFY(!r.ok); // nothing scripted: the network answers, the hooks stay out of the way
        QCOMPARE(r.error, DWORD(ERROR_INTERNET_NAME_NOT_RESOLVED));
        fake::FetchOptions moniker;
        moniker.moniker = true;
        QVERIFY(!fake::fetch(m_module, "http://h.test" + path, moniker).ok);
    }
    QCOMPARE(TarnaxHooks::askedCount(), 4);
    QCOMPARE(TarnaxHooks::recentUrls().first().size(), int(longPath.size()) + 23);
    // 210 more fetches cap the list at 200 entries, with the newest last.
    for (int i = 0; i < 210; ++i)
        fake::fetch(m_module, "http://h.test/n" + std::to_string(i));
    QCOMPARE(TarnaxHooks::recentUrls().size(), 200);
    QCOMPARE(TarnaxHooks::recentUrls().last(), QStringLiteral("[wininet] http://h.test/n209"));
}

void TestTarnaxHooks::settingTheFilterWaitsForCallsInFlight()
{
    kelm::win32test::scriptUrl("http://h.test/slow", {200, "", "ok"});
    // The threads share this and are left running, not joined, when a wait
    // runs out: a fault fails the test instead of hanging it.
    struct Shared
    {
        QSemaphore entered, release, fetched, filterSet;
        std::atomic<bool> finished{false};
        std::atomic<bool> finishedWhenReturned{false};
    };
    const auto shared = std::make_shared<Shared>();
    // Holds the fetching thread inside the filter until the main thread releases it, and marks
    // that the filter call has finished.
    m_filter.act = [shared](FlashRequest&) {
        shared->entered.release();
        shared->release.acquire();
        shared->finished = true;
    };
    const HMODULE module = m_module;
    // The fetch runs on its own thread so that its filter call can be held open.
    std::thread([shared, module] {
        fake::fetch(module, "http://h.test/slow");
        shared->fetched.release();
    }).detach();
    QVERIFY(shared->entered.tryAcquire(1, kWaitMs));
    // Clearing the filter must block until the held call returns. finishedWhenReturned records
    // whether it had returned by then.
    std::thread([shared] {
        TarnaxHooks::setRequestFilter(nullptr);
        shared->finishedWhenReturned = shared->finished.load();
        shared->filterSet.release();
    }).detach();
    // Set, while the call is still in the filter: the host waits for it now.
    QTRY_VERIFY_WITH_TIMEOUT(!TarnaxHooks::requestFilter(), kWaitMs);
    // Lets the held call finish, which should unblock the clearing thread.
    shared->release.release();
    QVERIFY(shared->filterSet.tryAcquire(1, kWaitMs));
    QVERIFY(shared->fetched.tryAcquire(1, kWaitMs));
    QVERIFY(shared->finishedWhenReturned);
}

void TestTarnaxHooks::contextMenu()
{
    MenuHandler handler;
    TarnaxHooks::setContextMenuHandler(&handler);
    handler.answer = 5;
    // Drops popup calls left over from earlier tests.
    kelm::win32test::takePopupMenuCalls();
    // The handler accepts, so its answer comes back and the real popup is never called.
    QCOMPARE(fake::showContextMenu(m_module, m_owner, 10, 20, true), 5);
    QVERIFY(kelm::win32test::takePopupMenuCalls().empty());
    // The fake control's menu has 7 items, and the checks below cover each flag the handler gets.
    QCOMPARE(handler.items.size(), 7);
    QCOMPARE(handler.items[0].text, QStringLiteral("Zoom In"));
    QVERIFY(handler.items[1].disabled && !handler.items[1].checked);
    QVERIFY(handler.items[2].checked);
    QVERIFY(handler.items[3].separator && handler.items[3].text.isEmpty());
    QVERIFY(handler.items[4].hasSubmenu);
    QCOMPARE(handler.items[6].id, quint32(7));

    // Declined: Flash's own menu, with the same arguments.
    handler.answer = -1;
    // Fixes what the scripted popup returns when the control's own menu is shown.
    kelm::win32test::setPopupMenuChoice(3);
    QCOMPARE(fake::showContextMenu(m_module, m_owner, 10, 20, true), 3);
    const auto shown = kelm::win32test::takePopupMenuCalls();
    QCOMPARE(shown.size(), size_t(1));
    QCOMPARE(shown[0].x, 10);
    // Without TPM_RETURNCMD, and on another thread, the handler is not asked.
    const int before = handler.calls;
    fake::showContextMenu(m_module, m_owner, 1, 1, false);
    QCOMPARE(fake::showContextMenu(m_module, m_owner, 1, 1, true, true), 3);
    QCOMPARE(handler.calls, before);
    handler.answer = 0;
    // An answer of 0 is passed back as it is, not taken as declining.
    QCOMPARE(fake::showContextMenu(m_module, m_owner, 1, 1, true), 0);

    // Cleared by another thread while the handler runs: no lock is held
    // around it, and the running call still answers.
    class ClearingHandler : public MenuHandler
    {
    public:
        bool clearedMeanwhile = false;
        int showMenu(const QList<kelm::FlashMenuItem>& i, int x, int y) override
        {
            const auto cleared = std::make_shared<QSemaphore>();
            std::thread([cleared] {
                TarnaxHooks::setContextMenuHandler(nullptr);
                cleared->release();
            }).detach();
            clearedMeanwhile = cleared->tryAcquire(1, kWaitMs);
            // + 4 marks the answer as this override's: the base returns 0, so 4 comes back.
            return MenuHandler::showMenu(i, x, y) + 4;
        }
    } clearing;
    TarnaxHooks::setContextMenuHandler(&clearing);
    QCOMPARE(fake::showContextMenu(m_module, m_owner, 1, 1, true), 4);
    QVERIFY(clearing.clearedMeanwhile);
    // Clearing took effect once the clearing thread finished.
    QTRY_VERIFY_WITH_TIMEOUT(!TarnaxHooks::contextMenuHandler(), kWaitMs);
    QCOMPARE(fake::showContextMenu(m_module, m_owner, 1, 1, true), 3); // Flash's own menu again
}

void TestTarnaxHooks::npapiPluginPatchedOnce()
{
    // Fails before the plug-in module is loaded.
    QVERIFY(!TarnaxHooks::installContextMenuHookNpapi()); // not loaded yet
    const std::string path =
        fake::install(QDir::tempPath().toStdString(), "NPSWF64_32_0_0_465.dll", fake::npapiImageSpec());
    HMODULE plugin = LoadLibraryW(kelm::win32::fromUtf8(path).c_str());
    QVERIFY(plugin);
    // With the menu switched off by the environment, the NPAPI hook is not installed.
    qputenv("KELM_FLASH_CTXMENU", "OFF");
    QVERIFY(!TarnaxHooks::installContextMenuHookNpapi());
    qunsetenv("KELM_FLASH_CTXMENU");
    // The info message comes once, from the call that patches. The second call succeeds without
    // patching again, as the single row shows. The plug-in stays loaded and hooked for the rest of
    // the run, and later tests find it by name.
    QTest::ignoreMessage(
        QtInfoMsg, QRegularExpression("^\\[tarnax\\]\\[ctxmenu\\] hook TrackPopupMenu \\(NPAPI\\) = BAT"));
    QVERIFY(TarnaxHooks::installContextMenuHookNpapi());
    QVERIFY(TarnaxHooks::installContextMenuHookNpapi());
    QCOMPARE(TarnaxHooks::installedHooks().count("NPSWF!user32.dll!TrackPopupMenu"), 1);

    MenuHandler handler;
    handler.answer = 7;
    TarnaxHooks::setContextMenuHandler(&handler);
    QCOMPARE(fake::showContextMenu(plugin, m_owner, 1, 1, true), 7);
    TarnaxHooks::setContextMenuHandler(nullptr);
}

void TestTarnaxHooks::uninstallRestoresEverySlot()
{
    // The image's import section, byte for byte, as the loader bound it.
    const auto* rdata = reinterpret_cast<const char*>(m_module) + 0x2000;
    // Uninstalls first, so the snapshot below is the first page of .rdata (0x2000 in a pegenerator
    // image) as the loader bound it.
    TarnaxHooks::uninstall();
    const QByteArray bound(rdata, 0x1000);
    QVERIFY(!TarnaxHooks::isInstalled());
    QVERIFY(TarnaxHooks::installedHooks().contains("NPSWF!user32.dll!TrackPopupMenu") == false);
    QString error;
    QVERIFY(TarnaxHooks::install(m_module, &error));
    QVERIFY(QByteArray(rdata, 0x1000) != bound);
    TarnaxHooks::uninstall();
    QCOMPARE(QByteArray(rdata, 0x1000), bound);
    // The plug-in keeps its hook: nothing recorded it for undoing.
    MenuHandler handler;
    handler.answer = 9;
    TarnaxHooks::setContextMenuHandler(&handler);
    QCOMPARE(fake::showContextMenu(GetModuleHandleW(L"NPSWF64_32_0_0_465.dll"), m_owner, 1, 1, true), 9);
    TarnaxHooks::setContextMenuHandler(nullptr);
    // Reinstalls on m_module for the tests that follow.
    QVERIFY(TarnaxHooks::install(m_module, &error));
}

void TestTarnaxHooks::uninstallRestoresSlotProtection_data()
{
    // A slot's protection is that of the page of its first byte, and of the
    // page of its last one when that differs.
    QTest::addColumn<QString>("change");     // made to the image before hooking
    QTest::addColumn<QString>("protection"); // of every slot but gethostbyname's
    QTest::addColumn<QString>("hostSlotProtection");
    QTest::addColumn<bool>("hostSlotHooked");
    QTest::newRow("read-only as loaded") << ""
                                         << "read-only"
                                         << "read-only" << true;
    QTest::newRow("made writable before hooking") << "writable"
                                                  << "read-write"
                                                  << "read-write" << true;
    // A hostile image's slot that runs from its read-only page into a writable one.
    QTest::newRow("slot across two pages") << "across pages"
                                           << "read-only"
                                           << "read-only, read-write" << false;
    // The last slot a page can hold whole.
    QTest::newRow("slot ending where its page ends") << "page end"
                                                     << "read-only"
                                                     << "read-only" << true;
}

void TestTarnaxHooks::uninstallRestoresSlotProtection()
{
    QFETCH(QString, change);
    QFETCH(QString, protection);
    QFETCH(QString, hostSlotProtection);
    QFETCH(bool, hostSlotHooked);
    const kelm::testsupport::PeImageSpec spec = fake::controlImageSpec();
    // Each row loads its own file. Loading a path already loaded would return the same module,
    // carrying the previous row's changes.
    HMODULE image = loadImage("Protect-" + QString(QTest::currentDataTag()).replace(' ', '-') + ".ocx", spec);
    QVERIFY(image);
    auto* base = reinterpret_cast<std::uint8_t*>(image);
    const QString hostSlotName = "WS2_32.dll!gethostbyname";
    std::uint32_t hostSlot = kelm::testsupport::importSlotRva(spec, "WS2_32.dll", "gethostbyname");
    if (change == "across pages" || change == "page end") {
        // WS2_32.dll's address table (the third descriptor), moved so that its
        // one slot ends 4 bytes into the next page, or where its page ends.
        hostSlot = (hostSlot & ~0xFFFu) + 0x1000 - (change == "across pages" ? 4 : 8);
        QVERIFY(moveAddressTable(image, 2, hostSlot));
    }
    struct ImportSlot
    {
        QString name;
        void** address;
    };
    QList<ImportSlot> importSlots;
    // Ordinal imports are skipped, since importSlotRva finds slots by name only.
    for (const auto& dll : spec.imports) {
        for (const auto& function : dll.functions) {
            const QString name = QString::fromStdString(dll.dll + "!" + function.name);
            if (function.name.empty())
                continue;
            const std::uint32_t rva = name == hostSlotName
                                          ? hostSlot
                                          : kelm::testsupport::importSlotRva(spec, dll.dll, function.name);
            importSlots.append({name, reinterpret_cast<void**>(base + rva)});
        }
    }
    // Every slot is made writable before the hooks see it, to show that they keep a protection
    // they did not set.
    if (change == "writable") {
        for (const ImportSlot& s : importSlots) {
            DWORD old = 0;
            QVERIFY(VirtualProtect(s.address, sizeof(void*), PAGE_READWRITE, &old));
        }
    }
    // Asked of the kernel's map, so that a page the hooks left otherwise shows.
    auto protectionAt = [](const void* address) {
        MEMORY_BASIC_INFORMATION info{};
        if (!VirtualQuery(address, &info, sizeof info))
            return QStringLiteral("unknown");
        return info.Protect == PAGE_READONLY    ? QStringLiteral("read-only")
               : info.Protect == PAGE_READWRITE ? QStringLiteral("read-write")
                                                : QStringLiteral("0x%1").arg(info.Protect, 0, 16);
    };
    auto protections = [&] {
        QStringList out;
        for (const ImportSlot& s : importSlots) {
            const auto* first = reinterpret_cast<const char*>(s.address);
            const auto* last = first + sizeof(void*) - 1;
            // Two addresses lie on different 4 KiB pages exactly when they differ in bit 12 or
            // above. 0x2FFC ^ 0x3003 = 0x1FFF counts as two pages, while 0x2FF8 ^ 0x2FFF = 0x7 is
            // one.
            const bool twoPages = (quintptr(first) ^ quintptr(last)) >= 0x1000;
            out << s.name + " " + protectionAt(first) + (twoPages ? ", " + protectionAt(last) : QString());
        }
        return out;
    };
    auto values = [&] {
        QStringList out;
        for (const ImportSlot& s : importSlots)
            out << QStringLiteral("%1 0x%2").arg(s.name).arg(quintptr(slotValueOf(s.address)), 0, 16);
        return out;
    };
    const QStringList protectionsBefore = protections();
    const QStringList valuesBefore = values();
    // Checks the setup itself before any hooking.
    for (int i = 0; i < importSlots.size(); ++i)
        QCOMPARE(protectionsBefore[i],
                 importSlots[i].name + " " +
                     (importSlots[i].name == hostSlotName ? hostSlotProtection : protection));

    TarnaxHooks::uninstall();
    QString error;
    QVERIFY2(TarnaxHooks::install(image, &error), qPrintable(error));
    // Every hooked slot is among those checked, and each keeps its protection.
    const QStringList valuesHooked = values();
    int changed = 0;
    // A slot counts as changed when its value differs after installing. The count must equal the
    // number of installed rows, so no hook lands outside these slots.
    for (int i = 0; i < importSlots.size(); ++i)
        changed += valuesHooked[i] != valuesBefore[i];
    QCOMPARE(changed, TarnaxHooks::installedHooks().size());
    // The slot spanning two pages is left unhooked, while the one ending exactly at its page end
    // is hooked.
    QCOMPARE(TarnaxHooks::installedHooks().contains("ws2_32.dll!gethostbyname"), hostSlotHooked);
    QCOMPARE(protections(), protectionsBefore);

    TarnaxHooks::uninstall();
    QCOMPARE(protections(), protectionsBefore);
    QCOMPARE(values(), valuesBefore);
    // Goes back to m_module for the tests that follow.
    QVERIFY(TarnaxHooks::install(m_module, &error));
}

void TestTarnaxHooks::overlappingSlotsRestoredAsLoaded_data()
{
    // A hostile image's address table moved 2 bytes into the first slot of
    // another's: the two slots share 6 bytes. urlmon.dll's slot (the first
    // descriptor) is patched before WS2_32.dll's (the third).
    QTest::addColumn<int>("moved"); // the descriptor whose table is moved
    QTest::addColumn<int>("into");  // the descriptor whose first slot it overlaps
    QTest::newRow("a later slot into an earlier one") << 2 << 0;
    QTest::newRow("an earlier slot into a later one") << 0 << 2;
}

void TestTarnaxHooks::overlappingSlotsRestoredAsLoaded()
{
    QFETCH(int, moved);
    QFETCH(int, into);
    const kelm::testsupport::PeImageSpec spec = fake::controlImageSpec();
    HMODULE image = loadImage("Overlap-" + QString(QTest::currentDataTag()).replace(' ', '-') + ".ocx", spec);
    QVERIFY(image);
    const kelm::testsupport::PeImportDll& other = spec.imports[std::size_t(into)];
    // lower is the first slot of descriptor `into`. The moved table starts at lower + 2, so its
    // first 8-byte slot runs from lower + 2 to lower + 9.
    const std::uint32_t lower = kelm::testsupport::importSlotRva(spec, other.dll, other.functions[0].name);
    QVERIFY(moveAddressTable(image, moved, lower + 2));
    // The import section, byte for byte, as the hooks find it.
    const auto* rdata = reinterpret_cast<const char*>(image) + 0x2000;
    const QByteArray loaded(rdata, 0x1000);

    TarnaxHooks::uninstall();
    QString error;
    QVERIFY2(TarnaxHooks::install(image, &error), qPrintable(error));
    const QStringList hooked = TarnaxHooks::installedHooks();
    QVERIFY2(hooked.contains("urlmon.dll!CreateURLMoniker") && hooked.contains("ws2_32.dll!gethostbyname"),
             qPrintable(hooked.join(' ')));
    QVERIFY(QByteArray(rdata, 0x1000) != loaded);
    // After uninstalling, both slots must read as they were loaded, whichever was patched first.
    TarnaxHooks::uninstall();
    // The two slots' 10 bytes first, so that a failure shows where.
    const int overlap = int(lower - 0x2000);
    QCOMPARE(QByteArray(rdata + overlap, 10).toHex(' '), loaded.mid(overlap, 10).toHex(' '));
    QCOMPARE(QByteArray(rdata, 0x1000), loaded);
    QVERIFY(TarnaxHooks::install(m_module, &error));
}

void TestTarnaxHooks::menuSwitchedOff()
{
    TarnaxHooks::uninstall();
    // "Off" here, like "OFF" in npapiPluginPatchedOnce, switches the menu row off, leaving 9 of
    // the 10 rows.
    qputenv("KELM_FLASH_CTXMENU", "Off");
    QString error;
    QVERIFY(TarnaxHooks::install(m_module, &error));
    QVERIFY(!TarnaxHooks::installedHooks().contains("user32.dll!TrackPopupMenu"));
    QCOMPARE(TarnaxHooks::installedHooks().size(), 9);
    qunsetenv("KELM_FLASH_CTXMENU");
    TarnaxHooks::uninstall();
    QVERIFY(TarnaxHooks::install(m_module, &error));
    QVERIFY(TarnaxHooks::installedHooks().contains("user32.dll!TrackPopupMenu"));
}

void TestTarnaxHooks::moduleWithoutNamedMonikerImport()
{
    kelm::testsupport::PeImageSpec spec = fake::controlImageSpec();
    spec.imports[0].functions[0] = {"", 1}; // CreateURLMoniker by ordinal only
    const std::string path = fake::install(QDir::tempPath().toStdString(), "Other.ocx", spec);
    HMODULE other = LoadLibraryW(kelm::win32::fromUtf8(path).c_str());
    QVERIFY(other);
    const auto* rdata = reinterpret_cast<const char*>(other) + 0x2000;
    const QByteArray bound(rdata, 0x1000);
    TarnaxHooks::uninstall();
    QString error;
    // Without the moniker row the whole install fails, nothing stays patched, and .rdata keeps its
    // bound bytes.
    QVERIFY(!TarnaxHooks::install(other, &error));
    QVERIFY(!TarnaxHooks::isInstalled());
    QCOMPARE(error, QStringLiteral("không tìm thấy ô IAT urlmon!CreateURLMoniker trong Flash.ocx"));
    QVERIFY(TarnaxHooks::installedHooks().isEmpty());
    QCOMPARE(QByteArray(rdata, 0x1000), bound);
    QVERIFY(TarnaxHooks::install(m_module, &error));
}

HMODULE TestTarnaxHooks::loadImage(const QString& fileName, const kelm::testsupport::PeImageSpec& spec)
{
    // Returns nullptr when writing or loading fails. Callers pass a distinct file name, because a
    // loaded name would give back that module.
    const QString path = QDir::temp().filePath(fileName);
    if (!kelm::testsupport::writePeImage(path.toStdString(), spec))
        return nullptr;
    return LoadLibraryW(path.toStdWString().c_str());
}

void TestTarnaxHooks::hostileImportTable_data()
{
    // A field of the mapped image, changed after the loader accepted it: code
    // that walks a loaded module bounds every read itself.
    QTest::addColumn<QString>("field");
    QTest::addColumn<uint>("value"); // 0: a writable page of ours past the image
    QTest::newRow("headers") << "lfanew" << 0x7FFFFFF0u;
    QTest::newRow("import directory") << "directory" << 0x7FFFFFF0u;
    QTest::newRow("lookup table") << "lookup" << 0x7FFFFFF0u;
    QTest::newRow("dll name") << "name" << 0x7FFFFFF0u;
    QTest::newRow("function name") << "entry" << 0x7FFFFFF0u;
    // The import directory's entry is still there, and sound, past the count.
    QTest::newRow("one data directory") << "count" << 1u;
    // The names match; the slot would be memory of someone else's.
    QTest::newRow("address table past the image") << "slots" << 0u;
}

void TestTarnaxHooks::hostileImportTable()
{
    QFETCH(QString, field);
    QFETCH(uint, value);
    HMODULE hostile = loadImage("Hostile-" + field + ".ocx", fake::controlImageSpec());
    QVERIFY(hostile);
    auto* base = reinterpret_cast<std::uint8_t*>(hostile);
    auto at = [&](std::uint32_t offset) { return reinterpret_cast<std::uint32_t*>(base + offset); };
    const std::uint32_t nt = *at(0x3C);
    // nt + 24 + 120 reaches data directory 1 (imports) and nt + 24 + 108 the directory count. The
    // descriptor's +0, +12 and +16 hold the lookup table, the DLL name and the address table.
    const std::uint32_t descriptor = *at(nt + 24 + 120); // urlmon.dll comes first
    std::uint32_t* target = field == "lfanew"      ? at(0x3C)
                            : field == "directory" ? at(nt + 24 + 120)
                            : field == "count"     ? at(nt + 24 + 108)
                            : field == "lookup"    ? at(descriptor)
                            : field == "name"      ? at(descriptor + 12)
                            : field == "slots"     ? at(descriptor + 16)
                                                   : at(*at(descriptor)); // its first hint/name entry
    void* page = nullptr;
    const auto unmapPage = qScopeGuard([&] {
        if (page)
            munmap(page, 0x1000);
    });
    // Tries every 64 KiB step from 64 KiB past the image's end up to 1 GiB from its base.
    // MAP_FIXED_NOREPLACE means nothing already mapped is taken over. The page found becomes the
    // target, expressed as an offset from the base.
    if (value == 0) {
        // The first free page from 64 KiB past the image on.
        for (std::uintptr_t p = reinterpret_cast<std::uintptr_t>(base) + *at(nt + 24 + 56) + 0x10000;
             !page && p < reinterpret_cast<std::uintptr_t>(base) + 0x40000000; p += 0x10000) {
            void* got = mmap(reinterpret_cast<void*>(p), 0x1000, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            page = got == MAP_FAILED ? nullptr : got;
        }
        QVERIFY(page);
        value = uint(static_cast<std::uint8_t*>(page) - base);
    }
    DWORD old = 0;
    // The field's page is writable only for the write and then gets its old protection back.
    QVERIFY(VirtualProtect(target, 4, PAGE_READWRITE, &old));
    *target = value;
    QVERIFY(VirtualProtect(target, 4, old, &old));

    TarnaxHooks::uninstall();
    QString error;
    // Each broken field makes the first row unreachable, so install fails with the same message
    // and patches nothing.
    QVERIFY(!TarnaxHooks::install(hostile, &error));
    QCOMPARE(error, QStringLiteral("không tìm thấy ô IAT urlmon!CreateURLMoniker trong Flash.ocx"));
    QVERIFY(TarnaxHooks::installedHooks().isEmpty());
    // The outside page must still be all zeros: no slot there was written.
    if (page)
        QCOMPARE(QByteArray(static_cast<const char*>(page), 0x1000), QByteArray(0x1000, '\0'));
    QVERIFY(TarnaxHooks::install(m_module, &error));
}

void TestTarnaxHooks::slotOfTwoImportRowsPatchedOnce()
{
    // Import entries sharing one address table: one slot serves InternetOpenA
    // and gethostbyname, another GetProcAddress and TrackPopupMenu; the
    // loader bound the latter of each.
    kelm::testsupport::PeImageSpec spec;
    // ws2_32.dll shares wininet.dll's table (index 1), and user32.dll shares kernel32.dll's (index
    // 3). pegenerator writes the later entry into each shared slot.
    spec.imports = {{"urlmon.dll", {{"CreateURLMoniker"}}},
                    {"wininet.dll", {{"InternetOpenA"}}},
                    {"ws2_32.dll", {{"gethostbyname"}}, true, 1},
                    {"kernel32.dll", {{"GetProcAddress"}}},
                    {"user32.dll", {{"TrackPopupMenu"}}, true, 3}};
    HMODULE shared = loadImage("Shared.ocx", spec);
    QVERIFY(shared);
    const auto* rdata = reinterpret_cast<const char*>(shared) + 0x2000;
    const QByteArray bound(rdata, 0x1000);
    TarnaxHooks::uninstall();
    QString error;
    QVERIFY2(TarnaxHooks::install(shared, &error), qPrintable(error));
    // Each shared slot is patched once, for the function bound in it. The earlier entries' rows
    // are left out.
    QCOMPARE(TarnaxHooks::installedHooks(),
             (QStringList{"urlmon.dll!CreateURLMoniker", "ws2_32.dll!gethostbyname",
                          "user32.dll!TrackPopupMenu"}));
    TarnaxHooks::uninstall();
    QCOMPARE(QByteArray(rdata, 0x1000), bound);
    QVERIFY(TarnaxHooks::install(m_module, &error));
}

// A control image without the menu import leaves its row unpatched; the
// plug-in's hook still reaches the real menu.
void TestTarnaxHooks::controlWithoutMenuImportKeepsThePluginsMenu()
{
    kelm::testsupport::PeImageSpec spec;
    spec.imports = {{"urlmon.dll", {{"CreateURLMoniker"}}}, {"kernel32.dll", {{"GetProcAddress"}}}};
    HMODULE bare = loadImage("NoMenu.ocx", spec);
    QVERIFY(bare);
    TarnaxHooks::uninstall();
    QTest::ignoreMessage(QtWarningMsg,
                         "[tarnax][ctxmenu] KHONG va duoc user32!TrackPopupMenu trong module Flash");
    QString error;
    QVERIFY2(TarnaxHooks::install(bare, &error), qPrintable(error));
    QVERIFY(!TarnaxHooks::installedHooks().contains("user32.dll!TrackPopupMenu"));
    // The plug-in loaded by npapiPluginPatchedOnce is still loaded and hooked.
    HMODULE plugin = GetModuleHandleW(L"NPSWF64_32_0_0_465.dll");
    QVERIFY(plugin);
    kelm::win32test::takePopupMenuCalls();
    kelm::win32test::setPopupMenuChoice(6);
    // With no handler set, the plug-in's hook passes the call to the scripted popup, whose choice
    // 6 comes back.
    QCOMPARE(fake::showContextMenu(plugin, m_owner, 1, 1, true), 6);
    QCOMPARE(kelm::win32test::takePopupMenuCalls().size(), size_t(1));
    TarnaxHooks::uninstall();
    QVERIFY(TarnaxHooks::install(m_module, &error));
}

int main(int argc, char** argv)
{
    // In the first process this runs a copy of the program from a private folder and returns the
    // copy's exit status, which main passes on. Only the copy, which gets -1, runs the tests.
    const int copy = kelmtest::runFromPrivateFolder(argv);
    if (copy >= 0)
        return copy;
    QCoreApplication app(argc, argv);
    TestTarnaxHooks test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_tarnaxhooks.moc"
