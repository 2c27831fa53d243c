/*
 * Declares the WinINet, urlmon and ws2_32 entry points that callers link against, with the handle,
 * port, flag, query-level and error values they pass and compare. Calls follow the WinINet handle
 * chain: InternetOpenA gives a session, InternetConnectA a connection on it, and HttpOpenRequestA
 * a request on that. The request is then sent with HttpSendRequestA and read with HttpQueryInfoA
 * and InternetReadFile. Each handle is ended with InternetCloseHandle. The cookie calls take
 * wide-character URLs and use no handle.
 */
#pragma once

// WinINet, the URL moniker of urlmon and gethostbyname of ws2_32, over an
// in-memory scripted network with a cookie store: no sockets. Tests script
// the answers and read what was sent (kelm::win32test).

#include "platform/win32/win32_com.h"

#include <netdb.h>

// Every handle kind is the same untyped pointer, so the compiler cannot tell a session, a
// connection and a request apart.
typedef LPVOID HINTERNET;
typedef HINTERNET* LPHINTERNET;
typedef WORD INTERNET_PORT;
// The Windows name for the C library's struct hostent from netdb.h, so ws2_32 callers and the C
// library share one layout.
typedef struct hostent HOSTENT;

#define INTERNET_OPEN_TYPE_PRECONFIG 0
#define INTERNET_OPEN_TYPE_DIRECT 1
#define INTERNET_INVALID_PORT_NUMBER 0
#define INTERNET_DEFAULT_HTTP_PORT 80
#define INTERNET_DEFAULT_HTTPS_PORT 443
#define INTERNET_SERVICE_FTP 1
#define INTERNET_SERVICE_HTTP 3
// Request flags are bit masks, combined with | into the flags argument of HttpOpenRequestA.
#define INTERNET_FLAG_RELOAD 0x80000000u
#define INTERNET_FLAG_NO_CACHE_WRITE 0x04000000u
#define INTERNET_FLAG_SECURE 0x00800000u
#define HTTP_QUERY_STATUS_CODE 19
#define HTTP_QUERY_RAW_HEADERS_CRLF 22
// OR-ed into an info level such as HTTP_QUERY_STATUS_CODE so that HttpQueryInfoA writes a DWORD
// instead of text.
#define HTTP_QUERY_FLAG_NUMBER 0x20000000u

#define ERROR_INTERNET_INVALID_URL 12005L
#define ERROR_INTERNET_NAME_NOT_RESOLVED 12007L
#define ERROR_INTERNET_INCORRECT_HANDLE_TYPE 12018L
#define ERROR_INTERNET_CANNOT_CONNECT 12029L
#define ERROR_HTTP_HEADER_NOT_FOUND 12150L
// A Winsock error value, outside the 12000 range of the WinINet errors above.
#define WSAHOST_NOT_FOUND 11001

KELM_WIN32_API HINTERNET WINAPI InternetOpenA(LPCSTR agent, DWORD accessType, LPCSTR proxy,
                                              LPCSTR proxyBypass, DWORD flags);
KELM_WIN32_API HINTERNET WINAPI InternetConnectA(HINTERNET internet, LPCSTR serverName, INTERNET_PORT port,
                                                 LPCSTR userName, LPCSTR password, DWORD service, DWORD flags,
                                                 DWORD_PTR context);
KELM_WIN32_API HINTERNET WINAPI HttpOpenRequestA(HINTERNET connect, LPCSTR verb, LPCSTR objectName,
                                                 LPCSTR version, LPCSTR referrer, LPCSTR* acceptTypes,
                                                 DWORD flags, DWORD_PTR context);
KELM_WIN32_API BOOL WINAPI HttpSendRequestA(HINTERNET request, LPCSTR headers, DWORD headersLength,
                                            LPVOID optional, DWORD optionalLength);
// bufferLength is in/out: the buffer's size going in, and the length written or needed coming
// back.
KELM_WIN32_API BOOL WINAPI HttpQueryInfoA(HINTERNET request, DWORD infoLevel, LPVOID buffer,
                                          LPDWORD bufferLength, LPDWORD index);
KELM_WIN32_API BOOL WINAPI InternetReadFile(HINTERNET file, LPVOID buffer, DWORD bytesToRead,
                                            LPDWORD bytesRead);
KELM_WIN32_API BOOL WINAPI InternetCloseHandle(HINTERNET internet);
KELM_WIN32_API BOOL WINAPI InternetSetCookieW(LPCWSTR url, LPCWSTR cookieName, LPCWSTR cookieData);
// size is in/out, as with HttpQueryInfoA's bufferLength.
KELM_WIN32_API BOOL WINAPI InternetGetCookieW(LPCWSTR url, LPCWSTR cookieName, LPWSTR cookieData,
                                              LPDWORD size);

// ws2_32's gethostbyname is in the module's export table only: on this
// platform the C library owns that name.
