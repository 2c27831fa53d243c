/*
 * Exercises the fake Flash control and NPAPI plug-in images. initTestCase installs and loads the
 * control once into m_control, and every later test reuses that module. The tests check four
 * things. Calls the module makes go through its import address table. Each refused COM step while
 * creating, siting or advising the control still releases every reference. Fetches run on worker
 * threads over WinInet and URL monikers. The plug-in's context menu reaches the stubbed
 * TrackPopupMenu. The win32test helpers supply scripted replies, popup menu choices and recorded
 * calls.
 */
#include "platform/win32/win32_testing.h"
#include "win32/fakeflash.h"

#include <QTemporaryDir>
#include <QtTest>

namespace fake = kelm::fakeflash;

namespace {

// Only ever grows, so after the slot is restored the test expects it to stay at 1.
std::atomic<int> g_replacementCalls{0};
BOOL WINAPI replacementTrackPopupMenu(HMENU, UINT, int, int, int, HWND, const RECT*)
{
    ++g_replacementCalls;
    // A distinct return value lets the test tell the replacement's result apart from the stubbed
    // menu choice.
    return 77;
}

// Adds the slot's RVA, computed from spec, to the module base. spec must be the one the loaded
// image was generated from, or the pointer lands elsewhere.
FARPROC* slotOf(HMODULE module, const kelm::testsupport::PeImageSpec& spec, const char* dll, const char* fn)
{
    return reinterpret_cast<FARPROC*>(reinterpret_cast<std::uint8_t*>(module) +
                                      kelm::testsupport::importSlotRva(spec, dll, fn));
}

// An event sink that keeps the arguments of what it is told.
class Sink final : public IDispatch
{
public:
    // Only IUnknown and IDispatch are answered, and each successful query adds a reference that
    // the caller must release.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        *object = riid == IID_IUnknown || riid == IID_IDispatch ? this : nullptr;
        if (!*object)
            return E_NOINTERFACE;
        ++refs;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // Release never deletes: the sink lives on the test's stack, and refs is checked to be back at
    // 0 once the control has let go of it.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                                     UINT*) override
    {
        QStringList args;
        // rgvarg holds arguments last first, so counting i down from cArgs-1 rebuilds call order.
        // For example, the FSCommand pair stored as { "now", "quit" } is recorded as quit|now.
        for (UINT i = params->cArgs; i-- > 0;) {
            const VARIANT& v = params->rgvarg[i];
            // Any argument that is not a BSTR is read as lVal, so only strings and 4-byte integers
            // print meaningfully.
            args << (v.vt == VT_BSTR ? QString::fromWCharArray(v.bstrVal, int(SysStringLen(v.bstrVal)))
                                     : QString::number(v.lVal));
        }
        events << QString::number(id) + ":" + args.join('|');
        return S_OK;
    }
    std::atomic<int> refs{0};
    QStringList events;
};

// Resolves name to a DISPID and then invokes it. For DISPATCH_PROPERTYPUT, the one named argument
// DISPID_PROPERTYPUT marks the value, as IDispatch requires for puts. Arguments must already be
// last first, and after Invoke they are cleared whatever its result, so the caller hands over any
// BSTRs.
HRESULT invokeByName(IDispatch* dispatch, const wchar_t* name, WORD flags, std::vector<VARIANT> argsLastFirst,
                     VARIANT* result)
{
    std::wstring n = name;
    // GetIDsOfNames takes a non-const LPOLESTR, so the name is copied into a writable string.
    LPOLESTR names[] = {&n[0]};
    DISPID id = 0;
    HRESULT hr = dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr))
        return hr;
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS params{argsLastFirst.data(), flags == DISPATCH_PROPERTYPUT ? &put : nullptr,
                      UINT(argsLastFirst.size()), flags == DISPATCH_PROPERTYPUT ? 1u : 0u};
    hr = dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, nullptr, nullptr);
    for (VARIANT& v : argsLastFirst)
        VariantClear(&v);
    return hr;
}

// Returns a VT_BSTR variant that owns a new BSTR; the receiver must VariantClear it, as
// invokeByName does.
VARIANT text(const wchar_t* s)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(s);
    return v;
}

} // namespace

class TestFakeFlash : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void patchedSlotIsWhatTheModuleCalls();
    void controlCountsReferencesOnEveryPath_data();
    void controlCountsReferencesOnEveryPath();
    void playerFetchesOnWorkerThreads();
    void npapiPluginMenu();

private:
    // The folder holds the installed images and lives as long as the test object, so it outlasts
    // the loaded modules.
    QTemporaryDir m_dir;
    // Loaded once in initTestCase and never freed, so every test works on the same mapping of the
    // control.
    HMODULE m_control = nullptr;
};

void TestFakeFlash::initTestCase()
{
    // An empty path means the install failed.
    const std::string path = fake::install(m_dir.path().toStdString(), "Flash.ocx", fake::controlImageSpec());
    QVERIFY(!path.empty());
    m_control = LoadLibraryExW(kelm::win32::fromUtf8(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    QVERIFY2(m_control, qPrintable(QString::number(GetLastError())));
    // Code of the module lives in its companion; an address there names the module.
    HMODULE owner = nullptr;
    // UNCHANGED_REFCOUNT makes the lookup take no reference, so no FreeLibrary is owed for owner.
    QVERIFY(GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(GetProcAddress(m_control, "DllGetClassObject")), &owner));
    QCOMPARE(owner, m_control);
}

void TestFakeFlash::patchedSlotIsWhatTheModuleCalls()
{
    HWND owner =
        CreateWindowExW(0, L"Owner", nullptr, WS_VISIBLE, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    // Writing the import slot for USER32!TrackPopupMenu needs its page made writable first, and
    // then restored to the old protection.
    FARPROC* slot = slotOf(m_control, fake::controlImageSpec(), "USER32.dll", "TrackPopupMenu");
    const FARPROC original = *slot;
    DWORD old = 0;
    QVERIFY(VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old));
    *slot = reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&replacementTrackPopupMenu));
    QVERIFY(VirtualProtect(slot, sizeof *slot, old, &old));
    // Drains earlier recorded popup calls, so the empty check below sees only this call.
    kelm::win32test::takePopupMenuCalls();
    QCOMPARE(fake::showContextMenu(m_control, owner, 1, 2, true, true), 77);
    QCOMPARE(g_replacementCalls.load(), 1);
    // No recorded popup call shows that the module called through its slot and not a fixed
    // address.
    QVERIFY(kelm::win32test::takePopupMenuCalls().empty());

    // With the original pointer back, the stub is reached again. It returns the chosen 5, the
    // replacement count stays at 1, and exactly one popup call is recorded.
    QVERIFY(VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old));
    *slot = original;
    QVERIFY(VirtualProtect(slot, sizeof *slot, old, &old));
    kelm::win32test::setPopupMenuChoice(5);
    QCOMPARE(fake::showContextMenu(m_control, owner, 1, 2, true), 5);
    QCOMPARE(g_replacementCalls.load(), 1);
    QCOMPARE(kelm::win32test::takePopupMenuCalls().size(), size_t(1));
    DestroyWindow(owner);
}

void TestFakeFlash::controlCountsReferencesOnEveryPath_data()
{
    // failing names the single step made to return E_FAIL. expectedCall is a string the fake must
    // have logged, or empty when nothing should be logged because no control was ever created.
    QTest::addColumn<QString>("failing");
    QTest::addColumn<QString>("expectedCall");
    QTest::newRow("all succeed") << ""
                                 << "LoadMovie 0 http://game.test/Loading.swf";
    QTest::newRow("class object refused") << "DllGetClassObject"
                                          << "";
    QTest::newRow("instance refused") << "CreateInstance"
                                      << "";
    QTest::newRow("site refused") << "SetClientSite"
                                  << "SetClientSite failed";
    QTest::newRow("advise refused") << "Advise"
                                    << "Advise failed";
    QTest::newRow("names unresolved") << "GetIDsOfNames"
                                      << "GetIDsOfNames failed";
}

// Drives the control up to the first refused step. It then checks that no fake object stays alive
// and that the sink's count is back at 0, which proves every reference taken on the way was
// released.
void TestFakeFlash::controlCountsReferencesOnEveryPath()
{
    QFETCH(QString, failing);
    QFETCH(QString, expectedCall);
    fake::clearCalls();
    fake::clearFailures();
    if (!failing.isEmpty())
        fake::setFailure(failing.toStdString(), E_FAIL);
    Sink sink;
    {
        using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
        auto entry = reinterpret_cast<GetClassObject>(
            reinterpret_cast<void (*)()>(GetProcAddress(m_control, "DllGetClassObject")));
        QVERIFY(entry);
        IClassFactory* factory = nullptr;
        IOleObject* control = nullptr;
        // factory or control stays null when its step is refused, and every later step is skipped.
        if (SUCCEEDED(
                entry(fake::CLSID_ShockwaveFlash, IID_IClassFactory, reinterpret_cast<void**>(&factory)))) {
            factory->CreateInstance(nullptr, IID_IOleObject, reinterpret_cast<void**>(&control));
            factory->Release();
        }
        // A refused SetClientSite skips the connection point entirely, so the sink is never
        // advised.
        if (control && SUCCEEDED(control->SetClientSite(nullptr))) {
            IConnectionPointContainer* container = nullptr;
            IConnectionPoint* point = nullptr;
            DWORD cookie = 0;
            control->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
            container->FindConnectionPoint(fake::DIID__IShockwaveFlashEvents, &point);
            container->Release();
            // When Advise is refused, cookie stays 0 and the Unadvise below is skipped.
            point->Advise(&sink, &cookie);
            IDispatch* dispatch = nullptr;
            control->QueryInterface(fake::IID_IShockwaveFlash, reinterpret_cast<void**>(&dispatch));
            VARIANT layer;
            VariantInit(&layer);
            layer.vt = VT_I4;
            layer.lVal = 0;
            // LoadMovie(layer, url): the url comes first in the array.
            invokeByName(dispatch, L"LoadMovie", DISPATCH_METHOD,
                         {text(L"http://game.test/Loading.swf"), layer}, nullptr);
            VARIANT state;
            VariantInit(&state);
            // ReadyState can fail when name lookup is refused; the value 4 is checked only when
            // the call succeeds.
            if (SUCCEEDED(invokeByName(dispatch, L"ReadyState", DISPATCH_PROPERTYGET, {}, &state)))
                QCOMPARE(state.lVal, LONG(4));
            // The sink records this event under the DISPID it is invoked with, which the expected
            // string gives as 150.
            fake::fireFsCommand(L"quit", L"now");
            if (cookie)
                point->Unadvise(cookie);
            point->Release();
            dispatch->Release();
        }
        if (control)
            control->Release();
    }
    QCOMPARE(fake::liveObjects(), 0);
    QCOMPARE(sink.refs.load(), 0);
    const auto calls = fake::calls();
    if (expectedCall.isEmpty())
        QVERIFY(calls.empty());
    else
        QVERIFY2(std::find(calls.begin(), calls.end(), expectedCall.toStdString()) != calls.end(),
                 qPrintable(expectedCall));
    // The sink sees the event only if Advise went through: either nothing failed, or only
    // GetIDsOfNames failed, which comes after Advise.
    const bool advised = failing.isEmpty() || failing == "GetIDsOfNames";
    QCOMPARE(sink.events, advised ? QStringList{"150:quit|now"} : QStringList{});
    fake::clearFailures();
}

void TestFakeFlash::playerFetchesOnWorkerThreads()
{
    kelm::win32test::resetNetwork();
    const std::string body(10000, 'x');
    // Scripts a 200 reply with a 10000-byte body.
    kelm::win32test::scriptUrl("http://cdn.test/game.swf", {200, "", body});
    fake::FetchOptions options;
    options.headers = "Accept: */*";
    const fake::FetchResult viaWinInet = fake::fetch(m_control, "http://cdn.test/game.swf", options);
    QVERIFY(viaWinInet.ok);
    QCOMPARE(viaWinInet.body.size(), body.size());
    // The body arrives in 4096-byte reads: 10000 = 4096 + 4096 + 1808.
    QCOMPARE(viaWinInet.slices, (std::vector<DWORD>{4096, 4096, 1808}));
    QVERIFY(viaWinInet.threadId != GetCurrentThreadId());
    // Every WinInet handle the fetch opened has been closed again.
    QCOMPARE(kelm::win32test::openInternetHandles(), 0);

    // The options accumulate, so the third fetch has both lookUpByName and moniker set. The three
    // fetches give the three sent requests checked below: the first through WinInet with the given
    // headers, the last through urlmon on the moniker fetch's worker thread.
    options.lookUpByName = true;
    QVERIFY(fake::fetch(m_control, "http://cdn.test/game.swf", options).ok);
    options.moniker = true;
    const fake::FetchResult viaMoniker = fake::fetch(m_control, "http://cdn.test/game.swf", options);
    QVERIFY(viaMoniker.ok);
    QCOMPARE(viaMoniker.body, body);
    const auto sent = kelm::win32test::takeSentRequests();
    QCOMPARE(sent.size(), size_t(3));
    QCOMPARE(sent[0].source, std::string("wininet"));
    QCOMPARE(sent[0].headers, std::string("Accept: */*"));
    QCOMPARE(sent[2].source, std::string("urlmon"));
    QCOMPARE(sent[2].threadId, viaMoniker.threadId);

    // An unscripted URL fails, with INET_E_RESOURCE_NOT_FOUND carried in hr.
    const fake::FetchResult missing = fake::fetch(m_control, "http://cdn.test/none.swf", options);
    QVERIFY(!missing.ok);
    QCOMPARE(missing.hr, INET_E_RESOURCE_NOT_FOUND);
}

void TestFakeFlash::npapiPluginMenu()
{
    const std::string path =
        fake::install(m_dir.path().toStdString(), "NPSWF64_32_0_0_465.dll", fake::npapiImageSpec());
    HMODULE plugin = LoadLibraryW(kelm::win32::fromUtf8(path).c_str());
    QVERIFY(plugin);
    HMODULE modules[64];
    DWORD needed = 0;
    // The loaded modules are searched by base name to show the plug-in is present under its
    // versioned file name.
    K32EnumProcessModules(GetCurrentProcess(), modules, sizeof modules, &needed);
    QStringList names;
    for (DWORD i = 0; i < needed / sizeof(HMODULE); ++i) {
        wchar_t name[MAX_PATH];
        names << QString::fromWCharArray(
            name, int(K32GetModuleBaseNameW(GetCurrentProcess(), modules[i], name, MAX_PATH)));
    }
    QVERIFY(names.contains("NPSWF64_32_0_0_465.dll"));

    HWND owner = CreateWindowExW(0, L"GenericPluginWindowClass", nullptr, WS_VISIBLE, 0, 0, 10, 10, nullptr,
                                 nullptr, nullptr, nullptr);
    kelm::win32test::setPopupMenuChoice(3);
    // The scripted choice 3 is what showContextMenu returns, and the single recorded call keeps
    // the x coordinate passed in.
    QCOMPARE(fake::showContextMenu(plugin, owner, 40, 50, true), 3);
    const auto calls = kelm::win32test::takePopupMenuCalls();
    QCOMPARE(calls.size(), size_t(1));
    QCOMPARE(calls[0].x, 40);
    // GetMenuItemCount returns -1 for a handle that no longer names a menu.
    QCOMPARE(GetMenuItemCount(calls[0].menu), -1); // destroyed after use
    DestroyWindow(owner);
}

QTEST_GUILESS_MAIN(TestFakeFlash)
#include "test_fakeflash.moc"
