#include "platform/win32/win32.h"
#include "platform/win32/win32_internal.h"

#include <setjmp.h>
#include <unwind.h>

// RtlCaptureStackBackTrace over the unwinder, safe inside an exception
// handler: bound when the library loads, and a fault in the walk ends it.

namespace {

// Set while this thread walks its own stack. Static TLS: read inside a
// signal handler.
__thread sigjmp_buf* t_capture __attribute__((tls_model("initial-exec"))) = nullptr;

struct CaptureState
{
    PVOID* frames;
    DWORD skip;
    DWORD capacity;
    volatile DWORD count;
};

_Unwind_Reason_Code captureFrame(_Unwind_Context* context, void* p)
{
    auto* s = static_cast<CaptureState*>(p);
    const uintptr_t ip = _Unwind_GetIP(context);
    if (!ip || s->count >= s->capacity)
        return _URC_END_OF_STACK;
    if (s->skip > 0)
        --s->skip;
    else
        s->frames[s->count] = reinterpret_cast<PVOID>(ip), s->count = s->count + 1;
    return _URC_NO_REASON;
}

} // namespace

namespace kelm::win32::internal {

void leaveStackWalk()
{
    if (sigjmp_buf* capture = t_capture)
        siglongjmp(*capture, 1);
}

} // namespace kelm::win32::internal

// A frame whose stack pointer is broken (code of another module) ends the
// walk with the frames found before it, as on Windows, instead of faulting.
WORD WINAPI RtlCaptureStackBackTrace(DWORD framesToSkip, DWORD framesToCapture, PVOID* backTrace,
                                     PDWORD backTraceHash)
{
    if (!backTrace)
        return 0;
    // The first frame the walk sees is this function's own.
    CaptureState state{backTrace, framesToSkip + 1, framesToCapture, 0};
    sigjmp_buf env;
    sigjmp_buf* const outer = t_capture;
    if (sigsetjmp(env, 1) == 0) {
        t_capture = &env;
        _Unwind_Backtrace(captureFrame, &state);
    }
    t_capture = outer;
    DWORD hash = 0;
    for (DWORD i = 0; i < state.count; ++i)
        hash += DWORD(reinterpret_cast<uintptr_t>(backTrace[i]));
    if (backTraceHash)
        *backTraceHash = hash;
    return WORD(state.count);
}

namespace {

// Binds the unwinder's entry points before any handler needs them.
struct BacktracePrimer
{
    BacktracePrimer()
    {
        void* frames[4];
        RtlCaptureStackBackTrace(0, 4, frames, nullptr);
    }
} g_backtracePrimer;

} // namespace

KELM_WIN32_EXPORT("kernel32.dll", RtlCaptureStackBackTrace);
