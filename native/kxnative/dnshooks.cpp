#include "native/kxnative/kxnative.h"

// The DNS hook interface is kept for callers; this build installs no hooks.
namespace kelm::kxnative {

int installDnsHooks(int (*)(const char*), int (*)(const char*, unsigned long*))
{
    return 0;
}

void uninstallDnsHooks() {}

void setDnsHookBypassForCurrentThread(int) {}

} // namespace kelm::kxnative
