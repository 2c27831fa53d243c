#include "fakeflash.h"
#include "platform/win32/win32_comobject.h"

#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <strings.h>
#include <thread>
#include <unistd.h>

namespace kelm::fakeflash {

// Class id that DllGetClassObject accepts and GetUserClassID reports.
const CLSID CLSID_ShockwaveFlash = {
    0xD27CDB6E, 0xAE6D, 0x11CF, {0x96, 0xB8, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
// Dual interface id: QueryInterface can be made to refuse it through an injected failure, and
// GetTypeInfo looks its type info up by it.
const IID IID_IShockwaveFlash = {
    0xD27CDB6C, 0xAE6D, 0x11CF, {0x96, 0xB8, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
// Event interface id: FindConnectionPoint serves only this id, and Advise asks the sink for it
// before falling back to plain IDispatch.
const IID DIID__IShockwaveFlashEvents = {
    0xD27CDB6D, 0xAE6D, 0x11CF, {0x96, 0xB8, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

namespace {

// Member ids and vtable slots of the fake's dual interface.
enum : DISPID {
    // These ids repeat the member numbers in kTypeLibrary; the type library, not this enum,
    // decides how Invoke dispatches them.
    kReadyState = -525,
    kMovie = 102,
    kLoadMovie = 142,
    kStop = 116,
    kWMode = 133,
    kAllowScriptAccess = 192,
    kSetReturnValue = 198,
    kCallFunction = 199,
};
// Dispatch ids passed to the sink's Invoke by the fire functions below.
enum : DISPID {
    kEventReadyStateChange = -609,
    kEventProgress = 1958,
    kEventFsCommand = 150,
    kEventFlashCall = 197
};

// One line per accessor or method: id, kind, vtable slot, name and argument types. The slots start
// at 7, right after IDispatch, and follow the declaration order of IShockwaveFlash, so reordering
// either one makes Invoke call the wrong method.
const char kTypeLibrary[] = "interface {D27CDB6C-AE6D-11CF-96B8-444553540000} IShockwaveFlash\n"
                            "member -525 get 7 ReadyState ret:i4\n"
                            "member 102 get 8 Movie ret:bstr\n"
                            "member 102 put 9 Movie bstr\n"
                            "member 142 method 10 LoadMovie i4 bstr\n"
                            "member 116 method 11 Stop\n"
                            "member 133 get 12 WMode ret:bstr\n"
                            "member 133 put 13 WMode bstr\n"
                            "member 192 get 14 AllowScriptAccess ret:bstr\n"
                            "member 192 put 15 AllowScriptAccess bstr\n"
                            "member 198 method 16 SetReturnValue bstr\n"
                            "member 199 method 17 CallFunction bstr ret:bstr\n";

struct State
{
    std::mutex mutex;
    std::vector<HMODULE> modules; // images this library is the code of
    // Readable log lines such as "LoadMovie 0 a.swf", in the order the calls happened.
    std::vector<std::string> calls;
    // Keyed by the names the code checks, such as "Advise" or "QueryInterface:IShockwaveFlash"; a
    // method with no entry succeeds.
    std::map<std::string, HRESULT> failures;
    // Returned by CallFunction for every request until setCallFunctionResult changes it.
    std::wstring callFunctionResult = L"<null/>";
    std::wstring returnValue;
    // Counts live Control, ConnectionPoint and ClassFactory objects; it is atomic so it can be
    // changed without the mutex.
    std::atomic<int> live{0};
    struct Control* control = nullptr; // the newest live control
};

State& state()
{
    // Allocated once and never freed, so objects released late, for example during static
    // destruction, still find a valid State.
    static State* s = new State;
    return *s;
}

// Takes the state mutex, so it must not be called by code that already holds it.
void record(const std::string& call)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().calls.push_back(call);
}

// Gives S_OK when nothing is injected for the method; callers treat any failed HRESULT as a
// request to fail with it.
HRESULT failure(const std::string& method)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    auto it = state().failures.find(method);
    return it == state().failures.end() ? S_OK : it->second;
}

std::string narrow(const std::wstring& w)
{
    return kelm::win32::toUtf8(w.c_str());
}

// The current value of the import slot dll!function of an image, found by
// walking its import table; null when the image does not import it by name.
void* importSlot(HMODULE module, const char* dll, const char* function)
{
    // Reads the image in place from its base address; an image with no import directory yields
    // null.
    if (!module)
        return nullptr;
    const auto* base = reinterpret_cast<const std::uint8_t*>(module);
    auto u32 = [&](std::size_t offset) {
        std::uint32_t v;
        std::memcpy(&v, base + offset, 4);
        return v;
    };
    const std::uint32_t nt = u32(0x3C);
    const std::uint32_t imports = u32(nt + 24 + 112 + 8);
    if (!imports)
        return nullptr;
    // Import descriptors are 20 bytes each and the walk stops at the first one with a zero name
    // field. Dll names compare without case, so the spec's "OLEAUT32.dll" matches a lookup for
    // "oleaut32.dll". A descriptor with no lookup table is skipped.
    for (std::size_t d = imports; u32(d + 12); d += 20) {
        if (strcasecmp(reinterpret_cast<const char*>(base + u32(d + 12)), dll) != 0 || !u32(d))
            continue;
        // Lookup entries are 8 bytes and the list ends with a zero entry; an entry with its top
        // bit set is an import by ordinal, so it is skipped and can never match.
        for (std::size_t i = 0;; ++i) {
            std::uint64_t entry;
            std::memcpy(&entry, base + u32(d) + 8 * i, 8);
            if (!entry)
                break;
            if (entry >> 63)
                continue;
            // The name sits after a two-byte hint and compares with case, unlike the dll name.
            if (std::strcmp(reinterpret_cast<const char*>(base + (entry & 0x7FFFFFFF) + 2), function) == 0) {
                void* value;
                // Returns the matching entry of the address table, that is, whatever the slot
                // holds now; if the program under test has replaced the slot, the replacement is
                // what gets called.
                std::memcpy(&value, base + u32(d + 16) + 8 * i, 8);
                return value;
            }
        }
    }
    return nullptr;
}

// Picks the first recorded module whose imports include oleaut32's SysAllocStringLen. The npapi
// image does not import oleaut32, so it is never picked. The state mutex is held here, so no BSTR
// or OLEAUT helper may run while a caller holds it.
HMODULE controlModule()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    for (HMODULE m : state().modules) {
        if (importSlot(m, "oleaut32.dll", "SysAllocStringLen"))
            return m;
    }
    return nullptr;
}

template <typename F> F imported(HMODULE module, const char* dll, const char* name)
{
    return reinterpret_cast<F>(importSlot(module, dll, name));
}
// decltype(&name) takes the function pointer type from the system header's declaration, and #name
// gives the import name to look up.
#define FAKE_IMPORT(module, dll, name) imported<decltype(&name)>(module, dll, #name)
// Resolved on every use, which walks the import table and takes the state mutex each time.
#define OLEAUT(name) FAKE_IMPORT(controlModule(), "oleaut32.dll", name)

// The BSTR belongs to the caller, who frees it.
BSTR toBstr(const std::wstring& s)
{
    return OLEAUT(SysAllocStringLen)(s.data(), UINT(s.size()));
}

// A null BSTR reads as an empty string; otherwise the length comes from SysStringLen, so embedded
// NULs are kept.
std::wstring fromBstr(BSTR s)
{
    return s ? std::wstring(s, OLEAUT(SysStringLen)(s)) : std::wstring();
}

class ConnectionPoint;

// The dual interface: IDispatch's seven slots, then the members at the
// vtable slots the type library names.
struct IShockwaveFlash : public IDispatch
{
    // Declaration order here is vtable order, slot 7 onward, and must match the slot numbers in
    // kTypeLibrary.
    virtual HRESULT STDMETHODCALLTYPE get_ReadyState(LONG* state) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Movie(BSTR* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Movie(BSTR value) = 0;
    virtual HRESULT STDMETHODCALLTYPE LoadMovie(LONG layer, BSTR url) = 0;
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    virtual HRESULT STDMETHODCALLTYPE get_WMode(BSTR* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_WMode(BSTR value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AllowScriptAccess(BSTR* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AllowScriptAccess(BSTR value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetReturnValue(BSTR value) = 0;
    virtual HRESULT STDMETHODCALLTYPE CallFunction(BSTR request, BSTR* response) = 0;
};

// One object with four faces; every face shares the one reference count and the one
// QueryInterface.
struct Control final : public IOleObject,
                       public IOleInPlaceObject,
                       public IShockwaveFlash,
                       public IConnectionPointContainer
{
    Control();
    ~Control();

    // IUnknown, shared by every face.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // The object deletes itself when the count reaches zero; refs starts at 1 for its creator.
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG left = --refs;
        if (!left)
            delete this;
        return left;
    }

    // IOleObject
    HRESULT STDMETHODCALLTYPE SetClientSite(IOleClientSite* site) override;
    HRESULT STDMETHODCALLTYPE GetClientSite(IOleClientSite** site) override
    {
        if (!site)
            return E_POINTER;
        *site = clientSite;
        if (clientSite)
            clientSite->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetHostNames(LPCOLESTR, LPCOLESTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Close(DWORD saveOption) override;
    HRESULT STDMETHODCALLTYPE SetMoniker(DWORD, IMoniker*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetMoniker(DWORD, DWORD, IMoniker**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE InitFromData(IDataObject*, BOOL, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetClipboardData(DWORD, IDataObject**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DoVerb(LONG verb, LPMSG, IOleClientSite* site, LONG, HWND parent,
                                     LPCRECT rect) override;
    HRESULT STDMETHODCALLTYPE EnumVerbs(IEnumOLEVERB**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Update() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE IsUpToDate() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetUserClassID(CLSID* clsid) override
    {
        if (!clsid)
            return E_POINTER;
        *clsid = CLSID_ShockwaveFlash;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetUserType(DWORD, LPOLESTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetExtent(DWORD, SIZEL*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetExtent(DWORD, SIZEL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Advise(IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unadvise(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetMiscStatus(DWORD, DWORD* status) override
    {
        if (status)
            *status = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetColorScheme(LOGPALETTE*) override { return E_NOTIMPL; }

    // IOleWindow / IOleInPlaceObject
    HRESULT STDMETHODCALLTYPE GetWindow(HWND* w) override
    {
        if (!w)
            return E_POINTER;
        *w = window;
        // Fails until DoVerb has created a window, and again after InPlaceDeactivate destroys it.
        return window ? S_OK : E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE InPlaceDeactivate() override;
    HRESULT STDMETHODCALLTYPE UIDeactivate() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetObjectRects(LPCRECT position, LPCRECT clip) override;
    HRESULT STDMETHODCALLTYPE ReactivateAndUndo() override { return E_NOTIMPL; }

    // IDispatch, and the dual interface's own members after it.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override
    {
        if (!count)
            return E_POINTER;
        *count = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** info) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO* exception, UINT* argError) override;
    // Stays 0 until LoadMovie sets 4 or a test calls setReadyState.
    HRESULT STDMETHODCALLTYPE get_ReadyState(LONG* state) override
    {
        *state = readyState;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Movie(BSTR* value) override
    {
        *value = toBstr(movie);
        return S_OK;
    }
    // Unlike LoadMovie, setting Movie does not change readyState.
    HRESULT STDMETHODCALLTYPE put_Movie(BSTR value) override
    {
        movie = fromBstr(value);
        record("put_Movie " + narrow(movie));
        return S_OK;
    }
    // An injected failure leaves movie and readyState unchanged and logs only "LoadMovie failed".
    HRESULT STDMETHODCALLTYPE LoadMovie(LONG layer, BSTR url) override
    {
        if (HRESULT hr = failure("LoadMovie"); FAILED(hr)) {
            record("LoadMovie failed");
            return hr;
        }
        movie = fromBstr(url);
        readyState = 4;
        record("LoadMovie " + std::to_string(layer) + " " + narrow(movie));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override
    {
        record("Stop");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WMode(BSTR* value) override
    {
        *value = toBstr(wmode);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_WMode(BSTR value) override
    {
        wmode = fromBstr(value);
        record("put_WMode " + narrow(wmode));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_AllowScriptAccess(BSTR* value) override
    {
        *value = toBstr(scriptAccess);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowScriptAccess(BSTR value) override
    {
        scriptAccess = fromBstr(value);
        record("put_AllowScriptAccess " + narrow(scriptAccess));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetReturnValue(BSTR value) override
    {
        std::wstring text = fromBstr(value); // takes the state lock itself
        std::lock_guard<std::mutex> lock(state().mutex);
        state().returnValue = std::move(text);
        // Pushes directly instead of calling record, because record would try to take the mutex
        // already held here and deadlock.
        state().calls.push_back("SetReturnValue " + narrow(state().returnValue));
        return S_OK;
    }
    // Every request gets the same configured answer, "<null/>" until setCallFunctionResult changes
    // it; the request text is only logged.
    HRESULT STDMETHODCALLTYPE CallFunction(BSTR request, BSTR* response) override
    {
        record("CallFunction " + narrow(fromBstr(request)));
        std::wstring answer;
        {
            // Copied under the lock and converted after it is released, because toBstr reaches
            // controlModule, which takes the same lock.
            std::lock_guard<std::mutex> lock(state().mutex);
            answer = state().callFunctionResult;
        }
        *response = toBstr(answer);
        return S_OK;
    }

    // IConnectionPointContainer
    HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** point) override;

    // Sends one event to the advised sink, if there is one, and clears the argument variants in
    // every case.
    void fire(DISPID id, std::vector<VARIANT> argsFirstToLast);

    // Starts at 1 for the creator's reference, which CreateInstance drops once the caller holds
    // its own.
    std::atomic<ULONG> refs{1};
    IOleClientSite* clientSite = nullptr;
    HWND window = nullptr;
    LONG readyState = 0;
    // These defaults are what the getters report until the matching put is called.
    std::wstring movie, wmode = L"Window", scriptAccess = L"sameDomain";
    // Made on the first FindConnectionPoint and held with one reference until the destructor
    // detaches and releases it.
    ConnectionPoint* events = nullptr;
    // Loaded on the first GetTypeInfo and kept until destruction.
    ITypeInfo* typeInfo = nullptr;
};

// Holds at most one sink, always under cookie 1.
class ConnectionPoint final : public kelm::win32::ComObject<IConnectionPoint>
{
public:
    // The owner is not AddRef'd; detach clears it when the Control dies, after which
    // GetConnectionPointContainer returns E_UNEXPECTED.
    explicit ConnectionPoint(Control* owner) : m_owner(owner) { ++state().live; }
    ~ConnectionPoint() override
    {
        if (m_sink)
            m_sink->Release();
        --state().live;
    }
    HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) override
    {
        if (!iid)
            return E_POINTER;
        *iid = DIID__IShockwaveFlashEvents;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** container) override
    {
        if (!container)
            return E_POINTER;
        *container = m_owner;
        if (m_owner)
            m_owner->AddRef();
        return m_owner ? S_OK : E_UNEXPECTED;
    }
    // A second Advise replaces the earlier sink instead of adding a connection. The cookie is 0 on
    // every failure path and 1 only on success.
    HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override
    {
        if (!sink || !cookie)
            return E_POINTER;
        *cookie = 0;
        if (HRESULT hr = failure("Advise"); FAILED(hr)) {
            record("Advise failed");
            return hr;
        }
        IDispatch* dispatch = nullptr;
        if (FAILED(sink->QueryInterface(DIID__IShockwaveFlashEvents, reinterpret_cast<void**>(&dispatch))) &&
            FAILED(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch))))
            return CONNECT_E_CANNOTCONNECT;
        if (m_sink)
            m_sink->Release();
        m_sink = dispatch;
        *cookie = 1;
        record("Advise");
        return S_OK;
    }
    // Only cookie 1 with a sink present counts as a connection; anything else gives
    // CONNECT_E_NOCONNECTION.
    HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override
    {
        if (cookie != 1 || !m_sink)
            return CONNECT_E_NOCONNECTION;
        // A failed Unadvise keeps the sink, as a player may.
        if (HRESULT hr = failure("Unadvise"); FAILED(hr)) {
            record("Unadvise failed");
            return hr;
        }
        m_sink->Release();
        m_sink = nullptr;
        record("Unadvise");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }

    // Returns an added reference, which the caller must release, or null.
    IDispatch* sink()
    {
        if (m_sink)
            m_sink->AddRef();
        return m_sink;
    }
    void detach() { m_owner = nullptr; }

protected:
    bool answers(REFIID riid) const override { return riid == IID_IUnknown || riid == IID_IConnectionPoint; }

private:
    Control* m_owner;
    IDispatch* m_sink = nullptr;
};

// The newest Control becomes the target of the test controls; an older one stays alive but is no
// longer reached through State.
Control::Control()
{
    ++state().live;
    std::lock_guard<std::mutex> lock(state().mutex);
    state().control = this;
}

// The event point is detached before release, so a host still holding it never reaches a deleted
// owner. The State pointer is cleared only if it still names this object, since a newer Control
// may have taken it.
Control::~Control()
{
    if (clientSite)
        clientSite->Release();
    if (events) {
        events->detach();
        events->Release();
    }
    if (typeInfo)
        typeInfo->Release();
    if (window)
        FAKE_IMPORT(controlModule(), "user32.dll", DestroyWindow)(window);
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        if (state().control == this)
            state().control = nullptr;
    }
    --state().live;
}

// The injected failures apply only to the two named interfaces. IUnknown maps to the IOleObject
// face so identity checks give one pointer, and IDispatch shares the dual face so Invoke reaches
// the same vtable.
HRESULT Control::QueryInterface(REFIID riid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (riid == IID_IShockwaveFlash && FAILED(failure("QueryInterface:IShockwaveFlash")))
        return E_NOINTERFACE;
    if (riid == IID_IConnectionPointContainer && FAILED(failure("QueryInterface:IConnectionPointContainer")))
        return E_NOINTERFACE;
    if (riid == IID_IUnknown || riid == IID_IOleObject)
        *object = static_cast<IOleObject*>(this);
    else if (riid == IID_IOleInPlaceObject || riid == IID_IOleWindow)
        *object = static_cast<IOleInPlaceObject*>(this);
    else if (riid == IID_IDispatch || riid == IID_IShockwaveFlash)
        *object = static_cast<IShockwaveFlash*>(this);
    else if (riid == IID_IConnectionPointContainer)
        *object = static_cast<IConnectionPointContainer*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

// The new site is AddRef'd before the old one is released, so setting the same site twice never
// frees it.
HRESULT Control::SetClientSite(IOleClientSite* site)
{
    if (HRESULT hr = failure("SetClientSite"); FAILED(hr)) {
        record("SetClientSite failed");
        return hr;
    }
    if (site)
        site->AddRef();
    if (clientSite)
        clientSite->Release();
    clientSite = site;
    record(site ? "SetClientSite" : "SetClientSite null");
    return S_OK;
}

// In-place activation as a control does it: asks the site, then makes its
// window a child of the given parent.
HRESULT Control::DoVerb(LONG verb, LPMSG, IOleClientSite* site, LONG, HWND parent, LPCRECT rect)
{
    // Logged before the failure check, so an injected failure still shows which verb was asked
    // for.
    record("DoVerb " + std::to_string(verb));
    if (HRESULT hr = failure("DoVerb"); FAILED(hr))
        return hr;
    // Any other verb succeeds with no effect.
    if (verb != OLEIVERB_INPLACEACTIVATE && verb != OLEIVERB_SHOW && verb != OLEIVERB_UIACTIVATE)
        return S_OK;
    IOleInPlaceSite* inPlace = nullptr;
    // A site passed to DoVerb wins over the one set by SetClientSite.
    IOleClientSite* s = site ? site : clientSite;
    if (s && SUCCEEDED(s->QueryInterface(IID_IOleInPlaceSite, reinterpret_cast<void**>(&inPlace))) &&
        inPlace) {
        // The answer is only logged; activation continues even when the site declines.
        const HRESULT can = inPlace->CanInPlaceActivate();
        record("CanInPlaceActivate " + std::to_string(can));
        inPlace->OnInPlaceActivate();
        IOleInPlaceFrame* frame = nullptr;
        IOleInPlaceUIWindow* document = nullptr;
        RECT position{}, clip{};
        OLEINPLACEFRAMEINFO info{sizeof(OLEINPLACEFRAMEINFO), FALSE, nullptr, nullptr, 0};
        if (SUCCEEDED(inPlace->GetWindowContext(&frame, &document, &position, &clip, &info))) {
            record("GetWindowContext");
            if (frame)
                frame->Release();
            if (document)
                document->Release();
        }
        inPlace->Release();
    }
    // The window is created only once and only with a parent. A null rect gives a zero-size
    // window; for example {10,20,110,70} gives 100 by 50 at (10,20).
    if (!window && parent) {
        const RECT r = rect ? *rect : RECT{0, 0, 0, 0};
        window = FAKE_IMPORT(controlModule(), "user32.dll", CreateWindowExW)(
            0, L"MacromediaFlashPlayerActiveX", L"", WS_CHILD | WS_VISIBLE, r.left, r.top, r.right - r.left,
            r.bottom - r.top, parent, nullptr, nullptr, nullptr);
    }
    return S_OK;
}

// Deactivates and drops the client site but keeps the event point and type info until destruction.
HRESULT Control::Close(DWORD saveOption)
{
    record("Close " + std::to_string(saveOption));
    InPlaceDeactivate();
    if (clientSite) {
        clientSite->Release();
        clientSite = nullptr;
    }
    return S_OK;
}

// Acts only while a window exists, so a second call does nothing and logs nothing.
HRESULT Control::InPlaceDeactivate()
{
    if (window) {
        FAKE_IMPORT(controlModule(), "user32.dll", DestroyWindow)(window);
        window = nullptr;
        record("InPlaceDeactivate");
        IOleInPlaceSite* inPlace = nullptr;
        if (clientSite &&
            SUCCEEDED(clientSite->QueryInterface(IID_IOleInPlaceSite, reinterpret_cast<void**>(&inPlace))) &&
            inPlace) {
            inPlace->OnInPlaceDeactivate();
            inPlace->Release();
        }
    }
    return S_OK;
}

// Logs the position as left, top, right, bottom, such as "SetObjectRects 0 0 640 480"; the clip
// rect is ignored, and the window moves only if one exists.
HRESULT Control::SetObjectRects(LPCRECT position, LPCRECT)
{
    if (!position)
        return E_INVALIDARG;
    record("SetObjectRects " + std::to_string(position->left) + " " + std::to_string(position->top) + " " +
           std::to_string(position->right) + " " + std::to_string(position->bottom));
    if (window)
        FAKE_IMPORT(controlModule(), "user32.dll", MoveWindow)
    (window, position->left, position->top, position->right - position->left,
     position->bottom - position->top, TRUE);
    return S_OK;
}

// The type library is loaded from the control image's own file with REGKIND_NONE, so nothing is
// registered. If the lookup finds no type info, typeInfo stays null and the next call tries again.
HRESULT Control::GetTypeInfo(UINT index, LCID, ITypeInfo** info)
{
    if (!info)
        return E_POINTER;
    *info = nullptr;
    if (index != 0)
        return DISP_E_BADINDEX;
    if (!typeInfo) {
        wchar_t path[4096];
        HMODULE m = controlModule();
        if (!FAKE_IMPORT(m, "kernel32.dll", GetModuleFileNameW)(m, path, 4096))
            return TYPE_E_CANTLOADLIBRARY;
        ITypeLib* lib = nullptr;
        const HRESULT hr = OLEAUT(LoadTypeLibEx)(path, REGKIND_NONE, &lib);
        if (FAILED(hr))
            return hr;
        lib->GetTypeInfoOfGuid(IID_IShockwaveFlash, &typeInfo);
        lib->Release();
        if (!typeInfo)
            return TYPE_E_ELEMENTNOTFOUND;
    }
    typeInfo->AddRef();
    *info = typeInfo;
    return S_OK;
}

// An injected failure marks the first id DISPID_UNKNOWN; otherwise the names resolve through the
// type info.
HRESULT Control::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids)
{
    if (HRESULT hr = failure("GetIDsOfNames"); FAILED(hr)) {
        if (ids && count)
            ids[0] = DISPID_UNKNOWN;
        record("GetIDsOfNames failed");
        return hr;
    }
    ITypeInfo* info = nullptr;
    HRESULT hr = GetTypeInfo(0, lcid, &info);
    if (FAILED(hr))
        return hr;
    hr = info->GetIDsOfNames(names, count, ids);
    info->Release();
    return hr;
}

// The type info calls the vtable slot named for the id, so every member, including property gets
// and puts, runs the C++ methods above.
HRESULT Control::Invoke(DISPID id, REFIID, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* exception, UINT* argError)
{
    if (HRESULT hr = failure("Invoke"); FAILED(hr)) {
        record("Invoke failed " + std::to_string(id));
        return hr;
    }
    ITypeInfo* info = nullptr;
    HRESULT hr = GetTypeInfo(0, lcid, &info);
    if (FAILED(hr))
        return hr;
    // The dual interface's vtable is this object's IDispatch face.
    hr = info->Invoke(static_cast<IShockwaveFlash*>(this), id, flags, params, result, exception, argError);
    info->Release();
    return hr;
}

// Only the event interface is served, and every call returns the same object with an added
// reference.
HRESULT Control::FindConnectionPoint(REFIID riid, IConnectionPoint** point)
{
    if (!point)
        return E_POINTER;
    *point = nullptr;
    if (HRESULT hr = failure("FindConnectionPoint"); FAILED(hr))
        return hr;
    if (riid != DIID__IShockwaveFlashEvents)
        return CONNECT_E_NOCONNECTION;
    if (!events)
        events = new ConnectionPoint(this);
    events->AddRef();
    *point = events;
    return S_OK;
}

// DISPPARAMS lists arguments last to first, hence the reversal; fireFsCommand(command, args)
// reaches the sink as {args, command}. The variants are cleared whether or not a sink exists,
// which frees their BSTRs.
void Control::fire(DISPID id, std::vector<VARIANT> argsFirstToLast)
{
    IDispatch* sink = events ? events->sink() : nullptr;
    std::vector<VARIANT> reversed(argsFirstToLast.rbegin(), argsFirstToLast.rend());
    if (sink) {
        DISPPARAMS params{reversed.data(), nullptr, UINT(reversed.size()), 0};
        sink->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
        sink->Release();
    }
    for (VARIANT& v : reversed)
        OLEAUT(VariantClear)(&v);
}

class ClassFactory final : public kelm::win32::ComObject<IClassFactory>
{
public:
    ClassFactory() { ++state().live; }
    ~ClassFactory() override { --state().live; }
    // The Control starts with one reference, QueryInterface adds one, and Release drops the
    // creator's. If QueryInterface fails, that Release deletes the Control at once.
    // "CreateInstance" is logged either way.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override
    {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        if (HRESULT hr = failure("CreateInstance"); FAILED(hr))
            return hr;
        auto* control = new Control;
        const HRESULT hr = control->QueryInterface(riid, object);
        control->Release();
        record("CreateInstance");
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

protected:
    bool answers(REFIID riid) const override { return riid == IID_IUnknown || riid == IID_IClassFactory; }
};

// The caller owns the BSTR inside; fire clears it after the event.
VARIANT textArg(const std::wstring& s)
{
    VARIANT v;
    OLEAUT(VariantInit)(&v);
    v.vt = VT_BSTR;
    v.bstrVal = toBstr(s);
    return v;
}

VARIANT numberArg(LONG n)
{
    VARIANT v;
    OLEAUT(VariantInit)(&v);
    v.vt = VT_I4;
    v.lVal = n;
    return v;
}

// The control is read under the lock but AddRef'd and fired outside it, so a sink that calls back
// into the control cannot deadlock. The extra reference keeps the control alive while the event
// runs.
void fireOnControl(DISPID id, std::vector<VARIANT> args)
{
    Control* control;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        control = state().control;
    }
    if (control) {
        control->AddRef();
        control->fire(id, std::move(args));
        control->Release();
    }
}

} // namespace

// The imports list every function this file reaches through FAKE_IMPORT for the control image, and
// the embedded type library is what GetTypeInfo loads back from the image file.
kelm::testsupport::PeImageSpec controlImageSpec()
{
    kelm::testsupport::PeImageSpec spec;
    spec.dllName = "Flash.ocx";
    spec.imports = {
        {"urlmon.dll", {{"CreateURLMoniker"}, {"RegisterBindStatusCallback"}}},
        {"WININET.dll",
         {{"InternetOpenA"},
          {"InternetConnectA"},
          {"HttpOpenRequestA"},
          {"HttpSendRequestA"},
          {"InternetReadFile"},
          {"InternetCloseHandle"}}},
        {"WS2_32.dll", {{"gethostbyname"}}},
        {"KERNEL32.dll", {{"GetProcAddress"}, {"GetModuleHandleW"}, {"GetModuleFileNameW"}}},
        {"USER32.dll",
         {{"TrackPopupMenu"},
          {"CreatePopupMenu"},
          {"AppendMenuW"},
          {"DestroyMenu"},
          {"CreateWindowExW"},
          {"DestroyWindow"},
          {"MoveWindow"}}},
        {"ole32.dll", {{"CreateBindCtx"}}},
        {"OLEAUT32.dll",
         {{"SysAllocStringLen"},
          {"SysStringLen"},
          {"SysFreeString"},
          {"VariantInit"},
          {"VariantClear"},
          {"LoadTypeLibEx"}}},
    };
    spec.exports = {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer"};
    spec.version[0] = 32;
    spec.version[1] = 0;
    spec.version[2] = 0;
    spec.version[3] = 465;
    spec.typeLibrary = kTypeLibrary;
    return spec;
}

// It imports no oleaut32 function, so controlModule never chooses this image; version entries 1
// and 2 keep their defaults.
kelm::testsupport::PeImageSpec npapiImageSpec()
{
    kelm::testsupport::PeImageSpec spec;
    spec.dllName = "NPSWF64_32_0_0_465.dll";
    spec.imports = {
        {"USER32.dll", {{"TrackPopupMenu"}, {"CreatePopupMenu"}, {"AppendMenuW"}, {"DestroyMenu"}}},
        {"KERNEL32.dll", {{"GetProcAddress"}}}};
    spec.exports = {"NP_GetEntryPoints", "NP_Initialize", "NP_Shutdown"};
    spec.version[0] = 32;
    spec.version[3] = 465;
    return spec;
}

// Returns the image path, or empty if writing, locating this library or linking fails.
std::string install(const std::string& folder, const std::string& fileName,
                    const kelm::testsupport::PeImageSpec& spec)
{
    const std::string path = folder + "/" + fileName;
    if (!kelm::testsupport::writePeImage(path, spec))
        return std::string();
    // This library is the image's code: the loader opens "<image>.so".
    Dl_info self{};
    // dladdr on a function of this library yields the path of the library file to link to.
    if (!dladdr(reinterpret_cast<void*>(&install), &self) || !self.dli_fname)
        return std::string();
    const std::string companion = path + ".so";
    // Removing any earlier companion first lets a second install in the same folder replace the
    // link.
    unlink(companion.c_str());
    if (symlink(self.dli_fname, companion.c_str()) != 0)
        return std::string();
    return path;
}

// Returns a copy, so the caller can read it while other threads keep logging.
std::vector<std::string> calls()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().calls;
}

void clearCalls()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().calls.clear();
}

int liveObjects()
{
    return state().live;
}

// Any success code clears an injected failure; a failure code sets or replaces it.
void setFailure(const std::string& method, HRESULT hr)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    if (SUCCEEDED(hr))
        state().failures.erase(method);
    else
        state().failures[method] = hr;
}

void clearFailures()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().failures.clear();
}

void setCallFunctionResult(const std::wstring& xml)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().callFunctionResult = xml;
}

std::wstring lastReturnValue()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().returnValue;
}

HWND controlWindow()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().control ? state().control->window : nullptr;
}

// Changes only the newest control and fires no event; tests pair it with fireReadyStateChange when
// the host should hear of it.
void setReadyState(LONG readyState)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    if (state().control)
        state().control->readyState = readyState;
}

void fireFlashCall(const std::wstring& request)
{
    fireOnControl(kEventFlashCall, {textArg(request)});
}

void fireFsCommand(const std::wstring& command, const std::wstring& args)
{
    fireOnControl(kEventFsCommand, {textArg(command), textArg(args)});
}

void fireReadyStateChange(LONG s)
{
    fireOnControl(kEventReadyStateChange, {numberArg(s)});
}

void fireProgress(LONG percent)
{
    fireOnControl(kEventProgress, {numberArg(percent)});
}

namespace {

FetchResult fetchWinInet(HMODULE m, const std::string& url, const FetchOptions& o)
{
    FetchResult r;
    const auto scheme = url.find("://");
    const auto slash = url.find('/', scheme + 3);
    std::string host =
        url.substr(scheme + 3, slash == std::string::npos ? std::string::npos : slash - scheme - 3);
    const std::string object = slash == std::string::npos ? "/" : url.substr(slash);
    // HTTPS is chosen only by a literal "https" prefix, which also sets INTERNET_FLAG_SECURE on
    // the request.
    const bool https = url.compare(0, 5, "https") == 0;
    INTERNET_PORT port = https ? 443 : 80;
    if (const auto colon = host.find(':'); colon != std::string::npos) {
        port = INTERNET_PORT(std::atoi(host.c_str() + colon + 1));
        host = host.substr(0, colon);
    }
    auto open = FAKE_IMPORT(m, "WININET.dll", InternetOpenA);
    auto connect = FAKE_IMPORT(m, "WININET.dll", InternetConnectA);
    auto openRequest = FAKE_IMPORT(m, "WININET.dll", HttpOpenRequestA);
    auto send = FAKE_IMPORT(m, "WININET.dll", HttpSendRequestA);
    auto read = FAKE_IMPORT(m, "WININET.dll", InternetReadFile);
    auto close = FAKE_IMPORT(m, "WININET.dll", InternetCloseHandle);
    // Three of the six functions then come through GetProcAddress on the loaded wininet module;
    // connect, read and close stay on the import slots.
    if (o.lookUpByName) {
        // As the player does for part of its calls: through GetProcAddress.
        auto getProc = FAKE_IMPORT(m, "KERNEL32.dll", GetProcAddress);
        HMODULE wininet = FAKE_IMPORT(m, "KERNEL32.dll", GetModuleHandleW)(L"wininet.dll");
        open =
            reinterpret_cast<decltype(open)>(reinterpret_cast<void (*)()>(getProc(wininet, "InternetOpenA")));
        openRequest = reinterpret_cast<decltype(openRequest)>(
            reinterpret_cast<void (*)()>(getProc(wininet, "HttpOpenRequestA")));
        send = reinterpret_cast<decltype(send)>(
            reinterpret_cast<void (*)()>(getProc(wininet, "HttpSendRequestA")));
    }
    // If any function cannot be found, nothing is called and the error is ERROR_PROC_NOT_FOUND.
    if (!open || !connect || !openRequest || !send || !read || !close) {
        r.error = ERROR_PROC_NOT_FOUND;
        return r;
    }
    HINTERNET session = open("Shockwave Flash", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    HINTERNET connection =
        connect(session, host.c_str(), port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    // Neither session nor connect is checked on its own; a null connection simply leaves request
    // null, and the error is taken from GetLastError.
    HINTERNET request =
        connection ? openRequest(connection, o.verb.empty() ? nullptr : o.verb.c_str(), object.c_str(),
                                 nullptr, nullptr, nullptr, https ? INTERNET_FLAG_SECURE : 0, 0)
                   : nullptr;
    if (!request) {
        r.error = GetLastError();
    } else if (!send(request, o.headers.empty() ? nullptr : o.headers.c_str(), DWORD(o.headers.size()),
                     o.postData.empty() ? nullptr : const_cast<char*>(o.postData.data()),
                     DWORD(o.postData.size()))) {
        r.error = GetLastError();
    } else {
        // Reads in chunks of readSize bytes; each count goes into slices, so a test can see how
        // the body arrived.
        std::vector<char> buffer(o.readSize);
        DWORD n = 0;
        while (read(request, buffer.data(), DWORD(buffer.size()), &n) && n > 0) {
            r.slices.push_back(n);
            r.body.append(buffer.data(), n);
        }
        r.ok = true;
    }
    // Handles close in reverse of the order they were opened, and null ones are skipped.
    for (HINTERNET h : {request, connection, session}) {
        if (h)
            close(h);
    }
    return r;
}

// The player's bind callback: takes the data it is given.
class Download final : public IBindStatusCallback
{
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        *object = riid == IID_IUnknown || riid == IID_IBindStatusCallback ? this : nullptr;
        if (!*object)
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // Never deletes: the object lives on fetchMoniker's stack, and the count only tracks balance.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    // Asks the binding's result with every out parameter filled with junk first.
    HRESULT STDMETHODCALLTYPE OnStartBinding(DWORD, IBinding* binding) override
    {
        if (!binding)
            return S_OK;
        // Every out parameter starts filled with junk; bindResultCleared becomes true only if
        // GetBindResult succeeds and writes IID_NULL, 0 and a null string.
        CLSID protocol;
        std::memset(&protocol, 0xAB, sizeof protocol);
        DWORD code = 0xABABABABu;
        LPOLESTR text = reinterpret_cast<LPOLESTR>(uintptr_t(0xABAB));
        bindResultCleared = SUCCEEDED(binding->GetBindResult(&protocol, &code, &text, nullptr)) &&
                            protocol == IID_NULL && code == 0 && !text;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetPriority(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OnLowResource(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnProgress(ULONG, ULONG, ULONG, LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnStopBinding(HRESULT hr, LPCWSTR) override
    {
        result = hr;
        return S_OK;
    }
    // Asks for an asynchronous, pulled binding into stream storage.
    HRESULT STDMETHODCALLTYPE GetBindInfo(DWORD* flags, BINDINFO*) override
    {
        *flags = BINDF_ASYNCHRONOUS | BINDF_ASYNCSTORAGE | BINDF_PULLDATA;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDataAvailable(DWORD, DWORD, FORMATETC*, STGMEDIUM* medium) override
    {
        if (medium && medium->tymed == TYMED_ISTREAM && medium->pstm)
            readAll(medium->pstm);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnObjectAvailable(REFIID, IUnknown*) override { return S_OK; }
    void readAll(IStream* stream)
    {
        char buffer[4096];
        ULONG n = 0;
        while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &n)) && n > 0) {
            slices.push_back(n);
            body.append(buffer, n);
        }
    }
    std::atomic<int> refs{0};
    bool bindResultCleared = false;
    // A sentinel meaning OnStopBinding never ran.
    HRESULT result = E_PENDING_NOT_SET;
    std::string body;
    std::vector<DWORD> slices;
    static constexpr HRESULT E_PENDING_NOT_SET = HRESULT(0x8000000Au);
};

// Binds the URL moniker to a stream with Download registered in the bind context, reads whatever
// the stream gives, and reports the body, its slices and the bind result check.
FetchResult fetchMoniker(HMODULE m, const std::string& url)
{
    FetchResult r;
    auto create = FAKE_IMPORT(m, "urlmon.dll", CreateURLMoniker);
    auto registerCallback = FAKE_IMPORT(m, "urlmon.dll", RegisterBindStatusCallback);
    auto createContext = FAKE_IMPORT(m, "ole32.dll", CreateBindCtx);
    if (!create || !registerCallback || !createContext) {
        r.hr = E_NOTIMPL;
        return r;
    }
    IMoniker* moniker = nullptr;
    r.hr = create(nullptr, kelm::win32::fromUtf8(url).c_str(), &moniker);
    if (FAILED(r.hr) || !moniker)
        return r;
    IBindCtx* context = nullptr;
    createContext(0, &context);
    Download download;
    IBindStatusCallback* previous = nullptr;
    // Any callback already registered in the context is handed back and released at once.
    registerCallback(context, &download, &previous, 0);
    if (previous)
        previous->Release();
    IStream* stream = nullptr;
    // A stream returned here is drained at once. If the bind reports MK_S_ASYNCHRONOUS, a failure
    // later passed to OnStopBinding replaces the result.
    r.hr = moniker->BindToStorage(context, nullptr, IID_IStream, reinterpret_cast<void**>(&stream));
    if (stream) {
        download.readAll(stream);
        stream->Release();
    }
    if (r.hr == MK_S_ASYNCHRONOUS && download.result != Download::E_PENDING_NOT_SET &&
        FAILED(download.result))
        r.hr = download.result;
    context->Release();
    moniker->Release();
    r.ok = SUCCEEDED(r.hr);
    r.body = download.body;
    r.slices = download.slices;
    r.bindResultCleared = download.bindResultCleared;
    return r;
}

} // namespace

// Runs on the calling thread or on a new thread that is joined before returning; threadId records
// which thread did the work.
FetchResult fetch(HMODULE control, const std::string& url, const FetchOptions& options)
{
    FetchResult r;
    auto run = [&] {
        r = options.moniker ? fetchMoniker(control, url) : fetchWinInet(control, url, options);
        r.threadId = GetCurrentThreadId();
    };
    if (options.onCallingThread)
        run();
    else
        std::thread(run).join();
    return r;
}

// Builds a menu with a "Quality" submenu through the image's imports. With returnCommand the
// chosen id is returned and logged, for example "menu command 3"; without it the result is only
// TrackPopupMenu's success value. DestroyMenu on the top menu also frees the attached submenu.
int showContextMenu(HMODULE module, HWND owner, int x, int y, bool returnCommand, bool onWorkerThread)
{
    int result = 0;
    auto show = [&] {
        auto append = FAKE_IMPORT(module, "USER32.dll", AppendMenuW);
        HMENU quality = FAKE_IMPORT(module, "USER32.dll", CreatePopupMenu)();
        append(quality, MF_STRING | MF_CHECKED, 10, L"High");
        append(quality, MF_STRING, 11, L"Low");
        HMENU menu = FAKE_IMPORT(module, "USER32.dll", CreatePopupMenu)();
        append(menu, MF_STRING, 1, L"Zoom In");
        append(menu, MF_STRING | MF_GRAYED, 2, L"Zoom Out");
        append(menu, MF_STRING | MF_CHECKED, 3, L"Show All");
        append(menu, MF_SEPARATOR, 0, nullptr);
        append(menu, MF_POPUP, UINT_PTR(quality), L"Quality");
        append(menu, MF_STRING, 5, L"Settings...");
        append(menu, MF_STRING, 7, L"About Adobe Flash Player 32.0.0.465...");
        const UINT flags = TPM_RIGHTBUTTON | (returnCommand ? TPM_RETURNCMD : 0);
        result = FAKE_IMPORT(module, "USER32.dll", TrackPopupMenu)(menu, flags, x, y, 0, owner, nullptr);
        FAKE_IMPORT(module, "USER32.dll", DestroyMenu)(menu);
        if (returnCommand && result)
            record("menu command " + std::to_string(result));
    };
    if (onWorkerThread)
        std::thread(show).join();
    else
        show();
    return result;
}

} // namespace kelm::fakeflash

// The module's entry points, as the image exports them.
extern "C" {

// Each attach adds a module, so one library backing several images records them all, in order.
__attribute__((visibility("default"))) BOOL DllMain(HINSTANCE module, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        std::lock_guard<std::mutex> lock(kelm::fakeflash::state().mutex);
        kelm::fakeflash::state().modules.push_back(reinterpret_cast<HMODULE>(module));
    }
    return TRUE;
}

// Only the Shockwave class id is served; the new factory's own reference is dropped after
// QueryInterface, so a failed query frees it.
__attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object)
{
    using namespace kelm::fakeflash;
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (HRESULT hr = failure("DllGetClassObject"); FAILED(hr))
        return hr;
    if (clsid != CLSID_ShockwaveFlash)
        return CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = new ClassFactory;
    const HRESULT hr = factory->QueryInterface(riid, object);
    factory->Release();
    return hr;
}

// Unloading is allowed only when no Control, ConnectionPoint or ClassFactory is alive.
__attribute__((visibility("default"))) HRESULT DllCanUnloadNow()
{
    return kelm::fakeflash::liveObjects() == 0 ? S_OK : S_FALSE;
}

} // extern "C"
