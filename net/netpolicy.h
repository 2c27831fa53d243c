#pragma once

#include <QtGlobal>

class QNetworkAccessManager;
class QNetworkReply;

namespace kelm::netpolicy {

// The process-wide TLS policy (peer verification required), with a report of
// the TLS library and a self-test of its random generator. Installed once at
// start-up before any network object exists.
void installTlsPolicy();

// Pins the manager's network accessibility to Accessible: Qt's bearer
// management can report NotAccessible and would then refuse every request.
// Idempotent; null is ignored.
void forceAccessible(QNetworkAccessManager* manager);

// Logs the first 20 TLS error reports of the process (web-view managers).
// The errors are never ignored: the request still fails.
void attachSslErrorLog(QNetworkAccessManager* manager);

// Drops the manager's cached connections so that the next requests open fresh
// ones. Clearing the cache also ends every request still running on the
// manager, which would then never finish: the clearing waits until none runs.
// Null is ignored.
void dropIdleConnections(QNetworkAccessManager* manager);

// Aborts the reply as soon as its body is known to pass maxBytes: by its
// announced length, or by what has arrived so far (for readers that take the
// body at the end). The reply then carries kTooLargeProperty set to true.
extern const char* const kTooLargeProperty;
void capReplySize(QNetworkReply* reply, qint64 maxBytes);

} // namespace kelm::netpolicy
