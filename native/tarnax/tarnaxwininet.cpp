/*
 * Replacements for the WinINet ANSI calls that track HTTP connections and requests, so that each
 * request can be shown to the request filter and then blocked, sent to another URL, given extra
 * headers or answered from a supplied body. hookInternetConnectA records each HTTP connection's
 * host and port. hookHttpOpenRequestA rebuilds the full URL from that record, consults the filter
 * and stores the outcome under the request handle. The send, read and close hooks then look that
 * record up. Both tables live in the shared state and are touched only under its mutex, which is
 * released before each real WinINet call.
 */
#include "native/tarnax/tarnaxstate.h"

#include <QMutexLocker>
#include <QUrl>

#include <cstring>

namespace kelm::tarnax {

namespace {

quintptr key(HINTERNET h)
{
    return reinterpret_cast<quintptr>(h);
}

// Each header surviving safeHeaders becomes one "Name: value\r\n" line, so {("X-A","1")} gives
// "X-A: 1\r\n". An empty list gives an empty block, which the send hook reads as nothing to
// inject.
QByteArray headerBlockOf(const QList<QPair<QString, QString>>& headers)
{
    QByteArray block;
    for (const auto& h : safeHeaders(headers))
        block += (h.first + QStringLiteral(": ") + h.second).toUtf8() + "\r\n";
    return block;
}

} // namespace

HINTERNET WINAPI hookInternetConnectA(HINTERNET internet, LPCSTR serverName, INTERNET_PORT port,
                                      LPCSTR userName, LPCSTR password, DWORD service, DWORD flags,
                                      DWORD_PTR context)
{
    // The real connection is made first. Only a non-null handle for the HTTP service is recorded,
    // so other services and failed connections pass through untouched.
    HINTERNET h = real().internetConnect.load()(internet, serverName, port, userName, password, service,
                                                flags, context);
    if (h && service == INTERNET_SERVICE_HTTP) {
        HookedConnection c;
        c.root = internet;
        c.host = serverName ? QString::fromLatin1(serverName) : QString();
        c.port = port;
        // Here https is inferred from port 443 alone; a secure flag on the later request can still
        // switch it on.
        c.https = port == INTERNET_DEFAULT_HTTPS_PORT;
        QMutexLocker lock(&state().mutex);
        state().connections.insert(key(h), c);
    }
    return h;
}

HINTERNET WINAPI hookHttpOpenRequestA(HINTERNET connect, LPCSTR verb, LPCSTR objectName, LPCSTR version,
                                      LPCSTR referrer, LPCSTR* acceptTypes, DWORD flags, DWORD_PTR context)
{
    auto realOpen = real().httpOpenRequest.load();
    HookedConnection connection;
    {
        QMutexLocker lock(&state().mutex);
        auto it = state().connections.constFind(key(connect));
        // A connection that is not in the table goes straight to the real call without filtering;
        // the lock is dropped before that call.
        if (it == state().connections.constEnd()) {
            lock.unlock();
            return realOpen(connect, verb, objectName, version, referrer, acceptTypes, flags, context);
        }
        connection = it.value();
    }
    const bool https = connection.https || (flags & INTERNET_FLAG_SECURE);
    QString path = objectName ? QString::fromLatin1(objectName) : QStringLiteral("/");
    if (!path.startsWith(QLatin1Char('/')))
        path.prepend(QLatin1Char('/'));
    QString url = https ? QStringLiteral("https://") : QStringLiteral("http://");
    url += connection.host;
    if (connection.port != 0 && connection.port != (https ? 443 : 80))
        url += QLatin1Char(':') + QString::number(connection.port);
    url += path;
    const QString verbText = verb ? QString::fromLatin1(verb) : QStringLiteral("GET");

    const FlashRequest r = consultRequestFilter(url, QStringLiteral("wininet"), verbText);
    if (r.blocked) {
        qInfo("[tarnax] CHẶN (wininet): %s", qUtf8Printable(url));
        // A blocked request fails the way a WinINet call does, with null and ERROR_ACCESS_DENIED,
        // so the caller takes its normal error path.
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }

    QByteArray object = objectName ? QByteArray(objectName) : QByteArray("/");
    HINTERNET target = connect;
    HINTERNET extraConnection = nullptr;
    DWORD sendFlags = flags;
    // Any difference from the rebuilt URL counts as a rewrite. The new host, port, path, query and
    // secure flag are all taken from the filter's URL.
    if (r.url != url) {
        const QUrl to(r.url, QUrl::TolerantMode);
        const bool toHttps = to.scheme() == QLatin1String("https");
        const QString newHost = to.host(QUrl::FullyDecoded);
        const quint16 newPort = quint16(to.port(toHttps ? 443 : 80));
        // The path and query go out encoded, as a request line carries them.
        QByteArray newObject = to.path(QUrl::FullyEncoded).toLatin1();
        if (newObject.isEmpty())
            newObject = "/";
        if (to.hasQuery())
            newObject += '?' + to.query(QUrl::FullyEncoded).toLatin1();
        object = newObject;
        // The secure flag follows the scheme the request now has.
        sendFlags = toHttps ? (flags | INTERNET_FLAG_SECURE) : (flags & ~DWORD(INTERNET_FLAG_SECURE));
        // A second connection is opened only when the host differs case-insensitively or the port
        // differs. Otherwise the original connection is reused, and only the object and flags
        // change.
        if (!newHost.isEmpty() &&
            (newHost.compare(connection.host, Qt::CaseInsensitive) != 0 || newPort != connection.port)) {
            const QByteArray hostBytes = newHost.toLatin1();
            // It is opened on the caller's root session and recorded like any hooked connection.
            // It is owned by this request through extraConnection.
            HINTERNET other = real().internetConnect.load()(connection.root, hostBytes.constData(), newPort,
                                                            nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
            if (other) {
                HookedConnection c;
                c.root = connection.root;
                c.host = newHost;
                c.port = newPort;
                c.https = toHttps;
                {
                    QMutexLocker lock(&state().mutex);
                    state().connections.insert(key(other), c);
                }
                target = other;
                extraConnection = other;
            } else {
                // In this case the request still goes to the old host, but with the new object and
                // flags.
                qWarning("[tarnax] đổi URL sang host khác thất bại, giữ host cũ: %s", qUtf8Printable(r.url));
            }
        }
        qInfo("[tarnax] ĐỔI URL (wininet): %s -> %s", qUtf8Printable(url), qUtf8Printable(r.url));
    }

    HINTERNET h =
        realOpen(target, verb, object.constData(), version, referrer, acceptTypes, sendFlags, context);
    // The extra connection is forgotten and closed here, because no request will own it. The
    // open's error code is saved around the close so the caller still reads it.
    if (!h) {
        if (extraConnection) {
            const DWORD err = GetLastError();
            {
                QMutexLocker lock(&state().mutex);
                state().connections.remove(key(extraConnection));
            }
            real().internetCloseHandle.load()(extraConnection);
            SetLastError(err);
        }
        return nullptr;
    }
    HookedRequest record;
    record.url = r.url;
    record.headerBlock = headerBlockOf(r.extraHeaders);
    record.extraConnection = extraConnection;
    QMutexLocker lock(&state().mutex);
    // A non-empty body makes the request answered locally: send and read never reach the network.
    // The served counter rises when the request is opened, not when it is read.
    if (!r.body.isEmpty()) {
        record.body = r.body;
        record.serve = true;
        ++state().served;
    }
    // A record is stored even with no rewrite, headers or body, so the close hook always finds the
    // request.
    state().requests.insert(key(h), record);
    return h;
}

BOOL WINAPI hookHttpSendRequestA(HINTERNET request, LPCSTR headers, DWORD headersLength, LPVOID optional,
                                 DWORD optionalLength)
{
    auto realSend = real().httpSendRequest.load();
    QByteArray block;
    QString url;
    bool serve = false;
    {
        QMutexLocker lock(&state().mutex);
        auto it = state().requests.constFind(key(request));
        if (it != state().requests.constEnd()) {
            block = it->headerBlock;
            serve = it->serve;
            url = it->url;
        }
    }
    // A served request reports success without sending anything.
    if (serve) {
        notifyRequestServed(url);
        return TRUE;
    }
    // With nothing to inject, the caller's arguments go through unchanged.
    if (block.isEmpty())
        return realSend(request, headers, headersLength, optional, optionalLength);
    QByteArray merged;
    if (headers)
        merged = headersLength == 0xFFFFFFFFu ? QByteArray(headers) : QByteArray(headers, int(headersLength));
    // This keeps the lines separate, so "A: 1" followed by the block "B: 2\r\n" becomes "A:
    // 1\r\nB: 2\r\n".
    if (!merged.isEmpty() && !merged.endsWith("\r\n"))
        merged += "\r\n";
    merged += block;
    {
        QMutexLocker lock(&state().mutex);
        ++state().headerInjected;
    }
    return realSend(request, merged.constData(), DWORD(merged.size()), optional, optionalLength);
}

BOOL WINAPI hookInternetReadFile(HINTERNET file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead)
{
    {
        QMutexLocker lock(&state().mutex);
        auto it = state().requests.find(key(file));
        if (it != state().requests.end() && it->serve) {
            // Copying continues from the stored offset. For a 10-byte body and reads of 4, the
            // calls return 4, 4, 2 and then 0 with TRUE, which WinINet callers take as the end of
            // data.
            const quint64 left = quint64(qMax(0, it->body.size() - it->offset));
            const DWORD n = DWORD(qMin<quint64>(bytesToRead, left));
            if (n > 0 && buffer)
                std::memcpy(buffer, it->body.constData() + it->offset, n);
            it->offset += int(n);
            if (bytesRead)
                *bytesRead = n;
            return TRUE;
        }
    }
    return real().internetReadFile.load()(file, buffer, bytesToRead, bytesRead);
}

BOOL WINAPI hookInternetCloseHandle(HINTERNET internet)
{
    HINTERNET extra = nullptr;
    {
        QMutexLocker lock(&state().mutex);
        auto it = state().requests.find(key(internet));
        if (it != state().requests.end()) {
            extra = it->extraConnection;
            state().requests.erase(it);
        }
        // The handle is removed from both tables, since the same call closes both connections and
        // requests.
        state().connections.remove(key(internet));
        if (extra)
            state().connections.remove(key(extra));
    }
    // The request is closed before the connection it was opened on.
    const BOOL result = real().internetCloseHandle.load()(internet);
    // The connection opened for a rewrite belongs to this request only.
    if (extra)
        real().internetCloseHandle.load()(extra);
    return result;
}

} // namespace kelm::tarnax
