#pragma once

#include <QString>
#include <QtGlobal>

// Accessibility requests (WM_GETOBJECT) reach the Flash player's MSAA tree, a
// known source of crashes. This probe counts and logs them sparingly and, by
// default, answers the two dangerous kinds itself with 0.
namespace kelm::accprobe {

// True unless KX_ACC_BLOCK is "0"; read once per process.
bool isBlocking();
// Installs the application-wide filter once; a call before the application
// object exists does nothing.
void installGlobalFilter();
// The one-line status printed by "--acc-probe".
QString statusReport();
void logStatus();
// Counts, logs and decides one request; true when it is to be answered with 0.
bool probe(quint64 window, qint32 objectId, const char* tag, bool blocking);

struct Counters
{
    int clientRequests = 0;
    int uiaRootRequests = 0;
    int otherRequests = 0;
    int blockedRequests = 0;
};
Counters counters();

QString objectIdName(qint32 objectId);

} // namespace kelm::accprobe
