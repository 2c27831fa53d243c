/*
 * Hosts the Shockwave Flash ActiveX control inside a native Qt widget. create initialises OLE once
 * per thread, has TarnaxLoader make the control, gives it a TarnaxSite as client site, with a
 * TarnaxFrame for in-place frame calls, takes IShockwaveFlash or plain IDispatch, advises a
 * TarnaxEventSink on the Flash event connection point, sets script access and window mode and
 * activates the control in place over the widget's window. The site, frame and sink call back
 * through TarnaxSiteOwner, and events become Qt signals. Static helpers resolve names to DISPIDs
 * and invoke them, falling back to the Flash type info when the control's own IDispatch fails.
 */
#include "game/tarnaxwidget.h"

#include "core/accprobe.h"
#include "core/tarnax.h"
#include "platform/modulelibrary.h"
#include "platform/win32/win32_comobject.h"

#include <QDebug>
#include <QResizeEvent>

#include <atomic>
#include <exception>
#include <string>

namespace kelm {

const IID IID_IShockwaveFlash = {
    0xD27CDB6C, 0xAE6D, 0x11CF, {0x96, 0xB8, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
const IID DIID__IShockwaveFlashEvents = {
    0xD27CDB6D, 0xAE6D, 0x11CF, {0x96, 0xB8, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

namespace {

constexpr DISPID EventReadyStateChange = -609;
constexpr DISPID EventProgress = 1958;
constexpr DISPID EventFsCommand = 150;
constexpr DISPID EventFlashCall = 197;

// OLE is initialised per thread; the flag is set before the call, so a failed OleInitialize is not
// retried on that thread.
thread_local bool t_oleInitialised = false;

QString hex8(HRESULT hr)
{
    // Eight hex digits with leading zeros, e.g. an HRESULT of 5 gives "00000005".
    return QString::number(quint32(hr), 16).rightJustified(8, QLatin1Char('0'));
}

BSTR toBstr(const QString& text)
{
    // The caller owns the result; every caller here places it in a VARIANT and frees it with
    // VariantClear.
    const std::wstring w = text.toStdWString();
    return SysAllocStringLen(w.data(), UINT(w.size()));
}

QString fromBstr(BSTR b)
{
    // Uses the stored length rather than a terminator, so embedded nulls survive; a null BSTR
    // gives an empty string.
    return b ? QString::fromWCharArray(b, int(SysStringLen(b))) : QString();
}

// Events carry their arguments last first.
const VARIANT* eventArg(const DISPPARAMS* params, UINT index)
{
    // index counts in call order while rgvarg holds the arguments last first: with cArgs 2, index
    // 0 maps to rgvarg[1]. An out-of-range index or missing array gives null.
    if (!params || !params->rgvarg || index >= params->cArgs)
        return nullptr;
    return &params->rgvarg[params->cArgs - 1 - index];
}

int intArg(const DISPPARAMS* params, UINT index)
{
    // Accepts 16- and 32-bit integers by value or by reference; any other type, a null reference
    // or a missing argument gives 0.
    const VARIANT* v = eventArg(params, index);
    if (!v)
        return 0;
    switch (v->vt) {
    case VT_I2:
        return v->iVal;
    case VT_I4:
        return v->lVal;
    case VT_I2 | VT_BYREF:
        return v->byref ? *static_cast<SHORT*>(v->byref) : 0;
    case VT_I4 | VT_BYREF:
        return v->byref ? *static_cast<LONG*>(v->byref) : 0;
    default:
        return 0;
    }
}

QString stringArg(const DISPPARAMS* params, UINT index)
{
    // Only a BSTR by value or by reference is read; any other type gives an empty string.
    const VARIANT* v = eventArg(params, index);
    if (!v)
        return QString();
    if (v->vt == VT_BSTR)
        return fromBstr(v->bstrVal);
    if (v->vt == (VT_BSTR | VT_BYREF) && v->byref)
        return fromBstr(*static_cast<BSTR*>(v->byref));
    return QString();
}

HRESULT windowOf(TarnaxSiteOwner* owner, HWND* window)
{
    // Shared by site and frame; after detach the owner is null, so the window is null and E_FAIL
    // is returned.
    if (!window)
        return E_POINTER;
    *window = owner ? owner->hostWindow() : nullptr;
    return *window ? S_OK : E_FAIL;
}

} // namespace

// A minimal in-place frame that reports the host window, refuses border space and accepts menu,
// status and modeless calls without acting on them; detach stops it from reaching the widget.
class TarnaxFrame final : public win32::ComObject<IOleInPlaceFrame>
{
public:
    explicit TarnaxFrame(TarnaxSiteOwner* owner) : m_owner(owner) {}
    void detach() { m_owner = nullptr; }

    HRESULT STDMETHODCALLTYPE GetWindow(HWND* window) override { return windowOf(m_owner, window); }
    HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return S_OK; }
    // INPLACE_E_NOTOOLSPACE tells the control no toolbar space is available, so it does not try to
    // negotiate any.
    HRESULT STDMETHODCALLTYPE GetBorder(LPRECT) override { return INPLACE_E_NOTOOLSPACE; }
    HRESULT STDMETHODCALLTYPE RequestBorderSpace(LPCBORDERWIDTHS) override { return INPLACE_E_NOTOOLSPACE; }
    HRESULT STDMETHODCALLTYPE SetBorderSpace(LPCBORDERWIDTHS) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetActiveObject(IOleInPlaceActiveObject*, LPCOLESTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE InsertMenus(HMENU, OLEMENUGROUPWIDTHS*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetMenu(HMENU, HOLEMENU, HWND) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE RemoveMenus(HMENU) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetStatusText(LPCOLESTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE EnableModeless(BOOL) override { return S_OK; }
    // S_FALSE reports the key as not handled here, so the control keeps processing it.
    HRESULT STDMETHODCALLTYPE TranslateAccelerator(LPMSG, WORD) override { return S_FALSE; }

protected:
    bool answers(REFIID riid) const override
    {
        return riid == IID_IUnknown || riid == IID_IOleWindow || riid == IID_IOleInPlaceUIWindow ||
               riid == IID_IOleInPlaceFrame;
    }

private:
    ~TarnaxFrame() override = default;
    TarnaxSiteOwner* m_owner;
};

// The site's ambient properties and the event sink are reached by DISPID only:
// neither has type information or names to give.
struct DispatchByIdOnly : IDispatch
{
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override
    {
        if (count)
            *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override
    {
        return E_NOTIMPL;
    }
};

// A client site with its own reference count starting at 1, which the widget holds and drops in
// destroyControl. It answers the site, in-place site, control site, ambient-property and
// service-provider interfaces through separate bases.
class TarnaxSite final : public IOleClientSite,
                         public IOleInPlaceSite,
                         public IOleControlSite,
                         public DispatchByIdOnly,
                         public IServiceProvider
{
public:
    // The site owns the frame it creates and releases it in its destructor.
    explicit TarnaxSite(TarnaxSiteOwner* owner) : m_owner(owner), m_frame(new TarnaxFrame(owner)) {}
    void detach()
    {
        m_owner = nullptr;
        m_frame->detach();
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        // IUnknown is always answered with the IOleClientSite base, so every query gives the same
        // identity; IOleWindow goes through IOleInPlaceSite, the base that derives from it.
        if (riid == IID_IUnknown || riid == IID_IOleClientSite)
            *object = static_cast<IOleClientSite*>(this);
        else if (riid == IID_IOleInPlaceSite || riid == IID_IOleWindow)
            *object = static_cast<IOleInPlaceSite*>(this);
        else if (riid == IID_IOleControlSite)
            *object = static_cast<IOleControlSite*>(this);
        else if (riid == IID_IDispatch)
            *object = static_cast<IDispatch*>(this);
        else if (riid == IID_IServiceProvider)
            *object = static_cast<IServiceProvider*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    // The counter is atomic, so AddRef and Release from different threads stay consistent.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // The decremented value, not a second read of m_refs, decides the deletion, so two
        // releasing threads cannot both delete.
        const ULONG left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }

    // IOleClientSite
    HRESULT STDMETHODCALLTYPE SaveObject() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetMoniker(DWORD, DWORD, IMoniker** moniker) override
    {
        if (moniker)
            *moniker = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetContainer(IOleContainer** container) override
    {
        if (container)
            *container = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE ShowObject() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnShowWindow(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE RequestNewObjectLayout() override { return E_NOTIMPL; }

    // IOleInPlaceSite
    HRESULT STDMETHODCALLTYPE GetWindow(HWND* window) override { return windowOf(m_owner, window); }
    HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE CanInPlaceActivate() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnInPlaceActivate() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnUIActivate() override { return S_OK; }
    // The frame is handed out with an added reference for the caller to release; position and clip
    // are both the widget's client rect, or all zero once detached.
    HRESULT STDMETHODCALLTYPE GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** document,
                                               LPRECT position, LPRECT clip,
                                               LPOLEINPLACEFRAMEINFO info) override
    {
        if (frame) {
            *frame = m_frame;
            m_frame->AddRef();
        }
        if (document)
            *document = nullptr;
        const RECT rect = m_owner ? m_owner->clientRect() : RECT{0, 0, 0, 0};
        if (position)
            *position = rect;
        if (clip)
            *clip = rect;
        if (info) {
            info->cb = sizeof(OLEINPLACEFRAMEINFO);
            info->fMDIApp = FALSE;
            info->hwndFrame = m_owner ? m_owner->hostWindow() : nullptr;
            info->haccel = nullptr;
            info->cAccelEntries = 0;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Scroll(SIZE) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnUIDeactivate(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnInPlaceDeactivate() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE DiscardUndoState() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE DeactivateAndUndo() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnPosRectChange(LPCRECT) override { return S_OK; }

    // IOleControlSite
    HRESULT STDMETHODCALLTYPE OnControlInfoChanged() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE LockInPlaceActive(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetExtendedControl(IDispatch** control) override
    {
        if (control)
            *control = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE TransformCoords(POINT*, POINTF*, DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE TranslateAccelerator(LPMSG, DWORD) override { return S_FALSE; }
    HRESULT STDMETHODCALLTYPE OnFocus(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE ShowPropertyFrame() override { return E_NOTIMPL; }

    // IDispatch: the ambient properties.
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                                     UINT*) override
    {
        // With no result slot there is nothing to fill, so the call just succeeds.
        if (!result)
            return S_OK;
        bool value;
        switch (id) {
        // User mode and autoclip are reported on, the design-time properties off; any other
        // ambient gets DISP_E_MEMBERNOTFOUND, which a control treats as the property not being
        // offered.
        case DISPID_AMBIENT_USERMODE:
        case DISPID_AMBIENT_AUTOCLIP:
            value = true;
            break;
        case DISPID_AMBIENT_UIDEAD:
        case DISPID_AMBIENT_SHOWGRABHANDLES:
        case DISPID_AMBIENT_SHOWHATCHING:
        case DISPID_AMBIENT_SUPPORTSMNEMONICS:
            value = false;
            break;
        default:
            return DISP_E_MEMBERNOTFOUND;
        }
        VariantInit(result);
        result->vt = VT_BOOL;
        result->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }

    // IServiceProvider
    HRESULT STDMETHODCALLTYPE QueryService(REFGUID, REFIID, void** object) override
    {
        // No services are offered: every request gets E_NOINTERFACE with the out pointer cleared.
        if (object)
            *object = nullptr;
        return E_NOINTERFACE;
    }

private:
    // Private, so only Release can end the site, and that drops the frame with it.
    ~TarnaxSite() { m_frame->Release(); }
    std::atomic<ULONG> m_refs{1};
    TarnaxSiteOwner* m_owner;
    TarnaxFrame* m_frame;
};

class TarnaxEventSink final : public win32::ComObject<DispatchByIdOnly>
{
public:
    explicit TarnaxEventSink(TarnaxSiteOwner* owner) : m_owner(owner) {}
    void detach() { m_owner = nullptr; }

    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                                     UINT*) override
    {
        // The owner is read once into a local, so the whole dispatch uses one value even if detach
        // runs meanwhile.
        TarnaxSiteOwner* owner = m_owner;
        if (!owner)
            return S_OK;
        // Nothing may unwind into the player.
        try {
            switch (id) {
            case EventReadyStateChange:
                // ReadyState and progress carry one integer; FSCommand carries the command then
                // its arguments; FlashCall carries the request XML.
                owner->onReadyStateChange(intArg(params, 0));
                break;
            case EventProgress:
                owner->onProgress(intArg(params, 0));
                break;
            case EventFsCommand:
                owner->onFsCommand(stringArg(params, 0), stringArg(params, 1));
                break;
            case EventFlashCall:
                owner->onFlashCall(stringArg(params, 0));
                break;
            // Other events are ignored but still acknowledged with S_OK.
            default:
                break;
            }
        } catch (const std::exception& e) {
            qCritical().noquote() << "[tarnax] NGOAI LE trong Invoke sink (nuot de khong terminate):"
                                  << e.what();
        } catch (...) {
            qCritical().noquote() << "[tarnax] NGOAI LE la trong Invoke sink (nuot de khong terminate)";
        }
        return S_OK;
    }

protected:
    bool answers(REFIID riid) const override
    {
        // The Flash events interface is answered too, since Advise on that connection point asks
        // the sink for it.
        return riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID__IShockwaveFlashEvents;
    }

private:
    ~TarnaxEventSink() override = default;
    TarnaxSiteOwner* m_owner;
};

TarnaxWidget::TarnaxWidget(QWidget* parent) : QWidget(parent)
{
    // A native window gives the control an HWND to activate into; no system background and opaque
    // painting leave all drawing to the control, and StrongFocus lets keyboard input reach it.
    setAttribute(Qt::WA_NativeWindow);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
}

TarnaxWidget::~TarnaxWidget()
{
    // Safe to call even if create never ran or already failed, since destroyControl checks each
    // member for null.
    destroyControl();
}

bool TarnaxWidget::create(QString* error)
{
    // A second create is refused while a control exists; after destroyControl it can run again.
    if (m_control) {
        if (error)
            *error = QStringLiteral("control đã tồn tại");
        return false;
    }
    if (!t_oleInitialised) {
        t_oleInitialised = true;
        const HRESULT hr = OleInitialize(nullptr);
        // RPC_E_CHANGED_MODE means COM was already initialised on this thread with another model,
        // which is tolerated.
        if (FAILED(hr) && hr != RPC_E_CHANGED_MODE)
            qWarning("[tarnax] OleInitialize hỏng: 0x%08lx", static_cast<unsigned long>(quint32(hr)));
    }
    // TarnaxLoader fills error itself when it returns null, so no reason is set here.
    m_control = TarnaxLoader::createInstance(error);
    if (!m_control)
        return false;
    m_site = new TarnaxSite(this);

    QString reason;
    HRESULT hr = m_control->SetClientSite(static_cast<IOleClientSite*>(m_site));
    if (FAILED(hr)) {
        reason = QStringLiteral("SetClientSite hỏng: 0x%1").arg(hex8(hr));
    } else {
        // IShockwaveFlash is preferred; on failure m_dispatch is cleared before the plain
        // IDispatch query so nothing stale survives.
        if (FAILED(m_control->QueryInterface(IID_IShockwaveFlash, reinterpret_cast<void**>(&m_dispatch))) ||
            !m_dispatch) {
            m_dispatch = nullptr;
            m_control->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&m_dispatch));
        }
        if (!m_dispatch)
            reason = QStringLiteral("control không cho IShockwaveFlash/IDispatch");
    }
    // Events are optional: a missing container or connection point, or a failed Advise, still lets
    // create continue, only without FlashCall and FSCommand.
    if (reason.isEmpty()) {
        IConnectionPointContainer* container = nullptr;
        if (SUCCEEDED(m_control->QueryInterface(IID_IConnectionPointContainer,
                                                reinterpret_cast<void**>(&container))) &&
            container) {
            if (SUCCEEDED(container->FindConnectionPoint(DIID__IShockwaveFlashEvents, &m_connectionPoint)) &&
                m_connectionPoint) {
                m_sink = new TarnaxEventSink(this);
                if (FAILED(m_connectionPoint->Advise(m_sink, &m_adviseCookie))) {
                    qWarning().noquote()
                        << "[tarnax] Advise sự kiện hỏng — sẽ KHÔNG nhận được FlashCall/FSCommand";
                    // A zero cookie tells destroyControl not to Unadvise a connection that never
                    // formed.
                    m_adviseCookie = 0;
                }
            } else {
                // Cleared so destroyControl never releases a pointer FindConnectionPoint did not
                // fill.
                m_connectionPoint = nullptr;
            }
            container->Release();
        }
        // Set before activation; "always" lets the movie's ExternalInterface calls reach this
        // host, which is how FlashCall events arrive.
        setStringProperty(m_dispatch, L"AllowScriptAccess", QStringLiteral("always"));
        setStringProperty(m_dispatch, L"WMode", QStringLiteral("Direct"));
        const RECT rect = clientRect();
        // Activates the control in place over the widget's native window at the current client
        // rect.
        hr = m_control->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, static_cast<IOleClientSite*>(m_site), 0,
                               hostWindow(), &rect);
        if (SUCCEEDED(hr)) {
            m_inPlaceActive = true;
            // The in-place object feeds updateObjectRects for later resizes; if the query fails it
            // stays null and resizes are ignored.
            m_control->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(&m_inPlaceObject));
            updateObjectRects();
            winId();
            return true;
        }
        reason = QStringLiteral("DoVerb(INPLACEACTIVATE) hỏng: 0x%1").arg(hex8(hr));
    }
    if (error)
        *error = reason;
    // Any failure after the control exists undoes every partial step through destroyControl before
    // returning false.
    destroyControl();
    return false;
}

void TarnaxWidget::destroyControl()
{
    // Each teardown prints the accessibility probe counters gathered so far, or a line saying
    // there were none.
    const accprobe::Counters c = accprobe::counters();
    if (c.clientRequests || c.uiaRootRequests || c.otherRequests) {
        qWarning("[accprobe] tong ket: OBJID_CLIENT=%d | UIA_ROOT=%d | chan %d | objid khac=%d | accDll=%d",
                 c.clientRequests, c.uiaRootRequests, c.blockedRequests, c.otherRequests,
                 platform::isModuleLoaded(QStringLiteral("oleacc.dll")) ? 1 : 0);
    } else {
        qInfo("[accprobe] tong ket: KHONG co WM_GETOBJECT nao trong phien nay");
    }
    // The control may still hold the site or the sink after we let go: they
    // must not reach back into a widget that is going away.
    if (m_sink)
        m_sink->detach();
    if (m_site)
        m_site->detach();
    if (m_connectionPoint) {
        // Unadvise only when Advise returned a cookie.
        if (m_adviseCookie)
            m_connectionPoint->Unadvise(m_adviseCookie);
        m_connectionPoint->Release();
        m_connectionPoint = nullptr;
        m_adviseCookie = 0;
    }
    if (m_sink) {
        m_sink->Release();
        m_sink = nullptr;
    }
    if (m_inPlaceObject) {
        m_inPlaceObject->Release();
        m_inPlaceObject = nullptr;
    }
    if (m_dispatch) {
        m_dispatch->Release();
        m_dispatch = nullptr;
    }
    if (m_control) {
        // Close only follows a successful in-place activation; the client site is cleared either
        // way before the release.
        if (m_inPlaceActive)
            m_control->Close(OLECLOSE_NOSAVE);
        m_control->SetClientSite(nullptr);
        m_control->Release();
        m_control = nullptr;
    }
    if (m_site) {
        // The cast picks one IUnknown base, since TarnaxSite has several and a bare Release would
        // be ambiguous; the site goes last so calls the control makes while closing still reach a
        // live, detached site.
        static_cast<IOleClientSite*>(m_site)->Release();
        m_site = nullptr;
    }
    // Reset so a later create starts clean.
    m_inPlaceActive = false;
}

DISPID TarnaxWidget::dispIdOf(IDispatch* dispatch, const wchar_t* name)
{
    // Asks the control first, then the Flash type info; -1, the value of DISPID_UNKNOWN, means
    // unresolved and every caller checks for it.
    if (!dispatch)
        return -1;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = DISPID_UNKNOWN;
    if (SUCCEEDED(dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id)) &&
        id != DISPID_UNKNOWN)
        return id;
    if (ITypeInfo* info = TarnaxLoader::shockwaveTypeInfo()) {
        MEMBERID member = DISPID_UNKNOWN;
        if (SUCCEEDED(info->GetIDsOfNames(names, 1, &member)))
            return member;
    }
    qWarning().noquote() << QStringLiteral("[tarnax] không phân giải được tên '%1' -> DISPID")
                                .arg(QString::fromWCharArray(name));
    return -1;
}

HRESULT TarnaxWidget::invoke(IDispatch* dispatch, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result)
{
    // Tries the control's own Invoke first; on failure, and only if type info exists,
    // ITypeInfo::Invoke runs on the same object and its result is returned even when it fails too.
    if (id == -1 || !dispatch)
        return E_FAIL;
    const HRESULT hr =
        dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, params, result, nullptr, nullptr);
    if (SUCCEEDED(hr))
        return hr;
    ITypeInfo* info = TarnaxLoader::shockwaveTypeInfo();
    if (!info)
        return hr;
    const HRESULT typed = info->Invoke(dispatch, id, flags, params, result, nullptr, nullptr);
    if (SUCCEEDED(typed))
        return typed;
    qWarning("[tarnax] Invoke(dispid=%ld) hỏng: control=0x%08lx typeinfo=0x%08lx", static_cast<long>(id),
             static_cast<unsigned long>(quint32(hr)), static_cast<unsigned long>(quint32(typed)));
    return typed;
}

bool TarnaxWidget::setStringProperty(IDispatch* dispatch, const wchar_t* name, const QString& value)
{
    const DISPID id = dispIdOf(dispatch, name);
    if (id == -1)
        return false;
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_BSTR;
    arg.bstrVal = toBstr(value);
    // A property put must name its single argument DISPID_PROPERTYPUT, hence one named argument.
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{&arg, &named, 1, 1};
    const HRESULT hr = invoke(dispatch, id, DISPATCH_PROPERTYPUT, &params, nullptr);
    VariantClear(&arg);
    return SUCCEEDED(hr);
}

int TarnaxWidget::readyState(IDispatch* dispatch)
{
    // -1 when the property cannot be resolved, read or converted; VariantChangeType accepts
    // whatever integer-like type the control returns.
    const DISPID id = dispIdOf(dispatch, L"ReadyState");
    if (id == -1)
        return -1;
    VARIANT result;
    VariantInit(&result);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    if (FAILED(invoke(dispatch, id, DISPATCH_PROPERTYGET, &none, &result)))
        return -1;
    VARIANT converted;
    VariantInit(&converted);
    int state = -1;
    if (SUCCEEDED(VariantChangeType(&converted, &result, 0, VT_I4)))
        state = converted.lVal;
    VariantClear(&converted);
    VariantClear(&result);
    return state;
}

bool TarnaxWidget::setReturnValue(const QString& xml)
{
    // Answers the Flash call in progress; false without a dispatch or when the method cannot be
    // resolved.
    if (!m_dispatch)
        return false;
    const DISPID id = dispIdOf(m_dispatch, L"SetReturnValue");
    if (id == -1)
        return false;
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_BSTR;
    arg.bstrVal = toBstr(xml);
    DISPPARAMS params{&arg, nullptr, 1, 0};
    const HRESULT hr = invoke(m_dispatch, id, DISPATCH_METHOD, &params, nullptr);
    VariantClear(&arg);
    return SUCCEEDED(hr);
}

QString TarnaxWidget::callFunction(const QString& xml)
{
    // An empty string stands both for failure and for a non-BSTR result, so callers cannot tell
    // them apart from an empty answer.
    if (!m_dispatch)
        return QString();
    const DISPID id = dispIdOf(m_dispatch, L"CallFunction");
    if (id == -1)
        return QString();
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_BSTR;
    arg.bstrVal = toBstr(xml);
    VARIANT result;
    VariantInit(&result);
    DISPPARAMS params{&arg, nullptr, 1, 0};
    const HRESULT hr = invoke(m_dispatch, id, DISPATCH_METHOD, &params, &result);
    QString out;
    if (SUCCEEDED(hr) && result.vt == VT_BSTR && result.bstrVal)
        out = fromBstr(result.bstrVal);
    VariantClear(&arg);
    VariantClear(&result);
    return out;
}

void TarnaxWidget::updateObjectRects()
{
    // Position and clip are both the full client rect; before activation there is no in-place
    // object and nothing happens.
    if (!m_inPlaceObject)
        return;
    const RECT rect = clientRect();
    m_inPlaceObject->SetObjectRects(&rect, &rect);
}

void TarnaxWidget::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    updateObjectRects();
}

void TarnaxWidget::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    updateObjectRects();
    // Makes sure the native window exists whenever a control is hosted and the widget is shown.
    if (m_control)
        winId();
}

HWND TarnaxWidget::hostWindow()
{
    // winId creates the native window if needed, so this always returns the widget's own handle.
    return reinterpret_cast<HWND>(static_cast<quintptr>(winId()));
}

RECT TarnaxWidget::clientRect()
{
    // Origin zero because the rect is in the widget's own window coordinates.
    return RECT{0, 0, width(), height()};
}

void TarnaxWidget::onFlashCall(const QString& request)
{
    // Each of these callbacks turns a sink event into a signal with the same arguments.
    emit flashCall(request);
}

void TarnaxWidget::onFsCommand(const QString& command, const QString& args)
{
    emit fsCommand(command, args);
}

void TarnaxWidget::onReadyStateChange(int newState)
{
    emit readyStateChanged(newState);
}

void TarnaxWidget::onProgress(int percentDone)
{
    emit loadProgress(percentDone);
}

} // namespace kelm

#include "moc_tarnaxwidget.cpp"
