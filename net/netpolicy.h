#pragma once

class QNetworkAccessManager;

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

} // namespace kelm::netpolicy
