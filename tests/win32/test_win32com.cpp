/*
 * Checks the COM, OLE automation and networking behaviour of the Win32 layer. It uses the
 * win32test helpers, which script URL replies, record sent requests, and expose cookies and open
 * handle counts. Counter implements a dual interface whose members are reached only through
 * ITypeInfo::Invoke from a generated type library, which converts arguments and maps failures to
 * DISP_E codes. Callback records what a URL moniker bind reports and adds a Referer header. The
 * remaining tests cover BSTR and VARIANT handling, HGLOBAL streams, WinInet requests read in
 * slices, and the cookie store.
 */
#include "platform/win32/win32_testing.h"
#include "win32/pegenerator.h"

#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <cstring>

namespace {

// Must match the interface GUID written into the type library text, or GetTypeInfoOfGuid finds
// nothing.
const IID IID_ICounter = {0x1F0A7E11, 0x2B3C, 0x4D5E, {0x8F, 0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}};

// A dual interface with three members after IDispatch's seven slots.
struct ICounter : public IDispatch
{
    // Declaration order fixes the slots: Add is 7, put_Label 8 and get_Total 9, matching the slot
    // numbers in the type library text.
    virtual HRESULT STDMETHODCALLTYPE Add(LONG value, BSTR label, LONG* total) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Label(BSTR label) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Total(LONG* total) = 0;
};

class Counter final : public ICounter
{
public:
    // Counter lives on the stack. It answers no queries, and its AddRef and Release just return 1.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override
    {
        return E_NOTIMPL;
    }
    // Left unimplemented because the tests dispatch through ITypeInfo::Invoke, which calls the
    // vtable members directly.
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Add(LONG value, BSTR label, LONG* total) override
    {
        // A negative value is refused before any state changes. ITypeInfo::Invoke turns the
        // refusal into DISP_E_EXCEPTION with scode E_INVALIDARG.
        if (value < 0)
            return E_INVALIDARG;
        // Adds to the running total and replaces the label; for example, Add(5, "five") starting
        // from 0 leaves a total of 5.
        m_total += value;
        m_label = QString::fromWCharArray(label, int(SysStringLen(label)));
        *total = m_total;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Label(BSTR label) override
    {
        m_label = QString::fromWCharArray(label, int(SysStringLen(label)));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Total(LONG* total) override
    {
        *total = m_total;
        return S_OK;
    }
    // Public so the test can read what the calls left behind.
    LONG m_total = 0;
    QString m_label;
};

// A bind callback that records what the URL moniker tells it.
class Callback final : public IBindStatusCallback, public IHttpNegotiate
{
public:
    // IUnknown and IBindStatusCallback share one base subobject, and IHttpNegotiate is the other.
    // The static_cast picks the subobject whose vtable matches the interface asked for.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        *object = nullptr;
        if (riid == IID_IUnknown || riid == IID_IBindStatusCallback)
            *object = static_cast<IBindStatusCallback*>(this);
        else if (riid == IID_IHttpNegotiate)
            *object = static_cast<IHttpNegotiate*>(this);
        if (!*object)
            return E_NOINTERFACE;
        ++refs;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // Release never deletes; both callbacks are on the test's stack, and refs must drop to 0 once
    // the bind context lets go.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE OnStartBinding(DWORD, IBinding*) override
    {
        events << "start";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetPriority(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OnLowResource(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnProgress(ULONG, ULONG, ULONG, LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnStopBinding(HRESULT hr, LPCWSTR) override
    {
        events << QString("stop %1").arg(quint32(hr), 0, 16);
        return S_OK;
    }
    // Asks for an asynchronous bind, in which BindToStorage reports through this callback and
    // hands back no stream.
    HRESULT STDMETHODCALLTYPE GetBindInfo(DWORD* flags, BINDINFO*) override
    {
        *flags = BINDF_ASYNCHRONOUS;
        return S_OK;
    }
    // Reads at most 64 bytes from the medium's stream and records the flags, the reported size and
    // the text read.
    HRESULT STDMETHODCALLTYPE OnDataAvailable(DWORD flags, DWORD size, FORMATETC*, STGMEDIUM* medium) override
    {
        char buffer[64] = {};
        ULONG read = 0;
        medium->pstm->Read(buffer, sizeof buffer, &read);
        events << QString("data %1 %2 %3").arg(flags).arg(size).arg(QString::fromLatin1(buffer, int(read)));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnObjectAvailable(REFIID, IUnknown*) override { return S_OK; }
    // The header text is allocated with CoTaskMemAlloc because the receiver frees it. sizeof text
    // counts the terminating zero, so the copy keeps it.
    HRESULT STDMETHODCALLTYPE BeginningTransaction(LPCWSTR, LPCWSTR, DWORD, LPWSTR* additional) override
    {
        const wchar_t text[] = L"Referer: http://game.test/\r\n";
        *additional = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof text));
        std::wmemcpy(*additional, text, sizeof text / sizeof(wchar_t));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnResponse(DWORD code, LPCWSTR, LPCWSTR, LPWSTR*) override
    {
        events << QString("response %1").arg(code);
        return S_OK;
    }
    std::atomic<int> refs{0};
    QStringList events;
};

// The caller owns the returned BSTR.
BSTR bstr(const wchar_t* text)
{
    return SysAllocString(text);
}

} // namespace

class TestWin32Com : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this before each test function, so every test starts from a reset network
    // state.
    void init() { kelm::win32test::resetNetwork(); }
    void bstrKeepsEmbeddedZeros();
    void variantChangeType_data();
    void variantChangeType();
    void typeInfoInvokesThroughVtable();
    void hglobalStream();
    void winInetServesScriptInSlices();
    void cookieStore();
    void urlMonikerBindsWithCallback();

private:
    QTemporaryDir m_dir;
};

void TestWin32Com::bstrKeepsEmbeddedZeros()
{
    const wchar_t text[] = {L'a', 0, L'b'};
    // SysAllocStringLen keeps the embedded zero: the length is 3 characters, 3 * sizeof(OLECHAR)
    // bytes, and a terminating zero still follows at index 3.
    BSTR s = SysAllocStringLen(text, 3);
    QCOMPARE(SysStringLen(s), UINT(3));
    QCOMPARE(SysStringByteLen(s), UINT(3 * sizeof(OLECHAR)));
    QCOMPARE(s[1], L'\0');
    QCOMPARE(s[2], L'b');
    QCOMPARE(s[3], L'\0');
    VARIANT v, copy;
    VariantInit(&v);
    VariantInit(&copy);
    v.vt = VT_BSTR;
    v.bstrVal = s;
    // VariantCopy allocates a distinct BSTR of the same length, and VariantClear frees the string
    // and resets vt to VT_EMPTY.
    QCOMPARE(VariantCopy(&copy, &v), S_OK);
    QCOMPARE(SysStringLen(copy.bstrVal), UINT(3));
    QVERIFY(copy.bstrVal != s);
    VariantClear(&v);
    VariantClear(&copy);
    QCOMPARE(v.vt, VARTYPE(VT_EMPTY));
    QCOMPARE(SysStringLen(nullptr), UINT(0));
}

void TestWin32Com::variantChangeType_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("to");
    QTest::addColumn<quint32>("hr");
    QTest::addColumn<QString>("result");
    // An hr of 0 is S_OK. result is the converted value as text. VARIANT_TRUE reads as -1, a
    // leading space is skipped, and 2.5 rounds to the even 2. 70000 lies outside VT_I2's range of
    // -32768 to 32767.
    QTest::newRow("i4 to text") << VT_I4 << "42" << VT_BSTR << 0u << "42";
    QTest::newRow("text to i4") << VT_BSTR << " 17" << VT_I4 << 0u << "17";
    QTest::newRow("text no number") << VT_BSTR << "x1" << VT_I4 << quint32(DISP_E_TYPEMISMATCH) << "";
    QTest::newRow("true to text") << VT_BOOL << "-1" << VT_BSTR << 0u << "True";
    QTest::newRow("text to bool") << VT_BSTR << "TRUE" << VT_BOOL << 0u << "-1";
    QTest::newRow("i2 overflow") << VT_I4 << "70000" << VT_I2 << quint32(DISP_E_OVERFLOW) << "";
    QTest::newRow("half rounds to even") << VT_BSTR << "2.5" << VT_I4 << 0u << "2";
}

void TestWin32Com::variantChangeType()
{
    QFETCH(int, from);
    QFETCH(QString, value);
    QFETCH(int, to);
    QFETCH(quint32, hr);
    QFETCH(QString, result);
    VARIANT in, out;
    VariantInit(&in);
    VariantInit(&out);
    in.vt = VARTYPE(from);
    // The input is built from the text column according to its type: a new BSTR, a VARIANT_BOOL
    // from the number, or an lVal.
    if (from == VT_BSTR)
        in.bstrVal = bstr(value.toStdWString().c_str());
    else if (from == VT_BOOL)
        in.boolVal = VARIANT_BOOL(value.toInt());
    else
        in.lVal = value.toInt();
    QCOMPARE(quint32(VariantChangeType(&out, &in, 0, VARTYPE(to))), hr);
    // The output is inspected only when the conversion is expected to succeed.
    if (hr == 0) {
        QCOMPARE(out.vt, VARTYPE(to));
        const QString got = to == VT_BSTR
                                ? QString::fromWCharArray(out.bstrVal, int(SysStringLen(out.bstrVal)))
                            : to == VT_BOOL ? QString::number(out.boolVal)
                                            : QString::number(out.lVal);
        QCOMPARE(got, result);
    }
    VariantClear(&in);
    VariantClear(&out);
}

void TestWin32Com::typeInfoInvokesThroughVtable()
{
    kelm::testsupport::PeImageSpec spec;
    // Each member line gives the member id, its kind, its vtable slot, its name and its argument
    // types, with ret: marking the out value returned as the result.
    spec.typeLibrary = "interface {1F0A7E11-2B3C-4D5E-8F90-A1B2C3D4E5F6} ICounter\n"
                       "member 1 method 7 Add i4 bstr ret:i4\n"
                       "member 2 put 8 Label bstr\n"
                       "member 3 get 9 Total ret:i4\n";
    const QString path = m_dir.filePath("counter.ocx");
    QVERIFY(kelm::testsupport::writePeImage(path.toStdString(), spec));
    ITypeLib* lib = nullptr;
    QCOMPARE(LoadTypeLibEx(path.toStdWString().c_str(), REGKIND_NONE, &lib), S_OK);
    ITypeInfo* info = nullptr;
    QCOMPARE(lib->GetTypeInfoOfGuid(IID_ICounter, &info), S_OK);
    // An interface absent from the library gives TYPE_E_ELEMENTNOTFOUND. info is then fetched
    // again, so the pointer used below comes from a successful call.
    QCOMPARE(lib->GetTypeInfoOfGuid(IID_IDispatch, &info), TYPE_E_ELEMENTNOTFOUND);
    QCOMPARE(lib->GetTypeInfoOfGuid(IID_ICounter, &info), S_OK);
    lib->Release();

    // Lower-case "add" still resolves to member 1, so name lookup ignores case.
    wchar_t name[] = L"add";
    LPOLESTR names[] = {name};
    MEMBERID id = 0;
    QCOMPARE(info->GetIDsOfNames(names, 1, &id), S_OK);
    QCOMPARE(id, MEMBERID(1));

    Counter counter;
    // Arguments arrive last first: Add(5, "five") is { "five", 5 }.
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    args[0].vt = VT_BSTR;
    args[0].bstrVal = bstr(L"five");
    args[1].vt = VT_BSTR;
    // Both arguments are strings. Invoke converts "5" to the i4 parameter, and the ret:i4 out
    // value comes back in result.
    args[1].bstrVal = bstr(L"5");
    DISPPARAMS params{args, nullptr, 2, 0};
    VARIANT result;
    VariantInit(&result);
    QCOMPARE(info->Invoke(static_cast<ICounter*>(&counter), 1, DISPATCH_METHOD, &params, &result, nullptr,
                          nullptr),
             S_OK);
    QCOMPARE(result.vt, VARTYPE(VT_I4));
    QCOMPARE(result.lVal, LONG(5));
    QCOMPARE(counter.m_label, QStringLiteral("five"));

    DISPID put = DISPID_PROPERTYPUT;
    // With cArgs 1, only args[0] ("five") is passed, tagged as the DISPID_PROPERTYPUT named
    // argument.
    DISPPARAMS putParams{args, &put, 1, 1};
    QCOMPARE(info->Invoke(&counter, 2, DISPATCH_PROPERTYPUT, &putParams, nullptr, nullptr, nullptr), S_OK);
    QCOMPARE(counter.m_label, QStringLiteral("five"));
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    QCOMPARE(info->Invoke(&counter, 3, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr), S_OK);
    QCOMPARE(result.lVal, LONG(5));
    // Calling the property get 3 as a method finds no such member. Calling Add with no arguments
    // fails the count check before reaching Counter.
    QCOMPARE(info->Invoke(&counter, 3, DISPATCH_METHOD, &none, &result, nullptr, nullptr),
             DISP_E_MEMBERNOTFOUND);
    QCOMPARE(info->Invoke(&counter, 1, DISPATCH_METHOD, &none, &result, nullptr, nullptr),
             DISP_E_BADPARAMCOUNT);

    // A failing member comes back as an exception carrying its HRESULT.
    VariantClear(&args[1]);
    // -1 converts cleanly but makes Add return E_INVALIDARG.
    args[1].vt = VT_I4;
    args[1].lVal = -1;
    EXCEPINFO exception;
    QCOMPARE(info->Invoke(&counter, 1, DISPATCH_METHOD, &params, &result, &exception, nullptr),
             DISP_E_EXCEPTION);
    QCOMPARE(exception.scode, E_INVALIDARG);
    // "many" cannot convert to i4. argError gives the bad argument's index in rgvarg: 1, the first
    // parameter, because arguments are stored last first.
    args[1].vt = VT_BSTR;
    args[1].bstrVal = bstr(L"many");
    UINT argError = 9;
    QCOMPARE(info->Invoke(&counter, 1, DISPATCH_METHOD, &params, &result, nullptr, &argError),
             DISP_E_TYPEMISMATCH);
    QCOMPARE(argError, UINT(1));
    VariantClear(&args[0]);
    VariantClear(&args[1]);
    info->Release();

    // A path that cannot be loaded gives TYPE_E_CANTLOADLIBRARY and sets lib to null.
    QCOMPARE(LoadTypeLibEx(L"/nonexistent.ocx", REGKIND_NONE, &lib), TYPE_E_CANTLOADLIBRARY);
    QVERIFY(!lib);
}

void TestWin32Com::hglobalStream()
{
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, 5);
    std::memcpy(GlobalLock(memory), "hello", 5);
    GlobalUnlock(memory);
    IStream* stream = nullptr;
    // TRUE hands memory to the stream, which frees it on the final Release checked below.
    QCOMPARE(CreateStreamOnHGlobal(memory, TRUE, &stream), S_OK);
    char buffer[8] = {};
    ULONG read = 0;
    QCOMPARE(stream->Read(buffer, 3, &read), S_OK);
    QCOMPARE(QByteArray(buffer, int(read)), QByteArray("hel"));
    // Asking for 8 bytes with only 2 left returns S_FALSE along with those 2 bytes.
    QCOMPARE(stream->Read(buffer, 8, &read), S_FALSE);
    QCOMPARE(QByteArray(buffer, int(read)), QByteArray("lo"));
    LARGE_INTEGER start{0};
    // Seeking to the end and writing one byte grows the stream from 5 to 6 bytes.
    stream->Seek(start, STREAM_SEEK_END, nullptr);
    stream->Write("!", 1, nullptr);
    STATSTG stat;
    stream->Stat(&stat, STATFLAG_NONAME);
    QCOMPARE(stat.cbSize.QuadPart, ULONGLONG(6));
    QCOMPARE(stream->Release(), ULONG(0));
}

void TestWin32Com::winInetServesScriptInSlices()
{
    kelm::win32test::scriptUrl("http://h.test:8080/a/b?x=1",
                               {200, "Content-Type: text/plain\r\n", "0123456789"});
    // The cookie for domain .h.test and path / is later sent to port 8080, so cookie matching
    // ignores the port.
    QVERIFY(InternetSetCookieW(L"http://h.test/", nullptr, L"sid=abc; domain=.h.test; path=/"));
    HINTERNET session = InternetOpenA("Agent", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    HINTERNET connection =
        InternetConnectA(session, "H.test", 8080, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    HINTERNET request = HttpOpenRequestA(connection, nullptr, "/a/b?x=1", nullptr, nullptr, nullptr, 0, 0);
    QVERIFY(session && connection && request);
    // Session, connection and request count as three open handles.
    QCOMPARE(kelm::win32test::openInternetHandles(), 3);
    const char headers[] = "Accept: */*\r\nX-A: 1\r\n";
    // A length of DWORD(-1) means the headers are a zero-terminated string.
    QVERIFY(HttpSendRequestA(request, headers, DWORD(-1), nullptr, 0));
    DWORD status = 0, size = sizeof status;
    QVERIFY(
        HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr));
    QCOMPARE(status, DWORD(200));
    QList<QByteArray> slices;
    for (;;) {
        char buffer[4];
        // read starts at 99 so that a call leaving it unset cannot end the loop. The 10-byte body
        // reads as 4 + 4 + 2, and then 0 marks the end.
        DWORD read = 99;
        QVERIFY(InternetReadFile(request, buffer, sizeof buffer, &read));
        if (read == 0)
            break;
        slices << QByteArray(buffer, int(read));
    }
    QCOMPARE(slices, (QList<QByteArray>{"0123", "4567", "89"}));
    const auto sent = kelm::win32test::takeSentRequests();
    QCOMPARE(sent.size(), size_t(1));
    QCOMPARE(sent[0].url, std::string("http://h.test:8080/a/b?x=1"));
    // A null verb defaults to GET, and the stored cookie is appended after the caller's headers.
    QCOMPARE(sent[0].verb, std::string("GET"));
    QCOMPARE(sent[0].headers, std::string("Accept: */*\r\nX-A: 1\r\nCookie: sid=abc\r\n"));

    // /none is not scripted, so the send fails with ERROR_INTERNET_NAME_NOT_RESOLVED; the request
    // and its POST body are still recorded.
    HINTERNET other = HttpOpenRequestA(connection, "POST", "/none", nullptr, nullptr, nullptr, 0, 0);
    QVERIFY(!HttpSendRequestA(other, nullptr, 0, const_cast<char*>("b=1"), 3));
    QCOMPARE(GetLastError(), DWORD(ERROR_INTERNET_NAME_NOT_RESOLVED));
    QCOMPARE(kelm::win32test::takeSentRequests().at(0).body, std::string("b=1"));
    // Handles are closed from child to parent, which brings the open count back to 0.
    for (HINTERNET h : {other, request, connection, session})
        QVERIFY(InternetCloseHandle(h));
    // A second close of the same handle fails with ERROR_INVALID_HANDLE.
    QVERIFY(!InternetCloseHandle(request));
    QCOMPARE(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    QCOMPARE(kelm::win32test::openInternetHandles(), 0);
}

void TestWin32Com::cookieStore()
{
    // a is secure with domain portal.test and path /; b has path /game. For /game/x over https
    // both match, and a is listed before b.
    QVERIFY(
        InternetSetCookieW(L"https://portal.test/play", nullptr, L"a=1; domain=portal.test; path=/; secure"));
    QVERIFY(InternetSetCookieW(L"https://portal.test/", nullptr, L"b=2; path=/game"));
    wchar_t data[128];
    DWORD size = 128;
    QVERIFY(InternetGetCookieW(L"https://portal.test/game/x", nullptr, data, &size));
    QCOMPARE(QString::fromWCharArray(data), QStringLiteral("a=1; b=2"));
    size = 128;
    QVERIFY(InternetGetCookieW(L"http://portal.test/game/x", nullptr, data, &size));
    QCOMPARE(QString::fromWCharArray(data), QStringLiteral("b=2")); // not the secure one over http
    // Neither cookie sets expires, so the first stored one is a session cookie.
    QVERIFY(kelm::win32test::cookies().front().session);

    // An expiry in the past deletes a, leaving only b in the store.
    QVERIFY(InternetSetCookieW(L"https://portal.test/", nullptr,
                               L"a=; expires=Thu, 01-Jan-1970 00:00:00 GMT; domain=portal.test; path=/"));
    QCOMPARE(kelm::win32test::cookies().size(), size_t(1));
    // An injected failure makes the next set fail with that error code; a malformed URL is also
    // refused.
    kelm::win32test::setCookieFailure(ERROR_ACCESS_DENIED);
    QVERIFY(!InternetSetCookieW(L"https://portal.test/", nullptr, L"c=3"));
    QCOMPARE(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    QVERIFY(!InternetSetCookieW(L"not a url", nullptr, L"c=3"));
}

void TestWin32Com::urlMonikerBindsWithCallback()
{
    kelm::win32test::scriptUrl("http://cdn.test/m.swf", {200, "", "SWFDATA"});
    IMoniker* moniker = nullptr;
    QCOMPARE(CreateURLMoniker(nullptr, L"http://cdn.test/m.swf", &moniker), S_OK);
    IBindCtx* context = nullptr;
    QCOMPARE(CreateBindCtx(0, &context), S_OK);
    Callback first, second;
    // previous starts non-null so the test shows that registration writes null when no callback
    // was there before.
    IBindStatusCallback* previous = reinterpret_cast<IBindStatusCallback*>(1);
    QCOMPARE(RegisterBindStatusCallback(context, &first, &previous, 0), S_OK);
    QVERIFY(!previous);
    // The second registration returns the first as previous, with a reference that the test
    // releases.
    QCOMPARE(RegisterBindStatusCallback(context, &second, &previous, 0), S_OK);
    QCOMPARE(previous, static_cast<IBindStatusCallback*>(&first));
    previous->Release();
    // stream starts non-null to show that an asynchronous bind writes null.
    IStream* stream = reinterpret_cast<IStream*>(1);
    QCOMPARE(moniker->BindToStorage(context, nullptr, IID_IStream, reinterpret_cast<void**>(&stream)),
             MK_S_ASYNCHRONOUS);
    QVERIFY(!stream);
    QCOMPARE(second.events, (QStringList{"start", "response 200", "data 13 7 SWFDATA", "stop 0"}));
    // The Referer from BeginningTransaction is the request's only header.
    QCOMPARE(kelm::win32test::takeSentRequests().at(0).headers,
             std::string("Referer: http://game.test/\r\n"));

    // Without a callback the bind hands the stream over.
    IBindCtx* plain = nullptr;
    CreateBindCtx(0, &plain);
    QCOMPARE(moniker->BindToStorage(plain, nullptr, IID_IStream, reinterpret_cast<void**>(&stream)), S_OK);
    char buffer[16] = {};
    ULONG read = 0;
    stream->Read(buffer, sizeof buffer, &read);
    QCOMPARE(QByteArray(buffer, int(read)), QByteArray("SWFDATA"));
    stream->Release();
    plain->Release();
    context->Release();
    // Releasing the bind context drops the references it held on both callbacks.
    QCOMPARE(first.refs.load(), 0);
    QCOMPARE(second.refs.load(), 0);

    IMoniker* missing = nullptr;
    CreateURLMoniker(nullptr, L"http://cdn.test/other.swf", &missing);
    CreateBindCtx(0, &plain);
    // An unscripted URL fails with INET_E_RESOURCE_NOT_FOUND.
    QCOMPARE(missing->BindToStorage(plain, nullptr, IID_IStream, reinterpret_cast<void**>(&stream)),
             INET_E_RESOURCE_NOT_FOUND);
    plain->Release();
    // Release returning 0 shows no other object still holds either moniker.
    QCOMPARE(missing->Release(), ULONG(0));
    QCOMPARE(moniker->Release(), ULONG(0));
}

QTEST_GUILESS_MAIN(TestWin32Com)
#include "test_win32com.moc"
