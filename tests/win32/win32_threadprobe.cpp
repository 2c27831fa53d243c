#include "platform/win32/win32.h"

#include <csignal>
#include <cstdio>
#include <pthread.h>

// Prints whether the stand-in says this process's threads get their signal
// stack, and whether a thread started here has one: "1 1" or "0 0".
int main()
{
    bool hasStack = false;
    pthread_t thread;
    pthread_create(
        &thread, nullptr,
        [](void* result) -> void* {
            stack_t current;
            *static_cast<bool*>(result) =
                sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE);
            return nullptr;
        },
        &hasStack);
    pthread_join(thread, nullptr);
    std::printf("%d %d\n", kelm::win32::threadsGetSignalStacks() ? 1 : 0, hasStack ? 1 : 0);
    return 0;
}
