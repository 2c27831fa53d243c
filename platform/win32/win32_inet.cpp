/*
 * Simulates WinINet, the urlmon URL moniker and ws2_32 gethostbyname against a scripted in-process
 * network, for tests. All state sits in one Network behind a single mutex: the scripts that map
 * exact URLs to canned responses, a log of every request sent, the live HINTERNET handles and a
 * cookie jar. WinINet calls build a chain of session, connection and request handles, and
 * HttpSendRequestA turns the request into a URL and passes it to transact. transact adds matching
 * cookies, logs the request and looks up its script; HttpQueryInfoA and InternetReadFile then
 * serve the stored response. BindToStorage on a URL moniker uses the same transact and returns the
 * body as a memory stream. The kelm::win32test functions let a test script URLs, collect sent
 * requests, inspect cookies, force cookie failures and reset the network.
 */
#include "platform/win32/win32_inet.h"
#include "platform/win32/win32_comobject.h"
#include "platform/win32/win32_modules.h"
#include "platform/win32/win32_testing.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <utility>

namespace {

using kelm::win32test::CookieRecord;
using kelm::win32test::ScriptedResponse;
using kelm::win32test::SentRequest;

enum class Kind { Session, Connection, Request };

// One record serves all three handle kinds: a connection uses host, port and service, and a
// request uses verb, object, secure, sent, response and offset. parent links a request to its
// connection and a connection to its session.
struct Handle
{
    explicit Handle(Kind k = Kind::Session, HINTERNET p = nullptr) : kind(k), parent(p) {}
    Kind kind;
    HINTERNET parent;
    std::string host;
    INTERNET_PORT port = 0;
    DWORD service = 0;
    std::string verb;
    std::string object;
    bool secure = false;
    bool sent = false;
    ScriptedResponse response;
    // Read position into response.body, advanced by InternetReadFile and reset on each send.
    std::size_t offset = 0;
};

// Every member is read and written only with mutex held, both by the exported calls and by the
// test helpers.
struct Network
{
    std::mutex mutex;
    std::map<std::string, ScriptedResponse> scripts;
    std::vector<SentRequest> sent;
    std::map<HINTERNET, Handle> handles;
    // newHandle adds 4 before use, so the first handle issued is 0xCC0004 and values keep growing;
    // resetNetwork does not rewind them.
    std::uintptr_t next = 0xCC0000;
    std::vector<CookieRecord> cookies;
    // When nonzero, InternetSetCookieW fails with this code after validating its URL.
    DWORD cookieFailure = 0;
};

Network& net()
{
    // Created once and never deleted, so the object stays usable for calls made while other
    // statics are being destroyed.
    static Network* n = new Network;
    return *n;
}

std::string lower(std::string s)
{
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t");
    const auto e = s.find_last_not_of(" \t");
    // Only spaces and tabs are stripped, and an all-blank string yields an empty one.
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

struct Url
{
    std::string scheme, host, path;
    int port = 0;
};

bool parseUrl(const std::string& text, Url& url)
{
    const auto colon = text.find("://");
    if (colon == std::string::npos)
        return false;
    url.scheme = lower(text.substr(0, colon));
    const auto rest = colon + 3;
    const auto slash = text.find_first_of("/?", rest);
    std::string authority = text.substr(rest, slash == std::string::npos ? std::string::npos : slash - rest);
    // With no path or query the path is "/", and a bare query gets a leading slash.
    url.path = slash == std::string::npos ? "/" : text.substr(slash);
    if (url.path[0] == '?')
        url.path = "/" + url.path;
    const auto at = authority.rfind('@');
    if (at != std::string::npos)
        authority = authority.substr(at + 1);
    const auto portColon = authority.rfind(':');
    // Without an explicit port, https defaults to 443 and everything else to 80. atoi yields 0 for
    // a non-numeric port.
    url.port = url.scheme == "https" ? 443 : 80;
    if (portColon != std::string::npos) {
        url.port = std::atoi(authority.c_str() + portColon + 1);
        authority = authority.substr(0, portColon);
    }
    url.host = lower(authority);
    // The fields are filled even when false is returned; only http or https with a non-empty host
    // counts as valid.
    return !url.host.empty() && (url.scheme == "http" || url.scheme == "https");
}

// The Cookie line for a request, from cookies whose domain, path and secure
// flag match.
std::string cookieLine(const std::string& urlText)
{
    Url url;
    if (!parseUrl(urlText, url))
        return std::string();
    std::string line;
    for (const CookieRecord& c : net().cookies) {
        // A leading dot on the cookie's domain is ignored, so ".example.com" and "example.com"
        // match the same hosts.
        std::string domain = lower(c.domain);
        if (!domain.empty() && domain[0] == '.')
            domain = domain.substr(1);
        const bool hostMatch = url.host == domain || (url.host.size() > domain.size() &&
                                                      url.host.compare(url.host.size() - domain.size(),
                                                                       domain.size(), domain) == 0 &&
                                                      url.host[url.host.size() - domain.size() - 1] == '.');
        // The path check is a plain prefix comparison, and secure cookies are skipped unless the
        // scheme is https.
        if (!hostMatch || url.path.compare(0, c.path.size(), c.path) != 0 ||
            (c.secure && url.scheme != "https"))
            continue;
        line += (line.empty() ? "" : "; ") + c.name + "=" + c.value;
    }
    // Gives "Cookie: a=1; b=2\r\n" for two cookies, or an empty string when none match;
    // InternetGetCookieW strips the prefix and CR LF again.
    return line.empty() ? line : "Cookie: " + line + "\r\n";
}

// A request goes out: recorded, and answered from the script. False when no
// script answers the URL, as when the host cannot be resolved.
bool transact(const char* source, const std::string& verb, const std::string& url, std::string headers,
              const std::string& body, ScriptedResponse& response)
{
    // Callers hold the mutex. Cookies are appended before logging, so the logged headers show what
    // a server would have received.
    headers += cookieLine(url);
    // The request is logged even when no script answers it.
    net().sent.push_back({source, verb, url, headers, body, GetCurrentThreadId()});
    auto it = net().scripts.find(url);
    if (it == net().scripts.end())
        return false;
    response = it->second;
    return true;
}

HINTERNET newHandle(const Handle& h)
{
    net().next += 4;
    auto key = reinterpret_cast<HINTERNET>(net().next);
    net().handles[key] = h;
    return key;
}

// Returns a pointer into the map that stays valid until that entry is erased. ERROR_INVALID_HANDLE
// means an unknown value and ERROR_INTERNET_INCORRECT_HANDLE_TYPE means the wrong kind.
Handle* find(HINTERNET h, Kind kind)
{
    auto it = net().handles.find(h);
    if (it == net().handles.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (it->second.kind != kind) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        return nullptr;
    }
    return &it->second;
}

std::string requestUrl(const Handle& connection, const Handle& request)
{
    const bool https = request.secure;
    std::string url = https ? "https://" : "http://";
    url += connection.host;
    // The port is written only when it is nonzero and not the default for the chosen scheme.
    if (connection.port != 0 && connection.port != (https ? 443 : 80))
        url += ":" + std::to_string(connection.port);
    return url + (request.object.empty() || request.object[0] != '/' ? "/" : "") + request.object;
}

} // namespace

HINTERNET WINAPI InternetOpenA(LPCSTR, DWORD, LPCSTR, LPCSTR, DWORD)
{
    std::lock_guard<std::mutex> lock(net().mutex);
    // The agent, proxy and flag arguments are ignored; a session only serves as the parent for
    // connections.
    return newHandle(Handle(Kind::Session));
}

HINTERNET WINAPI InternetConnectA(HINTERNET internet, LPCSTR serverName, INTERNET_PORT port, LPCSTR, LPCSTR,
                                  DWORD service, DWORD, DWORD_PTR)
{
    std::lock_guard<std::mutex> lock(net().mutex);
    if (!find(internet, Kind::Session))
        return nullptr;
    if (!serverName || !*serverName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Handle h(Kind::Connection, internet);
    // The host is lowercased to match parseUrl, which lowercases the hosts of scripted URLs.
    h.host = lower(serverName);
    h.port = port;
    h.service = service;
    return newHandle(h);
}

HINTERNET WINAPI HttpOpenRequestA(HINTERNET connect, LPCSTR verb, LPCSTR objectName, LPCSTR, LPCSTR, LPCSTR*,
                                  DWORD flags, DWORD_PTR)
{
    std::lock_guard<std::mutex> lock(net().mutex);
    Handle* c = find(connect, Kind::Connection);
    if (!c)
        return nullptr;
    // Only HTTP-service connections can open requests.
    if (c->service != INTERNET_SERVICE_HTTP) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        return nullptr;
    }
    Handle h(Kind::Request, connect);
    h.verb = verb && *verb ? verb : "GET";
    h.object = objectName ? objectName : "/";
    // A request is https either by flag or because its connection uses the default https port.
    h.secure = (flags & INTERNET_FLAG_SECURE) || c->port == INTERNET_DEFAULT_HTTPS_PORT;
    return newHandle(h);
}

BOOL WINAPI HttpSendRequestA(HINTERNET request, LPCSTR headers, DWORD headersLength, LPVOID optional,
                             DWORD optionalLength)
{
    std::lock_guard<std::mutex> lock(net().mutex);
    Handle* r = find(request, Kind::Request);
    if (!r)
        return FALSE;
    std::string sentHeaders;
    // A length of all ones means the header string is NUL-terminated; otherwise exactly
    // headersLength bytes are taken.
    if (headers)
        sentHeaders =
            headersLength == 0xFFFFFFFFu ? std::string(headers) : std::string(headers, headersLength);
    const std::string body = optional ? std::string(static_cast<const char*>(optional), optionalLength) : "";
    // The parent connection supplies the host and port for the URL.
    const std::string url = requestUrl(net().handles[r->parent], *r);
    // An unscripted URL fails as an unresolved name, and the request keeps its earlier sent state.
    if (!transact("wininet", r->verb, url, sentHeaders, body, r->response)) {
        SetLastError(ERROR_INTERNET_NAME_NOT_RESOLVED);
        return FALSE;
    }
    // Marking the request sent enables HttpQueryInfoA, and resetting offset makes a re-send read
    // the body from the start.
    r->sent = true;
    r->offset = 0;
    return TRUE;
}

BOOL WINAPI HttpQueryInfoA(HINTERNET request, DWORD infoLevel, LPVOID buffer, LPDWORD bufferLength, LPDWORD)
{
    std::lock_guard<std::mutex> lock(net().mutex);
    Handle* r = find(request, Kind::Request);
    if (!r || !bufferLength)
        return FALSE;
    if (!r->sent) {
        SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
        return FALSE;
    }
    std::string text;
    // The low 16 bits choose the query and the high bits carry modifier flags.
    if ((infoLevel & 0xFFFF) == HTTP_QUERY_STATUS_CODE) {
        // The numeric form writes the status as a DWORD and needs 4 bytes of buffer.
        if (infoLevel & HTTP_QUERY_FLAG_NUMBER) {
            if (*bufferLength < 4 || !buffer) {
                *bufferLength = 4;
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return FALSE;
            }
            *static_cast<DWORD*>(buffer) = DWORD(r->response.status);
            *bufferLength = 4;
            return TRUE;
        }
        text = std::to_string(r->response.status);
    } else if ((infoLevel & 0xFFFF) == HTTP_QUERY_RAW_HEADERS_CRLF) {
        // Raw headers are a status line, the scripted headers and a closing blank CR LF.
        text = "HTTP/1.1 " + std::to_string(r->response.status) + "\r\n" + r->response.headers + "\r\n";
    } else {
        SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
        return FALSE;
    }
    // The required size counts the terminator, but success reports the length without it: status
    // 200 needs 4 bytes and returns 3.
    if (!buffer || *bufferLength < text.size() + 1) {
        *bufferLength = DWORD(text.size() + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    *bufferLength = DWORD(text.size());
    return TRUE;
}

BOOL WINAPI InternetReadFile(HINTERNET file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead)
{
    std::lock_guard<std::mutex> lock(net().mutex);
    Handle* r = find(file, Kind::Request);
    if (!r || !bytesRead)
        return FALSE;
    const std::string& body = r->response.body;
    // The bytes remaining are computed without going negative. For example, a 10-byte body at
    // offset 8 with 5 requested returns 2, and the next call returns 0 with TRUE, which marks the
    // end.
    const std::size_t n = std::min<std::size_t>(bytesToRead, body.size() - std::min(r->offset, body.size()));
    if (n)
        std::memcpy(buffer, body.data() + r->offset, n);
    r->offset += n;
    *bytesRead = DWORD(n);
    return TRUE;
}

BOOL WINAPI InternetCloseHandle(HINTERNET internet)
{
    std::lock_guard<std::mutex> lock(net().mutex);
    // Only this entry is removed; handles whose parent it was remain in the map.
    if (!net().handles.erase(internet)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI InternetSetCookieW(LPCWSTR url, LPCWSTR cookieName, LPCWSTR cookieData)
{
    std::lock_guard<std::mutex> lock(net().mutex);
    Url u;
    // The URL must parse as http or https, and its host becomes the cookie's default domain.
    if (!url || !cookieData || !parseUrl(kelm::win32::toUtf8(url), u)) {
        SetLastError(ERROR_INTERNET_INVALID_URL);
        return FALSE;
    }
    if (net().cookieFailure) {
        SetLastError(net().cookieFailure);
        return FALSE;
    }
    std::string data = kelm::win32::toUtf8(cookieData);
    // A separate cookie name is put in front as "name=", so the parsing below always sees
    // name=value first.
    if (cookieName && *cookieName)
        data = kelm::win32::toUtf8(cookieName) + "=" + data;
    // The record starts with the URL's host as domain, path "/", not secure and as a session
    // cookie; attributes below override these.
    CookieRecord c{u.host, "/", "", "", false, true};
    bool expired = false;
    std::size_t start = 0;
    // Splits the data on ';'. For example, "id=7; path=/app; secure" gives name id, value 7, path
    // /app and the secure flag.
    for (bool first = true; start <= data.size(); first = false) {
        // When no ';' follows, end is clamped to the string's length so the last part is still
        // read.
        const auto end = std::min(data.find(';', start), data.size());
        const std::string part = trim(data.substr(start, end - start));
        start = end + 1;
        const auto eq = part.find('=');
        const std::string key = trim(part.substr(0, eq));
        const std::string value = eq == std::string::npos ? std::string() : trim(part.substr(eq + 1));
        if (first) {
            c.name = key;
            c.value = value;
        } else if (lower(key) == "domain" && !value.empty()) {
            c.domain = value;
        } else if (lower(key) == "path" && !value.empty()) {
            c.path = value;
        } else if (lower(key) == "secure") {
            c.secure = true;
        } else if (lower(key) == "expires") {
            c.session = false;
            tm when{};
            // Two date layouts are tried. A date at or before now marks the cookie expired, while
            // an unparsable date only makes it non-session.
            if (strptime(value.c_str(), "%a, %d-%b-%Y %H:%M:%S", &when) ||
                strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S", &when))
                expired = timegm(&when) <= std::time(nullptr);
        }
        // Stops after the last part; without this the loop would read one more empty part past the
        // end.
        if (end == data.size())
            break;
    }
    if (c.name.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto& all = net().cookies;
    // A cookie with the same domain (ignoring case), path and name is replaced, so setting the
    // same cookie twice keeps one copy.
    all.erase(std::remove_if(all.begin(), all.end(),
                             [&](const CookieRecord& o) {
                                 return lower(o.domain) == lower(c.domain) && o.path == c.path &&
                                        o.name == c.name;
                             }),
              all.end());
    // An already-past expiry removes the matching cookie and adds nothing, which is how cookies
    // are deleted.
    if (!expired)
        all.push_back(c);
    return TRUE;
}

BOOL WINAPI InternetGetCookieW(LPCWSTR url, LPCWSTR cookieName, LPWSTR cookieData, LPDWORD size)
{
    std::lock_guard<std::mutex> lock(net().mutex);
    if (!url || !size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string line = cookieLine(kelm::win32::toUtf8(url));
    // No matching cookie for the URL gives ERROR_NO_MORE_ITEMS.
    if (line.empty()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    line = line.substr(8, line.size() - 10); // without "Cookie: " and CR LF
    if (cookieName && *cookieName) {
        const std::string want = kelm::win32::toUtf8(cookieName) + "=";
        std::string only;
        // Walks the "; "-separated pairs and keeps the last one that starts with "name="; the
        // result is that whole pair, not just its value.
        for (std::size_t p = 0; p < line.size();) {
            const auto end = std::min(line.find("; ", p), line.size());
            if (line.compare(p, want.size(), want) == 0)
                only = line.substr(p, end - p);
            p = end + 2;
        }
        if (only.empty()) {
            SetLastError(ERROR_NO_MORE_ITEMS);
            return FALSE;
        }
        line = only;
    }
    const std::wstring wide = kelm::win32::fromUtf8(line);
    // Sizes are in wide characters and include the terminator. A null buffer returns TRUE with the
    // needed size, while a short buffer returns FALSE.
    if (!cookieData || *size < wide.size() + 1) {
        *size = DWORD(wide.size() + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return cookieData ? FALSE : TRUE;
    }
    std::wmemcpy(cookieData, wide.c_str(), wide.size() + 1);
    *size = DWORD(wide.size());
    return TRUE;
}

namespace {

// ws2_32!gethostbyname: a host with a script answers with loopback; others are
// not found. One result per thread, as the original keeps one per thread.
hostent* WINAPI scriptedGethostbyname(const char* name)
{
    // The storage is per thread, so the returned pointer stays valid until the same thread calls
    // again.
    thread_local hostent entry;
    thread_local in_addr address;
    thread_local char* addresses[2];
    thread_local std::string hostName;
    {
        std::lock_guard<std::mutex> lock(net().mutex);
        bool known = false;
        // A name is known when any scripted URL has that host, whatever its scheme or port; a null
        // name is never known.
        for (const auto& s : net().scripts) {
            Url u;
            if (name && parseUrl(s.first, u) && u.host == lower(name))
                known = true;
        }
        if (!known) {
            h_errno = HOST_NOT_FOUND;
            return nullptr;
        }
    }
    hostName = name;
    // Every known host resolves to the loopback address.
    address.s_addr = htonl(INADDR_LOOPBACK);
    addresses[0] = reinterpret_cast<char*>(&address);
    addresses[1] = nullptr;
    entry.h_name = &hostName[0];
    // Pointing at the null slot gives an empty alias list.
    entry.h_aliases = &addresses[1];
    entry.h_addrtype = AF_INET;
    entry.h_length = 4;
    entry.h_addr_list = addresses;
    return &entry;
}

// The URL moniker: binds to storage through the scripted network.
class Binding final : public kelm::win32::ComObject<IBinding>
{
public:
    // A minimal IBinding handed to OnStartBinding. Abort and priority changes are accepted and do
    // nothing, since binding finishes before BindToStorage returns.
    HRESULT STDMETHODCALLTYPE Abort() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Suspend() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Resume() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetPriority(LONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetPriority(LONG* priority) override
    {
        if (priority)
            *priority = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBindResult(CLSID*, DWORD* result, LPOLESTR*, DWORD*) override
    {
        if (result)
            *result = 0;
        return S_OK;
    }

protected:
    bool answers(REFIID riid) const override { return riid == IID_IUnknown || riid == IID_IBinding; }
};

const CLSID CLSID_StdURLMoniker = {
    0x79EAC9E0, 0xBAF9, 0x11CE, {0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B}};

// Holds the full URL. Display name, equality and hash all derive from that string.
class UrlMoniker final : public kelm::win32::ComObject<IMoniker>
{
public:
    explicit UrlMoniker(std::wstring url) : m_url(std::move(url)) {}

    HRESULT STDMETHODCALLTYPE GetClassID(CLSID* clsid) override
    {
        if (!clsid)
            return E_POINTER;
        *clsid = CLSID_StdURLMoniker;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsDirty() override { return S_FALSE; }
    HRESULT STDMETHODCALLTYPE Load(IStream*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Save(IStream*, BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE BindToObject(IBindCtx*, IMoniker*, REFIID, void**) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE BindToStorage(IBindCtx* context, IMoniker*, REFIID riid,
                                            void** object) override;
    HRESULT STDMETHODCALLTYPE Reduce(IBindCtx*, DWORD, IMoniker**, IMoniker** reduced) override
    {
        if (!reduced)
            return E_POINTER;
        // The caller gets a new reference to this same moniker.
        AddRef();
        *reduced = this;
        return HRESULT(0x000401E2); // MK_S_REDUCED_TO_SELF
    }
    HRESULT STDMETHODCALLTYPE ComposeWith(IMoniker*, BOOL, IMoniker**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Enum(BOOL, IEnumMoniker** monikers) override
    {
        if (monikers)
            *monikers = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsEqual(IMoniker* other) override
    {
        LPOLESTR name = nullptr;
        // Monikers are equal when the other's display name is the same URL string; that name is
        // freed with CoTaskMemFree.
        if (!other || FAILED(other->GetDisplayName(nullptr, nullptr, &name)) || !name)
            return S_FALSE;
        const bool same = m_url == name;
        CoTaskMemFree(name);
        return same ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Hash(DWORD* hash) override
    {
        if (!hash)
            return E_POINTER;
        DWORD h = 0;
        // Polynomial string hash: for "ab", 97 * 31 + 98 = 3105.
        for (wchar_t c : m_url)
            h = h * 31 + DWORD(c);
        *hash = h;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsRunning(IBindCtx*, IMoniker*, IMoniker*) override { return S_FALSE; }
    HRESULT STDMETHODCALLTYPE GetTimeOfLastChange(IBindCtx*, IMoniker*, FILETIME*) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Inverse(IMoniker**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CommonPrefixWith(IMoniker*, IMoniker**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RelativePathTo(IMoniker*, IMoniker**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR* name) override
    {
        if (!name)
            return E_POINTER;
        *name = static_cast<LPOLESTR>(CoTaskMemAlloc((m_url.size() + 1) * sizeof(OLECHAR)));
        if (!*name)
            return E_OUTOFMEMORY;
        std::wmemcpy(*name, m_url.c_str(), m_url.size() + 1);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ParseDisplayName(IBindCtx*, IMoniker*, LPOLESTR, ULONG*, IMoniker**) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE IsSystemMoniker(DWORD* kind) override
    {
        if (kind)
            *kind = 0; // MKSYS_NONE: a URL moniker is not one of the system's kinds
        return S_FALSE;
    }

protected:
    bool answers(REFIID riid) const override
    {
        return riid == IID_IUnknown || riid == IID_IMoniker || riid == IID_IPersist ||
               riid == IID_IPersistStream;
    }

private:
    std::wstring m_url;
};

// Tries a direct QueryInterface first, then the callback's IServiceProvider. The result carries a
// reference the caller releases, or is null when neither route works.
IHttpNegotiate* negotiateOf(IBindStatusCallback* callback)
{
    IHttpNegotiate* negotiate = nullptr;
    if (SUCCEEDED(callback->QueryInterface(IID_IHttpNegotiate, reinterpret_cast<void**>(&negotiate))) &&
        negotiate)
        return negotiate;
    IServiceProvider* provider = nullptr;
    if (SUCCEEDED(callback->QueryInterface(IID_IServiceProvider, reinterpret_cast<void**>(&provider))) &&
        provider) {
        provider->QueryService(IID_IHttpNegotiate, IID_IHttpNegotiate, reinterpret_cast<void**>(&negotiate));
        provider->Release();
    }
    return negotiate;
}

// Binding for a stream: the callback registered on the bind context, when
// there is one, hears the transaction begin, the response, the data in one
// notification and the stop, on the calling thread.
HRESULT UrlMoniker::BindToStorage(IBindCtx* context, IMoniker*, REFIID riid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    // Only stream binding is supported.
    if (riid != IID_IStream)
        return E_NOINTERFACE;
    IBindStatusCallback* callback = nullptr;
    if (context) {
        IUnknown* holder = nullptr;
        // The bind context parameter name under which the bind status callback is registered.
        wchar_t key[] = L"_BSCB_Holder_";
        if (SUCCEEDED(context->GetObjectParam(key, &holder)) && holder) {
            holder->QueryInterface(IID_IBindStatusCallback, reinterpret_cast<void**>(&callback));
            holder->Release();
        }
    }
    DWORD bindFlags = 0;
    std::string headers;
    IHttpNegotiate* negotiate = nullptr;
    Binding* binding = nullptr;
    if (callback) {
        BINDINFO info{};
        info.cbSize = sizeof info;
        // Only the BINDF_ASYNCHRONOUS bit of the flags is used later.
        callback->GetBindInfo(&bindFlags, &info);
        negotiate = negotiateOf(callback);
        if (negotiate) {
            LPWSTR additional = nullptr;
            // Any extra headers from BeginningTransaction are sent with the request and then
            // freed.
            negotiate->BeginningTransaction(m_url.c_str(), L"", 0, &additional);
            if (additional) {
                headers = kelm::win32::toUtf8(additional);
                CoTaskMemFree(additional);
            }
        }
        // The Binding's reference is released after OnStopBinding.
        binding = new Binding;
        callback->OnStartBinding(0, binding);
    }
    ScriptedResponse response;
    bool answered;
    {
        // The mutex is held only around transact, so callbacks can call the locking WinINet
        // functions without deadlocking on the non-recursive mutex.
        std::lock_guard<std::mutex> lock(net().mutex);
        answered =
            transact("urlmon", "GET", kelm::win32::toUtf8(m_url.c_str()), headers, std::string(), response);
    }
    // An unscripted URL fails with INET_E_RESOURCE_NOT_FOUND, and no stream is made.
    HRESULT hr = answered ? S_OK : INET_E_RESOURCE_NOT_FOUND;
    IStream* stream = nullptr;
    if (answered) {
        if (negotiate) {
            const std::wstring responseHeaders = kelm::win32::fromUtf8(
                "HTTP/1.1 " + std::to_string(response.status) + "\r\n" + response.headers);
            LPWSTR more = nullptr;
            negotiate->OnResponse(DWORD(response.status), responseHeaders.c_str(), nullptr, &more);
            if (more)
                CoTaskMemFree(more);
        }
        // The body is copied into moveable global memory. Passing TRUE to CreateStreamOnHGlobal
        // makes the stream free that memory on its final release.
        HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, response.body.size());
        if (void* p = GlobalLock(memory)) {
            if (!response.body.empty())
                std::memcpy(p, response.body.data(), response.body.size());
            GlobalUnlock(memory);
        }
        hr = CreateStreamOnHGlobal(memory, TRUE, &stream);
    }
    if (callback) {
        if (SUCCEEDED(hr)) {
            FORMATETC format{0, nullptr, DVASPECT_CONTENT, -1, TYMED_ISTREAM};
            STGMEDIUM medium{};
            medium.tymed = TYMED_ISTREAM;
            medium.pstm = stream;
            // The whole body arrives in one notification flagged as first, last and fully
            // available.
            callback->OnDataAvailable(BSCF_FIRSTDATANOTIFICATION | BSCF_LASTDATANOTIFICATION |
                                          BSCF_DATAFULLYAVAILABLE,
                                      DWORD(response.body.size()), &format, &medium);
        }
        // OnStopBinding is called on success and failure alike, with the final result.
        callback->OnStopBinding(hr, nullptr);
        binding->Release();
        if (negotiate)
            negotiate->Release();
        callback->Release();
        // In asynchronous mode the data was delivered only through OnDataAvailable, so this
        // reference to the stream is dropped and *object stays null.
        if (bindFlags & BINDF_ASYNCHRONOUS) {
            if (stream)
                stream->Release();
            return MK_S_ASYNCHRONOUS;
        }
    }
    if (FAILED(hr))
        return hr;
    *object = stream;
    return S_OK;
}

} // namespace

HRESULT CreateURLMoniker(IMoniker* context, LPCWSTR url, IMoniker** moniker)
{
    if (!url || !moniker)
        return E_INVALIDARG;
    *moniker = nullptr;
    std::wstring full = url;
    if (context && full.find(L"://") == std::wstring::npos) {
        LPOLESTR base = nullptr;
        if (SUCCEEDED(context->GetDisplayName(nullptr, nullptr, &base)) && base) {
            std::wstring b = base;
            CoTaskMemFree(base);
            full = b.substr(0, b.rfind(L'/') + 1) + full;
        }
    }
    Url parsed;
    if (!parseUrl(kelm::win32::toUtf8(full.c_str()), parsed))
        return HRESULT(0x800401E4u); // MK_E_SYNTAX
    *moniker = new UrlMoniker(full);
    return S_OK;
}

namespace kelm::win32test {

void scriptUrl(const std::string& url, const ScriptedResponse& response)
{
    std::lock_guard<std::mutex> lock(net().mutex);
    // Replaces any earlier script for exactly the same URL string.
    net().scripts[url] = response;
}

std::vector<SentRequest> takeSentRequests()
{
    std::lock_guard<std::mutex> lock(net().mutex);
    // Returns the log and leaves it empty, so each call sees only requests sent since the last
    // one.
    return std::exchange(net().sent, {});
}

int openInternetHandles()
{
    std::lock_guard<std::mutex> lock(net().mutex);
    return int(net().handles.size());
}

std::vector<CookieRecord> cookies()
{
    std::lock_guard<std::mutex> lock(net().mutex);
    return net().cookies;
}

void setCookieFailure(DWORD error)
{
    std::lock_guard<std::mutex> lock(net().mutex);
    net().cookieFailure = error;
}

void resetNetwork()
{
    std::lock_guard<std::mutex> lock(net().mutex);
    net().scripts.clear();
    net().sent.clear();
    // Clearing handles invalidates every HINTERNET given out so far; the handle counter keeps its
    // value.
    net().handles.clear();
    net().cookies.clear();
    net().cookieFailure = 0;
}

} // namespace kelm::win32test

KELM_WIN32_EXPORT("wininet.dll", InternetOpenA);
KELM_WIN32_EXPORT("wininet.dll", InternetConnectA);
KELM_WIN32_EXPORT("wininet.dll", HttpOpenRequestA);
KELM_WIN32_EXPORT("wininet.dll", HttpSendRequestA);
KELM_WIN32_EXPORT("wininet.dll", HttpQueryInfoA);
KELM_WIN32_EXPORT("wininet.dll", InternetReadFile);
KELM_WIN32_EXPORT("wininet.dll", InternetCloseHandle);
KELM_WIN32_EXPORT("wininet.dll", InternetSetCookieW);
KELM_WIN32_EXPORT("wininet.dll", InternetGetCookieW);
KELM_WIN32_EXPORT("urlmon.dll", CreateURLMoniker);
// gethostbyname is registered under ws2_32.dll during static initialisation; the bool exists only
// so the call runs.
static const bool kelm_export_gethostbyname =
    (kelm::win32::registerSystemExport(
         "ws2_32.dll", "gethostbyname",
         reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&scriptedGethostbyname))),
     true);
