#include "platform/win32/win32.h"
#include "platform/win32/win32_internal.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <setjmp.h>
#include <unistd.h>

// Exception dispatch as Windows orders it: the vectored handlers, then the
// faulting thread's innermost structured guard, then the unhandled filter.
// Everything reached from a fault here uses only atomics and thread-local
// state.

namespace {

struct VectoredEntry
{
    PVECTORED_EXCEPTION_HANDLER handler = nullptr;
    std::atomic<VectoredEntry*> next{nullptr};
    std::atomic<bool> live{true};
};

std::mutex g_vectoredLock;
std::atomic<VectoredEntry*> g_vectored{nullptr};
std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_unhandled{nullptr};

// Where the exception dispatch of a thread stands. A fault raised while one is
// dispatched (a handler that faults) is nested: depth 1 and more.
enum Phase { kNoPhase, kVectoredPhase, kFilterPhase };
struct DispatchState
{
    int depth;
    int phase;
};

struct Guard
{
    sigjmp_buf env;
    DWORD code = 0;
    Guard* outer = nullptr;
    DispatchState state{0, kNoPhase}; // where the guard was set up
};

// Static TLS: reading it inside a signal handler never allocates.
__thread Guard* t_guard __attribute__((tls_model("initial-exec"))) = nullptr;
__thread DispatchState t_dispatch __attribute__((tls_model("initial-exec"))) = {0, kNoPhase};

} // namespace

namespace kelm::win32::internal {

// A nested exception skips the vectored handlers (one of them is what failed)
// and goes to a guard set up inside the failing handler, else to the
// unhandled filter, so that the process still ends with its report; unless
// the filter itself failed, which leaves nothing to call.
LONG dispatchException(EXCEPTION_POINTERS* ep)
{
    const DispatchState outer = t_dispatch;
    t_dispatch.depth = outer.depth + 1;
    LONG result = EXCEPTION_CONTINUE_SEARCH;
    if (outer.depth == 0) {
        t_dispatch.phase = kVectoredPhase;
        for (VectoredEntry* e = g_vectored.load(); e; e = e->next.load()) {
            if (e->live.load() && e->handler(ep) == EXCEPTION_CONTINUE_EXECUTION) {
                t_dispatch = outer;
                return EXCEPTION_CONTINUE_EXECUTION;
            }
        }
    }
    if (Guard* g = t_guard; g && g->state.depth == outer.depth) {
        g->code = ep->ExceptionRecord->ExceptionCode;
        t_guard = g->outer;
        t_dispatch = g->state;
        siglongjmp(g->env, 1);
    }
    if (outer.depth == 0 || outer.phase == kVectoredPhase) {
        t_dispatch.phase = kFilterPhase;
        if (LPTOP_LEVEL_EXCEPTION_FILTER filter = g_unhandled.load())
            result = filter(ep) == EXCEPTION_CONTINUE_EXECUTION ? EXCEPTION_CONTINUE_EXECUTION
                                                                : EXCEPTION_CONTINUE_SEARCH;
    }
    t_dispatch = outer;
    return result;
}

} // namespace kelm::win32::internal

PVOID WINAPI AddVectoredExceptionHandler(ULONG first, PVECTORED_EXCEPTION_HANDLER handler)
{
    if (!handler)
        return nullptr;
    kelm::win32::internal::installFaultSignals();
    auto* entry = new VectoredEntry;
    entry->handler = handler;
    std::lock_guard<std::mutex> lock(g_vectoredLock);
    if (first || !g_vectored.load()) {
        entry->next = g_vectored.load();
        g_vectored = entry;
    } else {
        VectoredEntry* last = g_vectored.load();
        while (last->next.load())
            last = last->next.load();
        last->next = entry;
    }
    return entry;
}

ULONG WINAPI RemoveVectoredExceptionHandler(PVOID handle)
{
    std::lock_guard<std::mutex> lock(g_vectoredLock);
    for (VectoredEntry* e = g_vectored.load(); e; e = e->next.load()) {
        if (e == handle && e->live.load()) {
            // Unlinked but never freed: a handler may be walking the list.
            e->live = false;
            return 1;
        }
    }
    return 0;
}

LPTOP_LEVEL_EXCEPTION_FILTER WINAPI SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter)
{
    kelm::win32::internal::installFaultSignals();
    return g_unhandled.exchange(filter);
}

void WINAPI RaiseException(DWORD code, DWORD flags, DWORD count, const ULONG_PTR* arguments)
{
    EXCEPTION_RECORD rec;
    std::memset(&rec, 0, sizeof rec);
    rec.ExceptionCode = code;
    rec.ExceptionFlags = flags & EXCEPTION_NONCONTINUABLE;
    rec.ExceptionAddress = __builtin_return_address(0);
    rec.NumberParameters = count > EXCEPTION_MAXIMUM_PARAMETERS ? EXCEPTION_MAXIMUM_PARAMETERS : count;
    for (DWORD i = 0; arguments && i < rec.NumberParameters; ++i)
        rec.ExceptionInformation[i] = arguments[i];
    CONTEXT ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.Rip = DWORD64(reinterpret_cast<uintptr_t>(rec.ExceptionAddress));
    ctx.Rsp = DWORD64(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
    EXCEPTION_POINTERS ep{&rec, &ctx};
    if (kelm::win32::internal::dispatchException(&ep) == EXCEPTION_CONTINUE_EXECUTION &&
        !(flags & EXCEPTION_NONCONTINUABLE))
        return;
    // Unhandled: the process ends with the code as its exit status, as on
    // Windows (cut to 8 bits here).
    _exit(int(code & 0xFF));
}

namespace kelm::win32 {

bool runGuarded(void (*fn)(void*), void* arg, DWORD* exceptionCode)
{
    internal::installFaultSignals();
    Guard guard;
    guard.outer = t_guard;
    guard.state = t_dispatch;
    if (sigsetjmp(guard.env, 1) == 0) {
        t_guard = &guard;
        fn(arg);
        t_guard = guard.outer;
        return true;
    }
    if (exceptionCode)
        *exceptionCode = guard.code;
    return false;
}

} // namespace kelm::win32

KELM_WIN32_EXPORT("kernel32.dll", AddVectoredExceptionHandler);
KELM_WIN32_EXPORT("kernel32.dll", RemoveVectoredExceptionHandler);
KELM_WIN32_EXPORT("kernel32.dll", SetUnhandledExceptionFilter);
KELM_WIN32_EXPORT("kernel32.dll", RaiseException);
