#include "platform/win32/win32_internal.h"

#include <csignal>
#include <cstring>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

// Windows reports a stack overflow on any thread. A signal handler can only
// run for a thread whose stack is used up on a stack of its own, so every
// thread gets one before it runs any code of its own: the first thread when
// this library loads, every later one as it starts (win32_threads.cpp).

namespace {

constexpr size_t kAltStackSize = 128 * 1024;

// The lowest address of this thread's stack (its guard included), and the
// guard's size; 0 when unknown. Static TLS: read inside a signal handler.
__thread uintptr_t t_stackLow __attribute__((tls_model("initial-exec"))) = 0;
__thread uintptr_t t_stackGuard __attribute__((tls_model("initial-exec"))) = 0;

void noteStackBounds()
{
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return;
    void* low = nullptr;
    size_t size = 0, guard = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0) {
        pthread_attr_getguardsize(&attr, &guard);
        t_stackGuard = guard;
        t_stackLow = reinterpret_cast<uintptr_t>(low);
    }
    pthread_attr_destroy(&attr);
}

} // namespace

namespace kelm::win32::internal {

// With an inaccessible page below it.
void* ensureSignalStack()
{
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
        return nullptr;
    const size_t guard = size_t(sysconf(_SC_PAGESIZE));
    void* mem = mmap(nullptr, kAltStackSize + guard, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED)
        return nullptr;
    mprotect(mem, guard, PROT_NONE);
    stack_t ss;
    ss.ss_sp = static_cast<char*>(mem) + guard;
    ss.ss_size = kAltStackSize;
    ss.ss_flags = 0;
    if (sigaltstack(&ss, nullptr) != 0) {
        munmap(mem, kAltStackSize + guard);
        return nullptr;
    }
    return mem;
}

// A fault just below the thread's stack (within its guard, or a frame's
// length past it) is the stack overflowing.
bool isStackOverflow(uintptr_t address)
{
    constexpr uintptr_t kReach = 64 * 1024;
    return t_stackLow && address < t_stackLow + t_stackGuard && address + kReach >= t_stackLow;
}

void* prepareThreadForFaults()
{
    void* mapping = ensureSignalStack();
    noteStackBounds();
    return mapping;
}

void releaseThreadSignalStack(void* mapping)
{
    if (!mapping)
        return;
    stack_t off;
    std::memset(&off, 0, sizeof off);
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(mapping, kAltStackSize + size_t(sysconf(_SC_PAGESIZE)));
}

} // namespace kelm::win32::internal
