#include "platform/win32/win32.h"
#include "platform/win32/win32_internal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <ucontext.h>

// The fault signals as Windows exceptions: each becomes an exception record
// for the dispatch; what nothing resolves goes on to the handler that was
// there before ours. Only the fault signals: the JavaScript engine's own
// signals (thread suspension for its collector) are never touched.

namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr int kSignalCount = 4;
struct sigaction g_previous[kSignalCount];
std::atomic<bool> g_signalsInstalled{false};
std::mutex g_installLock;

int signalIndex(int sig)
{
    for (int i = 0; i < kSignalCount; ++i) {
        if (kFaultSignals[i] == sig)
            return i;
    }
    return -1;
}

void fillRecordFromSignal(int sig, siginfo_t* info, const ucontext_t* uc, EXCEPTION_RECORD* rec, CONTEXT* ctx)
{
    ctx->Rip = DWORD64(uc->uc_mcontext.gregs[REG_RIP]);
    ctx->Rsp = DWORD64(uc->uc_mcontext.gregs[REG_RSP]);
    ctx->Rbp = DWORD64(uc->uc_mcontext.gregs[REG_RBP]);
    rec->ExceptionAddress = reinterpret_cast<PVOID>(ctx->Rip);
    const bool sent = info->si_code <= 0; // kill(), raise(), sigqueue()
    switch (sig) {
    case SIGSEGV:
    case SIGBUS: {
        if (sig == SIGBUS && info->si_code == BUS_ADRALN) {
            rec->ExceptionCode = EXCEPTION_DATATYPE_MISALIGNMENT;
            break;
        }
        rec->ExceptionCode = sig == SIGSEGV ? EXCEPTION_ACCESS_VIOLATION : EXCEPTION_IN_PAGE_ERROR;
        if (sig == SIGSEGV && !sent &&
            kelm::win32::internal::isStackOverflow(reinterpret_cast<uintptr_t>(info->si_addr)))
            rec->ExceptionCode = EXCEPTION_STACK_OVERFLOW;
        // x86 page-fault error code: bit 1 write, bit 4 instruction fetch.
        const greg_t err = uc->uc_mcontext.gregs[REG_ERR];
        ULONG_PTR kind = 0;
        if (!sent && (err & 0x10))
            kind = 8;
        else if (!sent && (err & 0x2))
            kind = 1;
        rec->NumberParameters = 2;
        rec->ExceptionInformation[0] = kind;
        rec->ExceptionInformation[1] = sent ? 0 : reinterpret_cast<ULONG_PTR>(info->si_addr);
        break;
    }
    case SIGILL:
        rec->ExceptionCode = EXCEPTION_ILLEGAL_INSTRUCTION;
        break;
    case SIGFPE:
        switch (info->si_code) {
        case FPE_INTDIV:
            rec->ExceptionCode = EXCEPTION_INT_DIVIDE_BY_ZERO;
            break;
        case FPE_INTOVF:
            rec->ExceptionCode = EXCEPTION_INT_OVERFLOW;
            break;
        case FPE_FLTDIV:
            rec->ExceptionCode = EXCEPTION_FLT_DIVIDE_BY_ZERO;
            break;
        case FPE_FLTOVF:
            rec->ExceptionCode = EXCEPTION_FLT_OVERFLOW;
            break;
        case FPE_FLTUND:
            rec->ExceptionCode = EXCEPTION_FLT_UNDERFLOW;
            break;
        case FPE_FLTRES:
            rec->ExceptionCode = EXCEPTION_FLT_INEXACT_RESULT;
            break;
        default:
            rec->ExceptionCode = EXCEPTION_FLT_INVALID_OPERATION;
            break;
        }
        break;
    }
}

// Nothing of ours resolved the fault: the handler that was there before us
// decides, else the default action ends the process.
void passOn(int sig, siginfo_t* info, void* uctx)
{
    const int i = signalIndex(sig);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    const struct sigaction& prev = g_previous[i];
    const bool isFunction = (prev.sa_flags & SA_SIGINFO)
                                ? prev.sa_sigaction != nullptr
                                : (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN);
    if (isFunction) {
        if (prev.sa_flags & SA_SIGINFO)
            prev.sa_sigaction(sig, info, uctx);
        else
            prev.sa_handler(sig);
        return;
    }
    // Delivered when this handler returns, before the faulting instruction
    // runs again.
    raise(sig);
}

void onFaultSignal(int sig, siginfo_t* info, void* uctx)
{
    kelm::win32::internal::leaveStackWalk();
    const int savedErrno = errno;
    auto* uc = static_cast<ucontext_t*>(uctx);
    EXCEPTION_RECORD rec;
    std::memset(&rec, 0, sizeof rec);
    CONTEXT ctx;
    std::memset(&ctx, 0, sizeof ctx);
    fillRecordFromSignal(sig, info, uc, &rec, &ctx);
    EXCEPTION_POINTERS ep{&rec, &ctx};
    if (kelm::win32::internal::dispatchException(&ep) == EXCEPTION_CONTINUE_EXECUTION)
        uc->uc_mcontext.gregs[REG_RIP] = greg_t(ctx.Rip);
    else
        passOn(sig, info, uctx);
    errno = savedErrno;
}

} // namespace

namespace kelm::win32::internal {

void installFaultSignals()
{
    if (g_signalsInstalled.load())
        return;
    std::lock_guard<std::mutex> lock(g_installLock);
    if (g_signalsInstalled.load())
        return;
    ensureSignalStack();
    for (int i = 0; i < kSignalCount; ++i) {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = onFaultSignal;
        sigemptyset(&sa.sa_mask);
        // SA_NODEFER: a fault inside a handler is delivered (as a nested
        // exception) rather than killing the process on the spot.
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        sigaction(kFaultSignals[i], &sa, &g_previous[i]);
    }
    g_signalsInstalled = true;
}

} // namespace kelm::win32::internal
