/*
 * Emulates kernel32 and dbghelp entry points on Linux: exception dispatch built on fault signals,
 * virtual memory calls answered from /proc/self/maps and mmap, file handles that carry a file
 * descriptor, stack capture through the unwinder, a small minidump writer with test hooks, and
 * memory figures read from /proc. A fault reaches onFaultSignal on the thread's alternate stack
 * and is turned into an EXCEPTION_RECORD by fillRecordFromSignal. dispatchException then offers it
 * to the vectored handlers, then to the innermost runGuarded guard, then to the unhandled filter,
 * and passOn takes what none of them resolved. The signal handlers are installed once, by the
 * first registration or guard; g_registryLock serializes that installation, the vectored list and
 * the image slots. A fault is reported as a stack overflow only on a thread that ran
 * prepareThreadForFaults, whose mapping goes back to releaseThreadSignalStack when the thread
 * ends.
 */
#include "platform/win32/win32.h"
#include "platform/win32/win32_internal.h"
#include "platform/win32/win32_testing.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

// Everything reached from a signal handler here uses only fixed buffers,
// atomics and async-signal-safe system calls.

namespace {

// ---------------------------------------------------------------- dispatch

struct VectoredEntry
{
    // Called by dispatchException in list order; nothing clears it after registration.
    PVECTORED_EXCEPTION_HANDLER handler = nullptr;
    // Atomic so that a signal handler can walk the list while a registration under g_registryLock
    // appends to it. Entries are only ever added, so a pointer read once stays valid.
    std::atomic<VectoredEntry*> next{nullptr};
    // Cleared by RemoveVectoredExceptionHandler. Dispatch skips a dead entry but still follows its
    // next pointer.
    std::atomic<bool> live{true};
};

// Serializes every writer of the vectored list, the one-time signal installation and the image
// slots. Nothing on the fault path takes it.
std::mutex g_registryLock;
// Head of the vectored list. A registration with first set, or into an empty list, becomes the new
// head.
std::atomic<VectoredEntry*> g_vectored{nullptr};
// Swapped atomically by SetUnhandledExceptionFilter. While it is null, an exception that no
// handler or guard took ends dispatch with EXCEPTION_CONTINUE_SEARCH.
std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_unhandled{nullptr};

// Where the exception dispatch of a thread stands. A fault raised while one is
// dispatched (a handler that faults) is nested: depth 1 and more.
enum Phase { kNoPhase, kVectoredPhase, kFilterPhase };
// Saved on entry to dispatchException and put back on every way out, including the jump to a
// guard, so depth always returns to its value before the fault.
struct DispatchState
{
    // 0 outside any dispatch; each call of dispatchException on the thread adds one for its
    // duration.
    int depth;
    // The step the outer dispatch was in when a nested fault came. kVectoredPhase still lets the
    // nested fault reach the filter; kFilterPhase does not.
    int phase;
};

// Lives in the frame of runGuarded. Guards chain through outer, and t_guard holds the innermost
// one.
struct Guard
{
    // Filled by sigsetjmp with the signal mask saved, so the jump out of a signal handler also
    // restores the mask the guarded code ran with.
    sigjmp_buf env;
    DWORD code = 0;
    // The guard that was innermost when this one was set up; it becomes t_guard again when this
    // one returns or is taken.
    Guard* outer = nullptr;
    // A guard takes only faults raised at its own depth. A guard set up outside dispatch (depth 0)
    // takes a top-level fault once no vectored handler continued it. A guard set up inside a
    // vectored handler (depth 1) takes only a fault nested in that handler.
    DispatchState state{0, kNoPhase}; // where the guard was set up
};

// Static TLS: reading it inside a signal handler never allocates.
__thread Guard* t_guard __attribute__((tls_model("initial-exec"))) = nullptr;
// The dispatch state of this thread, read and written only by that thread.
__thread DispatchState t_dispatch __attribute__((tls_model("initial-exec"))) = {0, kNoPhase};
// Set while this thread walks its own stack: a fault in the walk ends it.
__thread sigjmp_buf* t_capture __attribute__((tls_model("initial-exec"))) = nullptr;
// The lowest address of this thread's stack (its guard included), and the
// guard's size; 0 when unknown.
__thread uintptr_t t_stackLow __attribute__((tls_model("initial-exec"))) = 0;
// Guard size of the thread stack. It is 0 both when the stack has no guard and when
// noteStackBounds found nothing.
__thread uintptr_t t_stackGuard __attribute__((tls_model("initial-exec"))) = 0;

// Only the fault signals: the JavaScript engine's own signals (thread
// suspension for its collector) are never touched.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
// Must equal the length of kFaultSignals; g_previous uses the same positions.
constexpr int kSignalCount = 4;
// The dispositions that were in place before installSignalHandlers, kept so that passOn can hand
// them the faults nothing here resolved.
struct sigaction g_previous[kSignalCount];
// Read before and again after taking the lock, so installation runs once even when two threads
// race. It is set only after all four signals are in place.
std::atomic<bool> g_signalsInstalled{false};
// Size of each thread's signal stack, not counting the inaccessible page mapped below it.
constexpr size_t kAltStackSize = 128 * 1024;

// Position of sig in kFaultSignals, or -1. For the signals installed here it is 0 to 3.
int signalIndex(int sig)
{
    for (int i = 0; i < kSignalCount; ++i) {
        if (kFaultSignals[i] == sig)
            return i;
    }
    return -1;
}

// A nested exception skips the vectored handlers (one of them is what failed)
// and goes to a guard set up inside the failing handler, else to the
// unhandled filter, so that the process still ends with its report; unless
// the filter itself failed, which leaves nothing to call.
LONG dispatchException(EXCEPTION_POINTERS* ep)
{
    // The state on entry. It is restored on return, or replaced by the guard's own state before
    // the jump.
    const DispatchState outer = t_dispatch;
    t_dispatch.depth = outer.depth + 1;
    LONG result = EXCEPTION_CONTINUE_SEARCH;
    // Only a top-level exception reaches the vectored handlers.
    if (outer.depth == 0) {
        t_dispatch.phase = kVectoredPhase;
        // Walks the list without the lock. An entry that is appended while the walk runs is either
        // seen or missed, and never half-linked.
        for (VectoredEntry* e = g_vectored.load(); e; e = e->next.load()) {
            // The first handler that returns EXCEPTION_CONTINUE_EXECUTION ends dispatch; any other
            // value keeps the search going.
            if (e->live.load() && e->handler(ep) == EXCEPTION_CONTINUE_EXECUTION) {
                t_dispatch = outer;
                return EXCEPTION_CONTINUE_EXECUTION;
            }
        }
    }
    // Only the innermost guard is checked. A guard set up at another depth is left for the
    // dispatch at its own depth.
    if (Guard* g = t_guard; g && g->state.depth == outer.depth) {
        g->code = ep->ExceptionRecord->ExceptionCode;
        t_guard = g->outer;
        t_dispatch = g->state;
        // Lands in runGuarded's sigsetjmp and leaves the signal handler frames behind. That is why
        // t_guard and t_dispatch are set just before it: the restore at the end of this function
        // never runs on this path.
        siglongjmp(g->env, 1);
    }
    // Example: a vectored handler faults with no guard of its own, so outer is {1,
    // kVectoredPhase}. The vectored handlers are skipped, no guard matches depth 1, and the filter
    // still runs. A fault inside the filter, with outer {1, kFilterPhase}, reaches neither.
    if (outer.depth == 0 || outer.phase == kVectoredPhase) {
        t_dispatch.phase = kFilterPhase;
        // Any filter result other than EXCEPTION_CONTINUE_EXECUTION, EXCEPTION_EXECUTE_HANDLER
        // included, becomes EXCEPTION_CONTINUE_SEARCH.
        if (LPTOP_LEVEL_EXCEPTION_FILTER filter = g_unhandled.load())
            result = filter(ep) == EXCEPTION_CONTINUE_EXECUTION ? EXCEPTION_CONTINUE_EXECUTION
                                                                : EXCEPTION_CONTINUE_SEARCH;
    }
    t_dispatch = outer;
    return result;
}

// A fault just below the thread's stack (within its guard, or a frame's
// length past it) is the stack overflowing.
bool isStackOverflow(uintptr_t address)
{
    // The reach allows for one frame jumping over the guard. Example: t_stackLow 0x7f0000000000
    // and guard 0x1000 match addresses from 0x7effffff0000 up to 0x7f0000000fff.
    constexpr uintptr_t kReach = 64 * 1024;
    // With t_stackLow still 0, because noteStackBounds never ran or failed, no address counts as
    // an overflow.
    return t_stackLow && address < t_stackLow + t_stackGuard && address + kReach >= t_stackLow;
}

void fillRecordFromSignal(int sig, siginfo_t* info, const ucontext_t* uc, EXCEPTION_RECORD* rec, CONTEXT* ctx)
{
    // Only the instruction, stack and frame pointers are copied; the other CONTEXT fields keep the
    // zeroes the caller wrote.
    ctx->Rip = DWORD64(uc->uc_mcontext.gregs[REG_RIP]);
    ctx->Rsp = DWORD64(uc->uc_mcontext.gregs[REG_RSP]);
    ctx->Rbp = DWORD64(uc->uc_mcontext.gregs[REG_RBP]);
    rec->ExceptionAddress = reinterpret_cast<PVOID>(ctx->Rip);
    // A signal sent by a process carries neither a fault address nor a page-fault error code worth
    // reading.
    const bool sent = info->si_code <= 0; // kill(), raise(), sigqueue()
    switch (sig) {
    case SIGSEGV:
    case SIGBUS: {
        // An alignment bus error is reported as misalignment, with no parameters.
        if (sig == SIGBUS && info->si_code == BUS_ADRALN) {
            rec->ExceptionCode = EXCEPTION_DATATYPE_MISALIGNMENT;
            break;
        }
        // Any other SIGBUS becomes an in-page error; from here on it carries the same two
        // parameters as an access violation.
        rec->ExceptionCode = sig == SIGSEGV ? EXCEPTION_ACCESS_VIOLATION : EXCEPTION_IN_PAGE_ERROR;
        // Only a real fault can be an overflow, because a sent signal's si_addr is not a fault
        // address.
        if (sig == SIGSEGV && !sent && isStackOverflow(reinterpret_cast<uintptr_t>(info->si_addr)))
            rec->ExceptionCode = EXCEPTION_STACK_OVERFLOW;
        // x86 page-fault error code: bit 1 write, bit 4 instruction fetch.
        const greg_t err = uc->uc_mcontext.gregs[REG_ERR];
        // The first parameter of an access violation: 0 read, 1 write, 8 execute. The fetch bit is
        // tested first, so err 0x14 gives 8, and err 0x6 gives 1.
        ULONG_PTR kind = 0;
        if (!sent && (err & 0x10))
            kind = 8;
        else if (!sent && (err & 0x2))
            kind = 1;
        // Parameter 1 is the faulting address, or 0 for a sent signal.
        rec->NumberParameters = 2;
        rec->ExceptionInformation[0] = kind;
        rec->ExceptionInformation[1] = sent ? 0 : reinterpret_cast<ULONG_PTR>(info->si_addr);
        break;
    }
    // An illegal instruction carries no parameters.
    case SIGILL:
        rec->ExceptionCode = EXCEPTION_ILLEGAL_INSTRUCTION;
        break;
    case SIGFPE:
        // Chosen by si_code. A sent SIGFPE has a code of zero or below, matches no case and lands
        // in the default.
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
        // Also covers FPE_FLTINV, FPE_FLTSUB and any code not listed.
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
    // The previous disposition stored for this signal.
    const int i = signalIndex(sig);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    // Resetting to the default first means that a second delivery of this signal, from raise below
    // or from the instruction faulting again, ends the process instead of coming back here. This
    // handler stays removed for the rest of the process, and g_signalsInstalled keeps
    // installSignalHandlers from putting it back.
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    const struct sigaction& prev = g_previous[i];
    // A recorded function counts only when it is a real handler. A previous SIG_IGN falls through
    // to raise, which acts on the default now in place.
    const bool isFunction = (prev.sa_flags & SA_SIGINFO)
                                ? prev.sa_sigaction != nullptr
                                : (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN);
    if (isFunction) {
        // Called directly on the current stack with the original info and context; the previous
        // mask and flags are not applied.
        if (prev.sa_flags & SA_SIGINFO)
            prev.sa_sigaction(sig, info, uctx);
        else
            prev.sa_handler(sig);
        // When control returns from the signal, the faulting instruction runs again under the
        // default action. That ends the process unless the previous handler removed the cause.
        return;
    }
    // Delivered when this handler returns, before the faulting instruction
    // runs again.
    raise(sig);
}

void onFaultSignal(int sig, siginfo_t* info, void* uctx)
{
    // A fault during a stack walk jumps straight back into RtlCaptureStackBackTrace, so no
    // exception is dispatched and no state is touched.
    if (sigjmp_buf* capture = t_capture)
        siglongjmp(*capture, 1);
    // The handlers and passOn make system calls, which may overwrite the errno of the interrupted
    // code.
    const int savedErrno = errno;
    auto* uc = static_cast<ucontext_t*>(uctx);
    EXCEPTION_RECORD rec;
    std::memset(&rec, 0, sizeof rec);
    CONTEXT ctx;
    std::memset(&ctx, 0, sizeof ctx);
    fillRecordFromSignal(sig, info, uc, &rec, &ctx);
    EXCEPTION_POINTERS ep{&rec, &ctx};
    // Only the instruction pointer is copied back from the context, so a handler can resume
    // elsewhere; any other register change it made is dropped.
    if (dispatchException(&ep) == EXCEPTION_CONTINUE_EXECUTION)
        uc->uc_mcontext.gregs[REG_RIP] = greg_t(ctx.Rip);
    else
        passOn(sig, info, uctx);
    errno = savedErrno;
}

// ------------------------------------------------------------ thread stacks

// Windows reports a stack overflow on any thread. A signal handler can only
// run for a thread whose stack is used up on a stack of its own, so every
// thread gets one before it runs any code of its own: the first thread when
// this library loads, every later one as it starts (win32_threads.cpp).

// The alternate stack of the calling thread, with an inaccessible page below
// it; its mapping, or null when it already had one or none could be made.
void* ensureAltStack()
{
    stack_t current;
    // An existing alternate stack is left alone. Returning null then keeps the caller from ever
    // unmapping a stack it did not map.
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
        return nullptr;
    const size_t guard = size_t(sysconf(_SC_PAGESIZE));
    void* mem = mmap(nullptr, kAltStackSize + guard, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED)
        return nullptr;
    // The lowest page becomes inaccessible, so running off the end of the signal stack faults
    // instead of writing into whatever memory lies below it.
    mprotect(mem, guard, PROT_NONE);
    stack_t ss;
    // The usable stack starts above the guard page.
    ss.ss_sp = static_cast<char*>(mem) + guard;
    ss.ss_size = kAltStackSize;
    ss.ss_flags = 0;
    // On failure the whole mapping, guard page included, is released.
    if (sigaltstack(&ss, nullptr) != 0) {
        munmap(mem, kAltStackSize + guard);
        return nullptr;
    }
    // The start of the mapping, guard page included; releaseThreadSignalStack unmaps the same
    // length from it.
    return mem;
}

void noteStackBounds()
{
    // Bounds of the calling thread. If any query fails, t_stackLow stays 0 and no fault is
    // reported as an overflow.
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return;
    void* low = nullptr;
    size_t size = 0, guard = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0) {
        // If this call fails, guard stays 0 and only addresses within kReach below t_stackLow
        // match.
        pthread_attr_getguardsize(&attr, &guard);
        t_stackGuard = guard;
        t_stackLow = reinterpret_cast<uintptr_t>(low);
    }
    pthread_attr_destroy(&attr);
}

void installSignalHandlers()
{
    if (g_signalsInstalled.load())
        return;
    std::lock_guard<std::mutex> lock(g_registryLock);
    if (g_signalsInstalled.load())
        return;
    // Gives an alternate stack to the installing thread only; other threads get one through
    // prepareThreadForFaults.
    ensureAltStack();
    for (int i = 0; i < kSignalCount; ++i) {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = onFaultSignal;
        sigemptyset(&sa.sa_mask);
        // SA_NODEFER: a fault inside a handler is delivered (as a nested
        // exception) rather than killing the process on the spot.
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        // The old disposition is stored at the index that signalIndex returns for this signal.
        sigaction(kFaultSignals[i], &sa, &g_previous[i]);
    }
    // Set after all four handlers are in place, so a thread that sees it true never installs
    // again.
    g_signalsInstalled = true;
}

// ---------------------------------------------------------------- memory

// Images mapped by the module loader: anonymous memory that is an image.
constexpr int kImageSlots = 256;
// A base of 0 marks a free slot. A free slot's end may hold a stale value, which inImage ignores.
std::atomic<uintptr_t> g_imageBase[kImageSlots];
std::atomic<uintptr_t> g_imageEnd[kImageSlots];

// Scans all 256 slots with relaxed loads and no lock, so a reader never waits for a writer.
bool inImage(uintptr_t address)
{
    for (int i = 0; i < kImageSlots; ++i) {
        const uintptr_t base = g_imageBase[i].load(std::memory_order_relaxed);
        if (base && address >= base && address < g_imageEnd[i].load(std::memory_order_relaxed))
            return true;
    }
    return false;
}

// Upper bound of the user address space used here. Queries at or above it fail, a gap after the
// last mapping runs up to it, and GlobalMemoryStatusEx reports it as total virtual memory.
constexpr uintptr_t kUserSpaceEnd = 0x7ffffffff000ULL;

// Read once when the library loads: a function-local static would take a
// lock the first time a handler asked.
const uintptr_t g_pageSize = uintptr_t(sysconf(_SC_PAGESIZE));

// The masks below assume a power of two. With 4096, ~(4096 - 1) clears the low 12 bits, so 0x12345
// rounds down to 0x12000.
uintptr_t pageSize()
{
    return g_pageSize;
}

// One parsed line of /proc/self/maps; end is exclusive.
struct MapLine
{
    uintptr_t start = 0;
    uintptr_t end = 0;
    // Read, write, execute, and 'p' (private) or 's' (shared), followed by a NUL.
    char perms[5] = {};
    bool hasPath = false;
    bool pseudo = false; // [heap], [stack], [vdso] ...
    // Also set for [vvar].
    bool vdso = false;
};

// Accepts lowercase digits only and leaves p on the first other character. Example: "7f3a-..."
// returns 0x7f3a with p on '-'. No digits gives 0.
uintptr_t parseHex(const char*& p, const char* end)
{
    uintptr_t v = 0;
    for (; p < end; ++p) {
        const char c = *p;
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            break;
        v = (v << 4) | uintptr_t(d);
    }
    return v;
}

// Example: "7f00-7f10 r-xp 00000000 08:01 1234 /lib/x.so" gives start 0x7f00, end 0x7f10, perms
// "r-xp" and a path.
bool parseMapLine(const char* line, const char* end, MapLine* out)
{
    const char* p = line;
    out->start = parseHex(p, end);
    if (p >= end || *p != '-')
        return false;
    ++p;
    out->end = parseHex(p, end);
    if (p >= end || *p != ' ')
        return false;
    ++p;
    // A short line pads the perms with '-'.
    for (int i = 0; i < 4; ++i)
        out->perms[i] = p < end ? *p++ : '-';
    // offset, device, inode, then the path after blanks
    int fields = 0;
    // Skips offset, device and inode; on the fourth pass only the blanks are skipped, which leaves
    // p at the path.
    while (p < end && fields < 4) {
        while (p < end && *p == ' ')
            ++p;
        if (fields == 3)
            break;
        while (p < end && *p != ' ')
            ++p;
        ++fields;
    }
    while (p < end && *p == ' ')
        ++p;
    // A mapping without a path (anonymous memory) ends after its inode.
    out->hasPath = p < end;
    out->pseudo = out->hasPath && *p == '[';
    out->vdso = out->pseudo && (end - p >= 6) &&
                (std::memcmp(p, "[vdso]", 6) == 0 || std::memcmp(p, "[vvar]", 6) == 0);
    return true;
}

DWORD protectFromPerms(const char* perms)
{
    // Example: "r-xp" gives PAGE_EXECUTE_READ. Write without read, as in "-w-p", still gives
    // PAGE_READWRITE, since Windows has no write-only protection.
    const bool r = perms[0] == 'r', w = perms[1] == 'w', x = perms[2] == 'x';
    if (x)
        return w ? PAGE_EXECUTE_READWRITE : (r ? PAGE_EXECUTE_READ : PAGE_EXECUTE);
    if (w)
        return PAGE_READWRITE;
    return r ? PAGE_READONLY : PAGE_NOACCESS;
}

// The region runs from at to the end of this one line; neighbouring lines with the same
// permissions are not merged. Example: at 0x7f05000 inside 0x7f00000-0x7f10000 gives a RegionSize
// of 0xB000.
void describeMapped(uintptr_t at, const MapLine& m, MEMORY_BASIC_INFORMATION* info)
{
    info->BaseAddress = reinterpret_cast<PVOID>(at);
    info->AllocationBase = reinterpret_cast<PVOID>(m.start);
    info->RegionSize = m.end - at;
    const bool none = m.perms[0] != 'r' && m.perms[1] != 'w' && m.perms[2] != 'x';
    // Inaccessible pages are address space held back, as a reservation is.
    info->State = none ? MEM_RESERVE : MEM_COMMIT;
    // A reserved region has no protection value, as on Windows.
    info->Protect = none ? 0 : protectFromPerms(m.perms);
    info->AllocationProtect = info->Protect ? info->Protect : PAGE_NOACCESS;
    // An image is a range the loader registered, the vdso or vvar page, or a private file mapping;
    // a shared file mapping is MEM_MAPPED; anonymous and bracketed regions are private.
    if (inImage(at) || m.vdso || (m.hasPath && !m.pseudo && m.perms[3] == 'p'))
        info->Type = MEM_IMAGE;
    else if (m.hasPath && !m.pseudo)
        info->Type = MEM_MAPPED;
    else
        info->Type = MEM_PRIVATE;
}

// The gap from at up to next, which is the start of the following mapping or kUserSpaceEnd.
void describeFree(uintptr_t at, uintptr_t next, MEMORY_BASIC_INFORMATION* info)
{
    info->BaseAddress = reinterpret_cast<PVOID>(at);
    info->AllocationBase = nullptr;
    info->AllocationProtect = 0;
    info->RegionSize = next - at;
    info->State = MEM_FREE;
    info->Protect = PAGE_NOACCESS;
    info->Type = 0;
}

// Allocations of VirtualAlloc, for MEM_RELEASE with size 0.
constexpr int kAllocSlots = 256;
// One live VirtualAlloc mapping; a null base marks a free slot. With all 256 slots in use,
// VirtualAlloc fails.
struct Allocation
{
    void* base = nullptr;
    size_t size = 0;
};
Allocation g_allocations[kAllocSlots];
std::mutex g_allocLock;

// ---------------------------------------------------------------- files

constexpr uintptr_t kFileHandleBase = 0xF11E0000u;
// A descriptor at or above this cannot be turned into a handle; CreateFileW closes it and fails.
constexpr int kMaxFd = 1 << 20;

// Example: fd 3 gives kFileHandleBase + 12. Handles are spaced by 4, so their two low bits are
// always clear.
HANDLE fileHandle(int fd)
{
    return reinterpret_cast<HANDLE>(kFileHandleBase + uintptr_t(fd) * 4);
}

// Null, INVALID_HANDLE_VALUE, values outside the range and values not on a multiple of 4 all give
// -1.
int fdOf(HANDLE h)
{
    const uintptr_t v = reinterpret_cast<uintptr_t>(h);
    if (v < kFileHandleBase || v >= kFileHandleBase + uintptr_t(kMaxFd) * 4 || (v - kFileHandleBase) % 4)
        return -1;
    return int((v - kFileHandleBase) / 4);
}

// UTF-8 of a wide path, on the caller's stack; false when it does not fit.
bool pathToUtf8(LPCWSTR path, char* out, size_t cap)
{
    // Each 16-bit unit is encoded from its own value. Example: U+00E9 becomes the two bytes 0xC3
    // 0xA9.
    size_t n = 0;
    for (; *path; ++path) {
        const uint32_t c = uint32_t(*path);
        char buf[4];
        size_t len;
        if (c < 0x80) {
            buf[0] = char(c);
            len = 1;
        } else if (c < 0x800) {
            buf[0] = char(0xC0 | (c >> 6));
            buf[1] = char(0x80 | (c & 0x3F));
            len = 2;
        } else if (c < 0x10000) {
            buf[0] = char(0xE0 | (c >> 12));
            buf[1] = char(0x80 | ((c >> 6) & 0x3F));
            buf[2] = char(0x80 | (c & 0x3F));
            len = 3;
        } else {
            buf[0] = char(0xF0 | (c >> 18));
            buf[1] = char(0x80 | ((c >> 12) & 0x3F));
            buf[2] = char(0x80 | ((c >> 6) & 0x3F));
            buf[3] = char(0x80 | (c & 0x3F));
            len = 4;
        }
        // Using >= keeps one byte for the terminator: with cap 4096, at most 4095 bytes of path
        // fit.
        if (n + len >= cap)
            return false;
        std::memcpy(out + n, buf, len);
        n += len;
    }
    out[n] = '\0';
    return true;
}

// Any errno not listed becomes ERROR_WRITE_FAULT, the EMFILE from CreateFileW included.
DWORD errorFromErrno(int e)
{
    switch (e) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case EACCES:
    case EPERM:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case ENOSPC:
        return ERROR_DISK_FULL;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    default:
        return ERROR_WRITE_FAULT;
    }
}

// Retries after EINTR and after short writes. A write that returns 0 counts as a failure, and
// errno is left for the caller to translate.
bool writeAll(int fd, const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

// ---------------------------------------------------------------- minidumps

std::atomic<int> g_dumpFailures{0};
// At most this many per-call sizes are kept; any further values are dropped by setMiniDumpSizes.
constexpr int kSizeSlots = 16;
std::atomic<uint64_t> g_dumpSizes[kSizeSlots];
std::atomic<int> g_dumpSizeCount{0};
// Calls of MiniDumpWriteDump since the last setMiniDumpSizes; the value selects the padding size
// for each call.
std::atomic<int> g_dumpCalls{0};

// memcpy stores in host order with no alignment requirement; x86-64 is little-endian, as the dump
// format expects.
void putU32(unsigned char* p, uint32_t v)
{
    std::memcpy(p, &v, 4);
}
void putU64(unsigned char* p, uint64_t v)
{
    std::memcpy(p, &v, 8);
}

// Binds the unwinder's entry points before any handler needs them.
struct BacktracePrimer
{
    // Constructed while the library loads, so the first walk runs outside any signal handler.
    BacktracePrimer()
    {
        void* frames[4];
        RtlCaptureStackBackTrace(0, 4, frames, nullptr);
    }
} g_backtracePrimer;

} // namespace

// ------------------------------------------------------------------ exports

PVOID WINAPI AddVectoredExceptionHandler(ULONG first, PVECTORED_EXCEPTION_HANDLER handler)
{
    // A null handler registers nothing and installs no signals.
    if (!handler)
        return nullptr;
    // Installed before the entry is visible, so a registered handler is always reachable from a
    // fault.
    installSignalHandlers();
    // Never freed, not even after removal, because a walker may still hold a pointer to it.
    auto* entry = new VectoredEntry;
    entry->handler = handler;
    std::lock_guard<std::mutex> lock(g_registryLock);
    // Dispatch walks from the head, so a handler added with first set runs before all earlier
    // ones; otherwise it goes to the tail.
    if (first || !g_vectored.load()) {
        // next is set before the head is published, so a walker that sees the new head also sees
        // its link.
        entry->next = g_vectored.load();
        g_vectored = entry;
    } else {
        VectoredEntry* last = g_vectored.load();
        while (last->next.load())
            last = last->next.load();
        last->next = entry;
    }
    // The entry itself is the handle RemoveVectoredExceptionHandler looks for.
    return entry;
}

// Only a live entry matches, so removing the same handle twice returns 0 the second time.
ULONG WINAPI RemoveVectoredExceptionHandler(PVOID handle)
{
    std::lock_guard<std::mutex> lock(g_registryLock);
    for (VectoredEntry* e = g_vectored.load(); e; e = e->next.load()) {
        if (e == handle && e->live.load()) {
            // Unlinked but never freed: a handler may be walking the list.
            e->live = false;
            return 1;
        }
    }
    return 0;
}

// Returns the previous filter, or null when none was set.
LPTOP_LEVEL_EXCEPTION_FILTER WINAPI SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter)
{
    installSignalHandlers();
    return g_unhandled.exchange(filter);
}

void WINAPI RaiseException(DWORD code, DWORD flags, DWORD count, const ULONG_PTR* arguments)
{
    EXCEPTION_RECORD rec;
    std::memset(&rec, 0, sizeof rec);
    rec.ExceptionCode = code;
    // Of the caller's flags, only EXCEPTION_NONCONTINUABLE is kept.
    rec.ExceptionFlags = flags & EXCEPTION_NONCONTINUABLE;
    // The caller's return address, the instruction after its call to this function.
    rec.ExceptionAddress = __builtin_return_address(0);
    // Example: a count of 20 is clamped to EXCEPTION_MAXIMUM_PARAMETERS. With null arguments, the
    // parameters stay zero while NumberParameters keeps the count.
    rec.NumberParameters = count > EXCEPTION_MAXIMUM_PARAMETERS ? EXCEPTION_MAXIMUM_PARAMETERS : count;
    for (DWORD i = 0; arguments && i < rec.NumberParameters; ++i)
        rec.ExceptionInformation[i] = arguments[i];
    CONTEXT ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.Rip = DWORD64(reinterpret_cast<uintptr_t>(rec.ExceptionAddress));
    // The stack pointer recorded is this function's frame address.
    ctx.Rsp = DWORD64(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
    EXCEPTION_POINTERS ep{&rec, &ctx};
    // Returns only when the exception was continued and is continuable. A taken guard never comes
    // back here, because it jumps straight to its runGuarded.
    if (dispatchException(&ep) == EXCEPTION_CONTINUE_EXECUTION && !(flags & EXCEPTION_NONCONTINUABLE))
        return;
    // Unhandled: the process ends with the code as its exit status, as on
    // Windows (cut to 8 bits here).
    _exit(int(code & 0xFF));
}

namespace kelm::win32 {

// Only the low byte counts, so modifier bits above it are ignored. Copy-on-write maps to plain
// read-write, since a private mapping already copies on write. Any other value gives -1.
int posixProtection(DWORD pageProtect)
{
    switch (pageProtect & 0xFF) {
    case PAGE_NOACCESS:
        return PROT_NONE;
    case PAGE_READONLY:
        return PROT_READ;
    case PAGE_READWRITE:
    case PAGE_WRITECOPY:
        return PROT_READ | PROT_WRITE;
    case PAGE_EXECUTE:
        return PROT_EXEC;
    case PAGE_EXECUTE_READ:
        return PROT_READ | PROT_EXEC;
    case PAGE_EXECUTE_READWRITE:
    case PAGE_EXECUTE_WRITECOPY:
        return PROT_READ | PROT_WRITE | PROT_EXEC;
    default:
        return -1;
    }
}

bool runGuarded(void (*fn)(void*), void* arg, DWORD* exceptionCode)
{
    installSignalHandlers();
    Guard guard;
    // Chains onto the current guard, so nested runGuarded calls unwind innermost first.
    guard.outer = t_guard;
    // The dispatch state at setup decides which faults this guard takes, and is restored when it
    // is taken.
    guard.state = t_dispatch;
    // Returns 0 on setup and nonzero after dispatchException jumps here; by then that jump has
    // already restored t_guard and t_dispatch.
    if (sigsetjmp(guard.env, 1) == 0) {
        t_guard = &guard;
        fn(arg);
        // On a normal return the outer guard is put back here.
        t_guard = guard.outer;
        return true;
    }
    // exceptionCode may be null when the caller wants only the result.
    if (exceptionCode)
        *exceptionCode = guard.code;
    return false;
}

namespace internal {

// Returns the mapping to hand to releaseThreadSignalStack when the thread ends, or null when the
// thread already had an alternate stack.
void* prepareThreadForFaults()
{
    void* mapping = ensureAltStack();
    noteStackBounds();
    return mapping;
}

// Acts on the calling thread's alternate stack, so it must run on the thread that prepared it. It
// disables the stack before unmapping the same length that ensureAltStack mapped.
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

} // namespace internal

// Registering takes the first free slot; unregistering clears the slot whose base matches. A 257th
// live image is not recorded.
void noteImageRange(const void* base, SIZE_T size, bool mapped)
{
    const uintptr_t b = reinterpret_cast<uintptr_t>(base);
    std::lock_guard<std::mutex> lock(g_registryLock);
    for (int i = 0; i < kImageSlots; ++i) {
        if (mapped && g_imageBase[i].load() == 0) {
            // end is stored before base, which is what marks the slot as in use.
            g_imageEnd[i] = b + size;
            g_imageBase[i] = b;
            return;
        }
        if (!mapped && g_imageBase[i].load() == b) {
            g_imageBase[i] = 0;
            return;
        }
    }
}

} // namespace kelm::win32

SIZE_T WINAPI VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION info, SIZE_T length)
{
    if (!info || length < sizeof(MEMORY_BASIC_INFORMATION)) {
        // A null info or a short buffer fails before /proc is read.
        SetLastError(24); // ERROR_BAD_LENGTH
        return 0;
    }
    // Rounded down to its page: with 4096-byte pages, 0x7f0012345 becomes 0x7f0012000.
    const uintptr_t at = reinterpret_cast<uintptr_t>(address) & ~(pageSize() - 1);
    if (at >= kUserSpaceEnd) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::memset(info, 0, sizeof *info);
    // The maps file is read again on every call, so the answer reflects the current mappings.
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    char buf[8192];
    size_t have = 0;
    bool done = false;
    bool found = false;
    // Reads in chunks and parses each complete line. An unfinished line is moved to the front of
    // the buffer and completed by the next read.
    while (!done && !found) {
        const ssize_t n = ::read(fd, buf + have, sizeof buf - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            done = true;
        else
            have += size_t(n);
        size_t lineStart = 0;
        for (size_t i = 0; i < have && !found; ++i) {
            if (buf[i] != '\n')
                continue;
            MapLine m;
            // Lines come in ascending address order, and lines at or above kUserSpaceEnd are
            // skipped. The first mapping whose end lies above at decides the answer: if at lies
            // before its start, at is in the gap before it.
            if (parseMapLine(buf + lineStart, buf + i, &m) && m.start < kUserSpaceEnd) {
                if (at < m.start) {
                    describeFree(at, m.start, info);
                    found = true;
                } else if (at < m.end) {
                    describeMapped(at, m, info);
                    found = true;
                }
            }
            lineStart = i + 1;
        }
        // Keeps the unfinished line for the next read.
        std::memmove(buf, buf + lineStart, have - lineStart);
        have -= lineStart;
        if (have == sizeof buf) // a line longer than the buffer: skip it
            have = 0;
    }
    ::close(fd);
    // Past the last mapping, the free region runs up to kUserSpaceEnd.
    if (!found)
        describeFree(at, kUserSpaceEnd, info);
    return sizeof(MEMORY_BASIC_INFORMATION);
}

LPVOID WINAPI VirtualAlloc(LPVOID address, SIZE_T size, DWORD type, DWORD protect)
{
    const int prot = kelm::win32::posixProtection(protect);
    // Zero size, an unknown protection, or neither commit nor reserve all fail.
    if (size == 0 || prot < 0 || !(type & (MEM_COMMIT | MEM_RESERVE))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Rounded up to whole pages: 5000 bytes with 4096-byte pages maps 8192.
    const size_t rounded = (size + pageSize() - 1) & ~(pageSize() - 1);
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
    // A reservation is mapped inaccessible and without a swap reservation.
    if (!(type & MEM_COMMIT))
        flags |= MAP_NORESERVE;
    // A requested address is used exactly; if anything is already mapped there, mmap fails instead
    // of replacing it.
    if (address)
        flags |= MAP_FIXED_NOREPLACE;
    void* p = mmap(address, rounded, (type & MEM_COMMIT) ? prot : PROT_NONE, flags, -1, 0);
    if (p == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The slot lets VirtualFree find the size later. With no free slot, the new mapping is undone.
    std::lock_guard<std::mutex> lock(g_allocLock);
    for (Allocation& a : g_allocations) {
        if (!a.base) {
            a = {p, rounded};
            return p;
        }
    }
    munmap(p, rounded);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

BOOL WINAPI VirtualFree(LPVOID address, SIZE_T size, DWORD type)
{
    // Only a full release by base address is accepted; decommitting fails with
    // ERROR_INVALID_PARAMETER.
    if (type != MEM_RELEASE || size != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(g_allocLock);
    for (Allocation& a : g_allocations) {
        // The address must be the exact base that VirtualAlloc returned; an address inside an
        // allocation matches nothing.
        if (a.base && a.base == address) {
            munmap(a.base, a.size);
            a = {};
            return TRUE;
        }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

BOOL WINAPI PrefetchVirtualMemory(HANDLE, ULONG_PTR numberOfEntries, PWIN32_MEMORY_RANGE_ENTRY addresses,
                                  ULONG flags)
{
    // Non-zero flags are refused.
    if (!addresses || numberOfEntries == 0 || flags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    for (ULONG_PTR i = 0; i < numberOfEntries; ++i) {
        // Only the start is rounded down; madvise rounds the length up. Example: address 0x1000100
        // with 0x2000 bytes gives start 0x1000000 and length 0x2100.
        const uintptr_t first = reinterpret_cast<uintptr_t>(addresses[i].VirtualAddress) & ~(pageSize() - 1);
        const uintptr_t end =
            reinterpret_cast<uintptr_t>(addresses[i].VirtualAddress) + addresses[i].NumberOfBytes;
        void* start = reinterpret_cast<void*>(first);
        // Read-only memory cannot be populated for writing; it is read in instead.
        if (madvise(start, end - first, MADV_POPULATE_WRITE) != 0 &&
            madvise(start, end - first, MADV_POPULATE_READ) != 0) {
            // errno comes from the read attempt, the second madvise.
            SetLastError(errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    }
    return TRUE;
}

namespace {

struct CaptureState
{
    PVOID* frames;
    DWORD skip;
    DWORD capacity;
    // volatile because it is read after a siglongjmp back into the frame that holds the state; a
    // non-volatile local changed since sigsetjmp would have an indeterminate value.
    volatile DWORD count;
};

// Skipped frames are consumed first, then frames are stored until capacity. Example: framesToSkip
// 1 gives a skip of 2 here, and a capacity of 4 then stores frames 3 to 6.
_Unwind_Reason_Code captureFrame(_Unwind_Context* context, void* p)
{
    auto* s = static_cast<CaptureState*>(p);
    const uintptr_t ip = _Unwind_GetIP(context);
    // A zero instruction pointer or a full buffer ends the walk.
    if (!ip || s->count >= s->capacity)
        return _URC_END_OF_STACK;
    if (s->skip > 0)
        --s->skip;
    else
        s->frames[s->count] = reinterpret_cast<PVOID>(ip), s->count = s->count + 1;
    return _URC_NO_REASON;
}

} // namespace

// A frame whose stack pointer is broken (code of another module) ends the
// walk with the frames found before it, as on Windows, instead of faulting.
WORD WINAPI RtlCaptureStackBackTrace(DWORD framesToSkip, DWORD framesToCapture, PVOID* backTrace,
                                     PDWORD backTraceHash)
{
    // A null buffer returns 0 and leaves the hash untouched.
    if (!backTrace)
        return 0;
    // The first frame the walk sees is this function's own.
    CaptureState state{backTrace, framesToSkip + 1, framesToCapture, 0};
    sigjmp_buf env;
    // A walk that runs inside another walk's signal handler puts the outer buffer back when it is
    // done.
    sigjmp_buf* const outer = t_capture;
    // Put back after a jump, so the thread's dispatch state is the same as before the walk.
    const DispatchState dispatch = t_dispatch;
    // A second return means the walk faulted; the frames stored before the fault are kept.
    if (sigsetjmp(env, 1) == 0) {
        t_capture = &env;
        _Unwind_Backtrace(captureFrame, &state);
    } else {
        t_dispatch = dispatch;
    }
    t_capture = outer;
    DWORD hash = 0;
    // The hash is the sum of the captured addresses cut to 32 bits. Example: frames 0x1000 and
    // 0x2000 give 0x3000.
    for (DWORD i = 0; i < state.count; ++i)
        hash += DWORD(reinterpret_cast<uintptr_t>(backTrace[i]));
    if (backTraceHash)
        *backTraceHash = hash;
    return WORD(state.count);
}

// Share mode, security attributes, flags and template are all ignored.
HANDLE WINAPI CreateFileW(LPCWSTR path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD,
                          HANDLE)
{
    char utf8[4096];
    if (!path || !pathToUtf8(path, utf8, sizeof utf8)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    int flags = O_CLOEXEC;
    const bool read = access & GENERIC_READ, write = access & GENERIC_WRITE;
    // Access with neither read nor write opens the file read-only.
    flags |= (read && write) ? O_RDWR : (write ? O_WRONLY : O_RDONLY);
    // TRUNCATE_EXISTING without O_CREAT fails with ERROR_FILE_NOT_FOUND when the file is missing,
    // as OPEN_EXISTING does.
    switch (disposition) {
    case CREATE_ALWAYS:
        flags |= O_CREAT | O_TRUNC;
        break;
    case CREATE_NEW:
        flags |= O_CREAT | O_EXCL;
        break;
    case OPEN_ALWAYS:
        flags |= O_CREAT;
        break;
    case TRUNCATE_EXISTING:
        flags |= O_TRUNC;
        break;
    case OPEN_EXISTING:
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // The default security of a new file: its owner's alone.
    int fd;
    do {
        // The 0600 mode applies only when the call creates the file.
        fd = ::open(utf8, flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 || fd >= kMaxFd) {
        if (fd >= 0)
            ::close(fd);
        // A descriptor too large for a handle is closed and reported through EMFILE, which
        // errorFromErrno turns into ERROR_WRITE_FAULT.
        SetLastError(errorFromErrno(fd < 0 ? errno : EMFILE));
        return INVALID_HANDLE_VALUE;
    }
    return fileHandle(fd);
}

// Writes synchronously, and the overlapped argument is ignored. *written is set only on full
// success; on failure it stays 0 even if part of the data reached the file.
BOOL WINAPI WriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED)
{
    const int fd = fdOf(file);
    if (written)
        *written = 0;
    if (fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!writeAll(fd, data, size)) {
        SetLastError(errorFromErrno(errno));
        return FALSE;
    }
    if (written)
        *written = size;
    return TRUE;
}

BOOL WINAPI GetFileSizeEx(HANDLE file, PLARGE_INTEGER size)
{
    struct stat st;
    const int fd = fdOf(file);
    // Every failure, a null size included, reports ERROR_INVALID_HANDLE.
    if (fd < 0 || !size || fstat(fd, &st) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    size->QuadPart = LONGLONG(st.st_size);
    return TRUE;
}

BOOL WINAPI CloseHandle(HANDLE handle)
{
    const int fd = fdOf(handle);
    // Only handles made by fileHandle close; any other value, or a failing close, gives
    // ERROR_INVALID_HANDLE.
    if (fd < 0 || ::close(fd) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI DeleteFileW(LPCWSTR path)
{
    char utf8[4096];
    if (!path || !pathToUtf8(path, utf8, sizeof utf8)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The Windows path becomes a UTF-8 path and is unlinked directly.
    if (::unlink(utf8) != 0) {
        SetLastError(errorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI MiniDumpWriteDump(HANDLE, DWORD, HANDLE file, MINIDUMP_TYPE type,
                              PMINIDUMP_EXCEPTION_INFORMATION exceptionParam,
                              PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION)
{
    // Process handle, process id, user streams and callback are ignored.
    const int fd = fdOf(file);
    if (fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The index is taken before anything is written, so every call counts, failed ones included.
    const int call = g_dumpCalls.fetch_add(1);
    // Header, one directory entry, and the exception stream when there is one.
    constexpr size_t kHeader = 32, kDirEntry = 12, kExceptionStream = 168;
    unsigned char out[kHeader + kDirEntry + kExceptionStream];
    std::memset(out, 0, sizeof out);
    const EXCEPTION_POINTERS* ep = exceptionParam ? exceptionParam->ExceptionPointers : nullptr;
    std::memcpy(out, "MDMP", 4);
    // Fixed value at offset 4; bytes 16 to 19 stay zero.
    putU32(out + 4, 0xA793);
    putU32(out + 8, ep ? 1 : 0);
    // The stream directory starts right after the header, at offset 32.
    putU32(out + 12, kHeader);
    putU32(out + 20, uint32_t(::time(nullptr)));
    putU64(out + 24, uint64_t(type));
    size_t used = kHeader;
    if (ep && ep->ExceptionRecord) {
        const EXCEPTION_RECORD* r = ep->ExceptionRecord;
        unsigned char* dir = out + kHeader;
        putU32(dir, 6); // ExceptionStream
        putU32(dir + 4, kExceptionStream);
        // The exception stream follows the single directory entry, at offset 44.
        putU32(dir + 8, kHeader + kDirEntry);
        unsigned char* s = dir + kDirEntry;
        putU32(s, exceptionParam->ThreadId);
        // Within the stream, the thread id sits at 0 and the exception record at 8: code, flags, a
        // zero nested-record field at 16, address at 24, count at 32, parameters from 40. The
        // context location in the last eight bytes stays zero.
        putU32(s + 8, r->ExceptionCode);
        putU32(s + 12, r->ExceptionFlags);
        putU64(s + 24, uint64_t(reinterpret_cast<uintptr_t>(r->ExceptionAddress)));
        putU32(s + 32, r->NumberParameters);
        // Clamped to EXCEPTION_MAXIMUM_PARAMETERS, so the parameters end inside the 168 bytes.
        for (DWORD i = 0; i < r->NumberParameters && i < EXCEPTION_MAXIMUM_PARAMETERS; ++i)
            putU64(s + 40 + 8 * i, uint64_t(r->ExceptionInformation[i]));
        used = sizeof out;
    }
    if (!writeAll(fd, out, used)) {
        SetLastError(errorFromErrno(errno));
        return FALSE;
    }
    const int sizes = g_dumpSizeCount.load();
    if (sizes > 0) {
        // Call i pads to size i, and the last size repeats after that. Example: sizes {1000, 5000}
        // pad call 0 to 1000 bytes and every later call to 5000; a target at or below the bytes
        // written adds nothing.
        const uint64_t target = g_dumpSizes[call < sizes ? call : sizes - 1].load();
        char zeros[4096];
        std::memset(zeros, 0, sizeof zeros);
        for (uint64_t have = used; have < target;) {
            const size_t chunk = size_t(target - have < sizeof zeros ? target - have : sizeof zeros);
            if (!writeAll(fd, zeros, chunk)) {
                SetLastError(errorFromErrno(errno));
                return FALSE;
            }
            have += chunk;
        }
    }
    // The injected failure comes after the file is written, and each failing call uses up one
    // count. With failMiniDumps(2), the first two calls return FALSE.
    int failures = g_dumpFailures.load();
    // compare_exchange_weak reloads failures when it loses a race, and the loop stops once the
    // count reaches 0.
    while (failures > 0 && !g_dumpFailures.compare_exchange_weak(failures, failures - 1)) {
    }
    if (failures > 0) {
        SetLastError(ERROR_DISK_FULL);
        return FALSE;
    }
    return TRUE;
}

// ------------------------------------------------------------ memory figures

namespace {

// "Name:   123 kB" from a /proc file, in bytes; -1 when missing.
long long procKb(const char* path, const char* name)
{
    // Every call opens and reads the file again; a missing file or an empty read gives -1.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char buf[8192];
    // Only the first 8191 bytes are searched, leaving room for the terminator.
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0)
        return -1;
    buf[n] = '\0';
    const size_t len = std::strlen(name);
    for (char* line = buf; line && *line;) {
        // The name must be followed directly by ':', so "VmData" does not match a longer name that
        // starts the same way.
        if (std::strncmp(line, name, len) == 0 && line[len] == ':') {
            long long v = 0;
            const char* p = line + len + 1;
            while (*p == ' ' || *p == '\t')
                ++p;
            while (*p >= '0' && *p <= '9')
                v = v * 10 + (*p++ - '0');
            // Example: "VmRSS:  2048 kB" gives 2097152 bytes.
            return v * 1024;
        }
        line = std::strchr(line, '\n');
        if (line)
            ++line;
    }
    return -1;
}

} // namespace

BOOL WINAPI K32GetProcessMemoryInfo(HANDLE, PPROCESS_MEMORY_COUNTERS counters, DWORD cb)
{
    auto* c = reinterpret_cast<PROCESS_MEMORY_COUNTERS_EX*>(counters);
    // Requires the size of the extended structure, because PrivateUsage lies in its extension.
    if (!c || cb < sizeof(PROCESS_MEMORY_COUNTERS_EX)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    const long long data = procKb("/proc/self/status", "VmData");
    const long long stack = procKb("/proc/self/status", "VmStk");
    const long long rss = procKb("/proc/self/status", "VmRSS");
    const long long hwm = procKb("/proc/self/status", "VmHWM");
    // Only VmData and VmRSS are required; missing VmStk or VmHWM values fall back as below.
    if (data < 0 || rss < 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    std::memset(c, 0, sizeof *c);
    c->cb = sizeof *c;
    // Private committed memory: data, heap, private maps and the stack.
    c->PrivateUsage = SIZE_T(data + (stack > 0 ? stack : 0));
    c->PagefileUsage = c->PrivateUsage;
    // Linux keeps no peak of it.
    c->PeakPagefileUsage = c->PrivateUsage;
    c->WorkingSetSize = SIZE_T(rss);
    // The peak is never reported below the current working set.
    c->PeakWorkingSetSize = SIZE_T(hwm > rss ? hwm : rss);
    return TRUE;
}

BOOL WINAPI GlobalMemoryStatusEx(LPMEMORYSTATUSEX status)
{
    if (!status || status->dwLength != sizeof(MEMORYSTATUSEX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const long long total = procKb("/proc/meminfo", "MemTotal");
    const long long avail = procKb("/proc/meminfo", "MemAvailable");
    const long long swapTotal = procKb("/proc/meminfo", "SwapTotal");
    const long long swapFree = procKb("/proc/meminfo", "SwapFree");
    const long long vmSize = procKb("/proc/self/status", "VmSize");
    // A total of zero would divide by zero below, so it fails here.
    if (total <= 0 || avail < 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Example: a MemTotal of 16 GB and MemAvailable of 4 GB give a load of 75. The product is
    // formed in long long, so it cannot overflow.
    status->dwMemoryLoad = DWORD((total - avail) * 100 / total);
    status->ullTotalPhys = DWORDLONG(total);
    status->ullAvailPhys = DWORDLONG(avail);
    // The page file is modelled as RAM plus swap; missing swap figures count as 0.
    status->ullTotalPageFile = DWORDLONG(total + (swapTotal > 0 ? swapTotal : 0));
    status->ullAvailPageFile = DWORDLONG(avail + (swapFree > 0 ? swapFree : 0));
    status->ullTotalVirtual = kUserSpaceEnd;
    // Available virtual space is the bound minus the process's current VmSize.
    status->ullAvailVirtual = kUserSpaceEnd - DWORDLONG(vmSize > 0 ? vmSize : 0);
    status->ullAvailExtendedVirtual = 0;
    return TRUE;
}

// ------------------------------------------------------------------ testing

namespace kelm::win32test {

void failMiniDumps(int calls)
{
    // The next calls MiniDumpWriteDump calls write the file and then return FALSE with
    // ERROR_DISK_FULL.
    g_dumpFailures = calls;
}

void setMiniDumpSizes(const std::vector<std::uint64_t>& bytesPerCall)
{
    // At most kSizeSlots sizes are kept. An empty vector sets the count to 0, which turns padding
    // off.
    const int n = int(bytesPerCall.size() < size_t(kSizeSlots) ? bytesPerCall.size() : kSizeSlots);
    for (int i = 0; i < n; ++i)
        g_dumpSizes[i] = bytesPerCall[size_t(i)];
    // Resets the call index so that the next call gets the first size; the count is published
    // after the sizes are stored.
    g_dumpCalls = 0;
    g_dumpSizeCount = n;
}

} // namespace kelm::win32test

KELM_WIN32_EXPORT("kernel32.dll", AddVectoredExceptionHandler);
KELM_WIN32_EXPORT("kernel32.dll", RemoveVectoredExceptionHandler);
KELM_WIN32_EXPORT("kernel32.dll", SetUnhandledExceptionFilter);
KELM_WIN32_EXPORT("kernel32.dll", RaiseException);
KELM_WIN32_EXPORT("kernel32.dll", VirtualQuery);
KELM_WIN32_EXPORT("kernel32.dll", VirtualAlloc);
KELM_WIN32_EXPORT("kernel32.dll", VirtualFree);
KELM_WIN32_EXPORT("kernel32.dll", PrefetchVirtualMemory);
KELM_WIN32_EXPORT("kernel32.dll", RtlCaptureStackBackTrace);
KELM_WIN32_EXPORT("kernel32.dll", CreateFileW);
KELM_WIN32_EXPORT("kernel32.dll", WriteFile);
KELM_WIN32_EXPORT("kernel32.dll", GetFileSizeEx);
KELM_WIN32_EXPORT("kernel32.dll", CloseHandle);
KELM_WIN32_EXPORT("kernel32.dll", DeleteFileW);
KELM_WIN32_EXPORT("kernel32.dll", K32GetProcessMemoryInfo);
KELM_WIN32_EXPORT("kernel32.dll", GlobalMemoryStatusEx);
KELM_WIN32_EXPORT("dbghelp.dll", MiniDumpWriteDump);
