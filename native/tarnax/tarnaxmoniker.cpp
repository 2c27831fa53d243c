/*
 * Wraps the URL monikers created through hookCreateURLMoniker so that consultRequestFilter can
 * block a request, redirect it, answer it from memory or send it with extra HTTP headers. With a
 * non-empty body, InterceptMoniker::BindToStorage serves the body as an IStream, pushed through
 * the bind context's registered callback when one exists. With headers only, a HeaderInjector is
 * registered in front of the existing callback and appends them in BeginningTransaction. Both COM
 * classes start with a reference count of one and forward what they do not handle to the object
 * they wrap. state().headerInjected and state().served are incremented under its mutex.
 */
#include "native/tarnax/tarnaxstate.h"

#include <QMutexLocker>

#include <atomic>
#include <cstring>

namespace kelm {
namespace {

using namespace tarnax;

QString textOf(LPCWSTR s)
{
    return s ? QString::fromWCharArray(s) : QString();
}

// Adds the filter's headers when the HTTP transaction of a bind begins; the
// callback registered before it stays in charge of everything else.
class HeaderInjector final : public IBindStatusCallback, public IServiceProvider, public IHttpNegotiate
{
public:
    explicit HeaderInjector(const QList<QPair<QString, QString>>& headers) : m_headers(headers) {}

    // Takes over the reference returned as the previous callback, which the destructor releases.
    // Until it is set, the callbacks answer on their own.
    void takeInner(IBindStatusCallback* inner) { m_inner = inner; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (!object)
            return E_POINTER;
        // IUnknown maps to the IBindStatusCallback base so that identity comparisons stay
        // consistent. Any other interface is answered by the inner callback, so that pointer
        // belongs to the inner object.
        if (riid == IID_IUnknown || riid == IID_IBindStatusCallback)
            *object = static_cast<IBindStatusCallback*>(this);
        else if (riid == IID_IServiceProvider)
            *object = static_cast<IServiceProvider*>(this);
        else if (riid == IID_IHttpNegotiate)
            *object = static_cast<IHttpNegotiate*>(this);
        else
            return m_inner ? m_inner->QueryInterface(riid, object) : (*object = nullptr, E_NOINTERFACE);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    // Atomic count; the object deletes itself at zero. The destructor is private, so Release is
    // the only way to destroy it.
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG left = --m_refs;
        if (!left)
            delete this;
        return left;
    }

    HRESULT STDMETHODCALLTYPE OnStartBinding(DWORD reserved, IBinding* binding) override
    {
        return m_inner ? m_inner->OnStartBinding(reserved, binding) : S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetPriority(LONG* priority) override
    {
        return m_inner ? m_inner->GetPriority(priority) : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE OnLowResource(DWORD reserved) override
    {
        return m_inner ? m_inner->OnLowResource(reserved) : S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnProgress(ULONG progress, ULONG max, ULONG code, LPCWSTR text) override
    {
        return m_inner ? m_inner->OnProgress(progress, max, code, text) : S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnStopBinding(HRESULT hr, LPCWSTR error) override
    {
        return m_inner ? m_inner->OnStopBinding(hr, error) : S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBindInfo(DWORD* flags, BINDINFO* info) override
    {
        return m_inner ? m_inner->GetBindInfo(flags, info) : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE OnDataAvailable(DWORD flags, DWORD size, FORMATETC* format,
                                              STGMEDIUM* medium) override
    {
        return m_inner ? m_inner->OnDataAvailable(flags, size, format, medium) : S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnObjectAvailable(REFIID riid, IUnknown* object) override
    {
        return m_inner ? m_inner->OnObjectAvailable(riid, object) : S_OK;
    }

    HRESULT STDMETHODCALLTYPE QueryService(REFGUID service, REFIID riid, void** object) override
    {
        // IHttpNegotiate is answered by this object whatever service GUID is asked for; this is
        // how urlmon reaches BeginningTransaction. Every other request goes to the inner
        // callback's service provider.
        if (riid == IID_IHttpNegotiate) {
            if (!object)
                return E_POINTER;
            *object = static_cast<IHttpNegotiate*>(this);
            AddRef();
            return S_OK;
        }
        IServiceProvider* provider = nullptr;
        if (m_inner &&
            SUCCEEDED(m_inner->QueryInterface(IID_IServiceProvider, reinterpret_cast<void**>(&provider))) &&
            provider) {
            const HRESULT hr = provider->QueryService(service, riid, object);
            provider->Release();
            return hr;
        }
        if (object)
            *object = nullptr;
        return E_NOINTERFACE;
    }

    HRESULT STDMETHODCALLTYPE BeginningTransaction(LPCWSTR url, LPCWSTR headers, DWORD reserved,
                                                   LPWSTR* additional) override
    {
        if (additional)
            *additional = nullptr;
        QString text;
        if (IHttpNegotiate* inner = innerNegotiate()) {
            LPWSTR innerAdditional = nullptr;
            // The inner callback's HRESULT is ignored; only its extra headers are used. They come
            // first and are given a trailing CRLF so that the appended lines stay separate.
            inner->BeginningTransaction(url, headers, reserved, &innerAdditional);
            if (innerAdditional) {
                text = QString::fromWCharArray(innerAdditional);
                CoTaskMemFree(innerAdditional);
                if (!text.isEmpty() && !text.endsWith(QLatin1String("\r\n")))
                    text += QLatin1String("\r\n");
            }
        }
        // For example, an inner "Referer: x" plus the pair ("X-A", "1") gives "Referer: x\r\nX-A:
        // 1\r\n".
        for (const auto& h : m_headers)
            text += h.first + QLatin1String(": ") + h.second + QLatin1String("\r\n");
        if (!text.isEmpty() && additional) {
            const std::wstring wide = text.toStdWString();
            // The caller frees the extra headers with CoTaskMemFree, so they must come from
            // CoTaskMemAlloc. With no text at all, S_OK is returned with a null string.
            auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
            if (!out)
                return E_OUTOFMEMORY;
            std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
            *additional = out;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnResponse(DWORD code, LPCWSTR responseHeaders, LPCWSTR requestHeaders,
                                         LPWSTR* additional) override
    {
        if (IHttpNegotiate* inner = innerNegotiate())
            return inner->OnResponse(code, responseHeaders, requestHeaders, additional);
        if (additional)
            *additional = nullptr;
        return S_OK;
    }

private:
    ~HeaderInjector()
    {
        if (m_inner)
            m_inner->Release();
        if (m_innerNegotiate)
            m_innerNegotiate->Release();
    }
    IHttpNegotiate* innerNegotiate()
    {
        // Queried at most once while it succeeds and then cached. If the inner callback lacks the
        // interface, the query is repeated on each call.
        if (!m_innerNegotiate && m_inner)
            m_inner->QueryInterface(IID_IHttpNegotiate, reinterpret_cast<void**>(&m_innerNegotiate));
        return m_innerNegotiate;
    }

    std::atomic<ULONG> m_refs{1};
    IBindStatusCallback* m_inner = nullptr;
    IHttpNegotiate* m_innerNegotiate = nullptr;
    QList<QPair<QString, QString>> m_headers;
};

// The real moniker wrapped, so that its binding can be answered from memory
// or carry the filter's headers.
class InterceptMoniker final : public IMoniker, public IBinding
{
public:
    // Takes ownership of the caller's reference to inner, which the destructor releases.
    InterceptMoniker(IMoniker* inner, const QString& url, const QByteArray& body,
                     const QList<QPair<QString, QString>>& headers)
        : m_inner(inner), m_url(url), m_body(body), m_headers(headers)
    {
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (!object)
            return E_POINTER;
        // IPersist and IPersistStream map to the IMoniker base, which derives from them. IBinding
        // is exposed so that the callback receiving this object in OnStartBinding can query it.
        if (riid == IID_IUnknown || riid == IID_IMoniker || riid == IID_IPersist ||
            riid == IID_IPersistStream)
            *object = static_cast<IMoniker*>(this);
        else if (riid == IID_IBinding)
            *object = static_cast<IBinding*>(this);
        else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG left = --m_refs;
        if (!left)
            delete this;
        return left;
    }

    HRESULT STDMETHODCALLTYPE GetClassID(CLSID* clsid) override
    {
        return m_inner ? m_inner->GetClassID(clsid) : E_NOTIMPL;
    }
    // With no inner moniker the wrapper reports itself clean.
    HRESULT STDMETHODCALLTYPE IsDirty() override { return m_inner ? m_inner->IsDirty() : S_FALSE; }
    HRESULT STDMETHODCALLTYPE Load(IStream* stream) override
    {
        return m_inner ? m_inner->Load(stream) : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Save(IStream* stream, BOOL clearDirty) override
    {
        return m_inner ? m_inner->Save(stream, clearDirty) : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER* size) override
    {
        return m_inner ? m_inner->GetSizeMax(size) : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE BindToObject(IBindCtx* context, IMoniker* left, REFIID riid,
                                           void** result) override
    {
        return m_inner ? m_inner->BindToObject(context, left, riid, result) : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE BindToStorage(IBindCtx* context, IMoniker* left, REFIID riid,
                                            void** object) override;
    HRESULT STDMETHODCALLTYPE Reduce(IBindCtx* context, DWORD howFar, IMoniker** left,
                                     IMoniker** reduced) override
    {
        return m_inner ? m_inner->Reduce(context, howFar, left, reduced) : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ComposeWith(IMoniker* right, BOOL onlyIfNotGeneric,
                                          IMoniker** composite) override
    {
        return m_inner ? m_inner->ComposeWith(right, onlyIfNotGeneric, composite) : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Enum(BOOL forward, IEnumMoniker** monikers) override
    {
        return m_inner ? m_inner->Enum(forward, monikers) : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE IsEqual(IMoniker* other) override
    {
        return m_inner ? m_inner->IsEqual(other) : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Hash(DWORD* hash) override { return m_inner ? m_inner->Hash(hash) : E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsRunning(IBindCtx* context, IMoniker* left, IMoniker* newlyRunning) override
    {
        return m_inner ? m_inner->IsRunning(context, left, newlyRunning) : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetTimeOfLastChange(IBindCtx* context, IMoniker* left, FILETIME* time) override
    {
        return m_inner ? m_inner->GetTimeOfLastChange(context, left, time) : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Inverse(IMoniker** inverse) override
    {
        return m_inner ? m_inner->Inverse(inverse) : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CommonPrefixWith(IMoniker* other, IMoniker** prefix) override
    {
        return m_inner ? m_inner->CommonPrefixWith(other, prefix) : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE RelativePathTo(IMoniker* other, IMoniker** relative) override
    {
        return m_inner ? m_inner->RelativePathTo(other, relative) : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetDisplayName(IBindCtx* context, IMoniker* left, LPOLESTR* name) override
    {
        return m_inner ? m_inner->GetDisplayName(context, left, name) : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ParseDisplayName(IBindCtx* context, IMoniker* left, LPOLESTR name, ULONG* eaten,
                                               IMoniker** out) override
    {
        return m_inner ? m_inner->ParseDisplayName(context, left, name, eaten, out) : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE IsSystemMoniker(DWORD* kind) override
    {
        return m_inner ? m_inner->IsSystemMoniker(kind) : E_NOTIMPL;
    }

    // IBinding: the served body is already complete; nothing to steer.
    HRESULT STDMETHODCALLTYPE Abort() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Suspend() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Resume() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetPriority(LONG) override { return S_OK; }
    // Reports normal priority, 0, whenever it is asked.
    HRESULT STDMETHODCALLTYPE GetPriority(LONG* priority) override
    {
        if (priority)
            *priority = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBindResult(CLSID* protocol, DWORD* result, LPOLESTR* text, DWORD*) override
    {
        // Every out parameter is set, so a caller never reads garbage.
        if (protocol)
            *protocol = IID_NULL;
        if (result)
            *result = 0;
        if (text)
            *text = nullptr;
        return S_OK;
    }

private:
    ~InterceptMoniker()
    {
        if (m_inner)
            m_inner->Release();
    }

    std::atomic<ULONG> m_refs{1};
    IMoniker* m_inner;
    QString m_url;
    QByteArray m_body;
    QList<QPair<QString, QString>> m_headers;
};

HRESULT InterceptMoniker::BindToStorage(IBindCtx* context, IMoniker* left, REFIID riid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    // With no body the real moniker does the work, and only the headers may be added on the way.
    if (m_body.isEmpty()) {
        if (!m_headers.isEmpty() && context) {
            auto* injector = new HeaderInjector(m_headers);
            IBindStatusCallback* previous = nullptr;
            // The bind context keeps its own reference to the injector, so dropping the
            // construction reference below leaves it alive. On failure that Release deletes it,
            // after any previous callback has been released.
            if (SUCCEEDED(RegisterBindStatusCallback(context, injector, &previous, 0))) {
                injector->takeInner(previous);
                QMutexLocker lock(&state().mutex);
                ++state().headerInjected;
            } else if (previous) {
                previous->Release();
            }
            injector->Release();
        }
        return m_inner ? m_inner->BindToStorage(context, left, riid, object) : E_NOTIMPL;
    }
    // A body is served only as an IStream; any other interface goes to the real moniker even when
    // a body exists.
    if (riid != IID_IStream)
        return m_inner ? m_inner->BindToStorage(context, left, riid, object) : E_NOTIMPL;
    // This branch is reached only with a non-empty body, so the allocation is never zero-sized.
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, SIZE_T(m_body.size()));
    if (!memory)
        return E_OUTOFMEMORY;
    if (void* p = GlobalLock(memory)) {
        std::memcpy(p, m_body.constData(), size_t(m_body.size()));
        GlobalUnlock(memory);
    }
    IStream* stream = nullptr;
    // TRUE hands the HGLOBAL to the stream, which frees it on final release; it is freed here only
    // when no stream was made.
    const HRESULT hr = CreateStreamOnHGlobal(memory, TRUE, &stream);
    if (FAILED(hr)) {
        GlobalFree(memory);
        return hr;
    }
    notifyRequestServed(m_url);
    IBindStatusCallback* callback = nullptr;
    IUnknown* holder = nullptr;
    // The bind context stores the registered status callback under this object-parameter key.
    wchar_t key[] = L"_BSCB_Holder_";
    if (context && SUCCEEDED(context->GetObjectParam(key, &holder)) && holder) {
        holder->QueryInterface(IID_IBindStatusCallback, reinterpret_cast<void**>(&callback));
        holder->Release();
    }
    if (callback) {
        // The whole body is delivered in one pass: start, a single OnDataAvailable flagged as both
        // first and last, then stop. The callback must AddRef the stream to keep it, because this
        // reference is released right after.
        callback->OnStartBinding(0, static_cast<IBinding*>(this));
        FORMATETC format{0, nullptr, DVASPECT_CONTENT, -1, TYMED_ISTREAM};
        STGMEDIUM medium{};
        medium.tymed = TYMED_ISTREAM;
        medium.pstm = stream;
        medium.pUnkForRelease = nullptr;
        callback->OnDataAvailable(BSCF_FIRSTDATANOTIFICATION | BSCF_LASTDATANOTIFICATION |
                                      BSCF_DATAFULLYAVAILABLE,
                                  DWORD(m_body.size()), &format, &medium);
        callback->OnStopBinding(S_OK, nullptr);
        callback->Release();
        stream->Release();
        // The data has already gone through the callback, so *object stays null and the
        // asynchronous success code tells the caller not to expect a result here.
        return MK_S_ASYNCHRONOUS;
    }
    *object = stream;
    return S_OK;
}

} // namespace

namespace tarnax {

HRESULT WINAPI hookCreateURLMoniker(IMoniker* context, LPCWSTR url, IMoniker** result)
{
    auto realCreate = real().createUrlMoniker.load();
    // Without the real function there is nothing to delegate to, even for valid arguments.
    if (!realCreate)
        return E_UNEXPECTED;
    // Null arguments go to the real function unchanged, so its own error handling applies.
    if (!url || !result)
        return realCreate(context, url, result);
    const QString requested = textOf(url);
    const FlashRequest r = consultRequestFilter(requested, QStringLiteral("urlmon"), QString());
    if (r.blocked) {
        qInfo("[tarnax] CHẶN (urlmon): %s", qUtf8Printable(requested));
        // A blocked request creates no moniker at all.
        return E_ACCESSDENIED;
    }
    const std::wstring target = r.url.toStdWString();
    // The filtered URL is always used; it equals the requested one when nothing was redirected.
    const HRESULT hr = realCreate(context, target.c_str(), result);
    if (FAILED(hr) || !*result)
        return hr;
    if (r.url != requested)
        qInfo("[tarnax] ĐỔI URL (urlmon): %s -> %s", qUtf8Printable(requested), qUtf8Printable(r.url));
    const auto headers = safeHeaders(r.extraHeaders);
    // Only the headers that safeHeaders keeps count here. A moniker is wrapped when there is a
    // body or at least one such header, and only bodies count toward served.
    if (!r.body.isEmpty() || !headers.isEmpty()) {
        *result = new InterceptMoniker(*result, r.url, r.body, headers);
        if (!r.body.isEmpty()) {
            QMutexLocker lock(&state().mutex);
            ++state().served;
        }
        // S_OK rather than hr, because the caller now receives the wrapper instead of the real
        // moniker.
        return S_OK;
    }
    return hr;
}

} // namespace tarnax
} // namespace kelm
