#pragma once

#include <QString>

// Process-wide log output. Until the encrypted log file lands, installing keeps
// Qt's own output (standard error) and opens no file.
namespace kelm::logfile {

// Once per process, before any service exists; true when a log file was opened.
bool install(bool cloneWorker);
// Path of the open log file, or empty.
QString currentPath();
// Takes the writer thread out of its slot, asks it to stop and waits at most
// waitMs; a thread that does not end is left running, never deleted.
void stopWriter(int waitMs);
// Closes the log file at a clean exit.
void shutdown();
// Puts back the message handler that was in place before install.
void restoreMessageHandler();

} // namespace kelm::logfile
