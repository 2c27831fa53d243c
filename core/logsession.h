#pragma once

#include <QByteArray>
#include <QString>

// What every log line and log report of one process shares: the session id
// (handed to child processes through KX_LOG_SESSION), the user field, and the
// per-process log cipher whose key is wrapped under the log public key. Any
// thread may call these; none of them logs.
namespace kelm::logsession {

QString sessionId();
// Keeps at most 64 letters, digits, ".", "_" and "-"; an empty result is ignored.
void setSessionId(const QString& id);
QString userId();
QString sanitizeId(const QString& text, int maxLength);

// Builds the cipher once per process; a failure is not retried.
void ensureCipher();
// "#KXLOG1 " + wrapped key + "\n", or empty when the cipher is not ready.
QByteArray headerLine();
// Base64 of the AES-256-CBC encryption of bytes under the log key; empty for
// empty input or when the cipher is not ready or encryption fails.
QByteArray seal(const QByteArray& bytes);
QByteArray wrappedKey();
// From the deployment settings.
QByteArray logPublicKeyPem();

} // namespace kelm::logsession
