/*
 * Watches first-chance exceptions with a vectored handler and writes small text reports while the
 * process keeps running; it also produces memory summaries and out-of-memory dumps.
 * installFirstChance fixes the veh- base path, looks up RtlCaptureStackBackTrace and registers
 * firstChanceHandler ahead of other vectored handlers. The handler records access violations in
 * unnamed executable private memory in the shared JIT ring. For heap corruption, stack overruns
 * and access violations in NPSWF or FLASH modules, it writes numbered and latest report files,
 * throttled per kind. Every path returns EXCEPTION_CONTINUE_SEARCH, so handling is left to others.
 * writeOomDump releases the ballast and writes a text report and a full-memory dump, at most three
 * per session and one per minute.
 */
#include "native/kxnative/crashstate.h"
#include "native/kxnative/kxnative.h"
#include "platform/privatefiles.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>

#include <cstdlib>
#include <cstring>

using namespace kelm::crashreport::detail;

namespace {

// Leaves 16 of the kPathChars slots for the dash, the suffix, .txt and the NUL.
constexpr int kVehBaseChars = 244;
constexpr int kKindC = 0; // heap corruption, stack buffer overrun
constexpr int kKindA = 1; // access violation in the player's modules

typedef WORD(WINAPI* CaptureStackFn)(DWORD, DWORD, PVOID*, PDWORD);

wchar_t g_vehBase[kVehBaseChars];
CaptureStackFn g_captureStack = nullptr;
PVOID g_vehHandle = nullptr;
// Both arrays are indexed by kKindC and kKindA: the tick of the last accepted event, and how many
// events passed the throttle.
std::atomic<std::uint32_t> g_lastTick[2];
std::atomic<std::uint32_t> g_kindCount[2];
// Holds 1 while a report is being written. A thread faulting at the same time skips its report
// rather than waiting.
std::atomic<std::uint32_t> g_busy{0};

// Session limits for writeOomDump: the dumps written and the time of the last one.
int g_oomCount = 0;
qint64 g_oomLastMs = 0;

// Only text is uppercased, so prefix must be given in upper case. A shorter text fails when its
// NUL meets a prefix character.
bool startsWithNoCase(const char* text, const char* prefix)
{
    for (; *prefix; ++text, ++prefix) {
        char c = *text;
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
        if (c != *prefix)
            return false;
    }
    return true;
}

// Base name of the module holding address, as ASCII (at most 63 characters);
// false when no module holds it.
bool moduleOf(const void* address, char out[64], std::uint64_t* base)
{
    out[0] = '\0';
    HMODULE module = nullptr;
    // UNCHANGED_REFCOUNT looks the module up without pinning it, so there is nothing to release.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module) ||
        !module)
        return false;
    if (base) {
        // Offsets count from the image that holds the code.
        PVOID image = nullptr;
        // When no image is found, the module handle is used instead, since it is the module's base
        // address.
        RtlPcToFileHeader(const_cast<void*>(address), &image);
        *base = std::uint64_t(reinterpret_cast<uintptr_t>(image ? image : static_cast<PVOID>(module)));
    }
    wchar_t name[64];
    const DWORD n = K32GetModuleBaseNameW(GetCurrentProcess(), module, name, 64);
    int i = 0;
    // Non-ASCII characters become ?. Copying stops at the returned length, at 63 characters or at
    // a NUL.
    for (; i < int(n) && i < 63 && name[i]; ++i)
        out[i] = (name[i] >= 0 && name[i] < 128) ? char(name[i]) : '?';
    out[i] = '\0';
    return true;
}

// Counts as JIT memory only when the region is committed private memory with an executable
// protection.
bool isJitMemory(const void* address)
{
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(address, &info, sizeof info) != sizeof info)
        return false;
    if (info.State != MEM_COMMIT || info.Type != MEM_PRIVATE)
        return false;
    // The low byte only: modifiers such as PAGE_GUARD do not matter.
    const DWORD protect = info.Protect & 0xFF;
    return protect == PAGE_EXECUTE || protect == PAGE_EXECUTE_READ || protect == PAGE_EXECUTE_READWRITE ||
           protect == PAGE_EXECUTE_WRITECOPY;
}

void recordJitFault(const EXCEPTION_RECORD* r)
{
    // fetch_add gives each fault its own index, even across threads. The ring keeps the last eight
    // records while sequence keeps counting.
    const std::uint32_t i = g_jitRing.sequence.fetch_add(1);
    JitFaultRecord& rec = g_jitRing.records[i % 8];
    rec.faultAddress = std::uint64_t(reinterpret_cast<uintptr_t>(r->ExceptionAddress));
    // For access violations, ExceptionInformation[0] is the access kind and [1] the address
    // touched. When they are missing, 0 and 0xFFFFFFFF stand in.
    rec.accessedAddress = r->NumberParameters >= 2 ? std::uint64_t(r->ExceptionInformation[1]) : 0;
    rec.code = r->ExceptionCode;
    rec.tick = GetTickCount();
    rec.threadId = GetCurrentThreadId();
    rec.accessKind = r->NumberParameters >= 1 ? std::uint32_t(r->ExceptionInformation[0]) : 0xFFFFFFFFu;
}

void writeFirstChanceReport(const char* suffix, const EXCEPTION_RECORD* r, const char* module)
{
    // Does nothing when installFirstChance left the base path empty.
    if (!g_vehBase[0])
        return;
    wchar_t path[kPathChars];
    int p = 0;
    for (; g_vehBase[p] && p < kVehBaseChars; ++p)
        path[p] = g_vehBase[p];
    path[p++] = L'-';
    // The suffix is cut so that .txt and the NUL still fit in kPathChars: a base of 243 characters
    // plus the dash ends the path at index 259.
    for (const char* s = suffix; *s && p < kPathChars - 5; ++s)
        path[p++] = wchar_t(*s);
    for (const char* s = ".txt"; *s; ++s)
        path[p++] = wchar_t(*s);
    path[p] = L'\0';

    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;

    constexpr int kHead = 1600;
    char head[kHead];
    int n = 0;
    // The header is copied only if it fits with room to spare; otherwise the report starts at the
    // reason line.
    if (g_headerLength >= 1 && g_headerLength <= kHead - 1) {
        std::memcpy(head, g_header, size_t(g_headerLength));
        n = g_headerLength;
    }
    n = appendText(head, n, kHead,
                   "reason: first-chance FLASH (app SONG SOT - ngoai le bi __except nuot)\r\n");
    if (r) {
        n = appendText(head, n, kHead, "exceptionCode: 0x");
        n = appendHex(head, n, kHead, r->ExceptionCode, 8);
        n = appendText(head, n, kHead, "\r\nexceptionAddress: 0x");
        n = appendHex(head, n, kHead, std::uint64_t(reinterpret_cast<uintptr_t>(r->ExceptionAddress)), 16);
        n = appendText(head, n, kHead, "\r\n");
    }
    n = appendText(head, n, kHead, "faultModule: ");
    n = appendText(head, n, kHead, module[0] ? module : "(ntdll / ngoai module Flash)");
    n = appendText(head, n, kHead, "\r\nthreadId: 0x");
    n = appendHex(head, n, kHead, GetCurrentThreadId(), 8);
    n = appendText(head, n, kHead, "\r\n");
    DWORD written = 0;
    WriteFile(file, head, DWORD(n), &written, nullptr);

    if (g_captureStack) {
        void* frames[40];
        // No frames are skipped, so the list opens with this function and the handler.
        const WORD count = g_captureStack(0, 40, frames, nullptr);
        constexpr int kStack = 3072;
        char stack[kStack];
        int s =
            appendText(stack, 0, kStack, "stack (module+offset - symbol offline bang PDB dung build):\r\n");
        // Output stops once 2944 bytes are used. One line is at most 4+16+2+63+3+8+2 = 98 bytes,
        // so the last line still fits in 3072.
        for (WORD i = 0; i < count && s <= 2944; ++i) {
            s = appendText(stack, s, kStack, "  0x");
            s = appendHex(stack, s, kStack, std::uint64_t(reinterpret_cast<uintptr_t>(frames[i])), 16);
            s = appendText(stack, s, kStack, "  ");
            char name[64];
            std::uint64_t base = 0;
            if (moduleOf(frames[i], name, &base)) {
                s = appendText(stack, s, kStack, name[0] ? name : "(?)");
                s = appendText(stack, s, kStack, "+0x");
                // The offset counts from the image base. Eight hex digits show offsets below 4
                // GiB.
                s = appendHex(stack, s, kStack, std::uint64_t(reinterpret_cast<uintptr_t>(frames[i])) - base,
                              8);
            } else {
                s = appendText(stack, s, kStack, "(khong ro module)");
            }
            s = appendText(stack, s, kStack, "\r\n");
        }
        WriteFile(file, stack, DWORD(s), &written, nullptr);
    }
    CloseHandle(file);
}

LONG WINAPI firstChanceHandler(EXCEPTION_POINTERS* info)
{
    if (!info || !info->ExceptionRecord)
        return EXCEPTION_CONTINUE_SEARCH;
    const EXCEPTION_RECORD* r = info->ExceptionRecord;
    const DWORD code = r->ExceptionCode;
    // Any other exception code passes through untouched.
    if (code != EXCEPTION_ACCESS_VIOLATION && code != STATUS_HEAP_CORRUPTION &&
        code != STATUS_STACK_BUFFER_OVERRUN)
        return EXCEPTION_CONTINUE_SEARCH;

    char module[64];
    moduleOf(r->ExceptionAddress, module, nullptr);
    // Access violations in executable memory outside any module only go to the JIT ring, which the
    // fatal text report prints. No file is written for them.
    if (code == EXCEPTION_ACCESS_VIOLATION && !module[0] && isJitMemory(r->ExceptionAddress)) {
        recordJitFault(r);
        return EXCEPTION_CONTINUE_SEARCH;
    }
    int kind = kKindC;
    if (code == EXCEPTION_ACCESS_VIOLATION) {
        // Other access violations count only when the module name starts with NPSWF or FLASH in
        // any case.
        if (!startsWithNoCase(module, "NPSWF") && !startsWithNoCase(module, "FLASH"))
            return EXCEPTION_CONTINUE_SEARCH;
        kind = kKindA;
    }

    const std::uint32_t now = GetTickCount();
    const std::uint32_t last = g_lastTick[kind].load(std::memory_order_relaxed);
    // Throttles kind C to one event per 250 ms and kind A to one per 1500 ms. Unsigned subtraction
    // keeps the gap right across a tick wrap, and a last value of 0 means no event yet.
    if (last && now - last < (kind == kKindC ? 250u : 1500u))
        return EXCEPTION_CONTINUE_SEARCH;
    g_lastTick[kind].store(now, std::memory_order_relaxed);

    // The count rises even when g_busy then skips the report, so file numbers can have gaps.
    const std::uint32_t n = g_kindCount[kind].fetch_add(1) + 1;
    std::uint32_t idle = 0;
    if (!g_busy.compare_exchange_strong(idle, 1))
        return EXCEPTION_CONTINUE_SEARCH;
    const char* lastSuffix = kind == kKindC ? "c-last" : "a-last";
    // The first 8 C events get files 1..8, and the first 15 A events get files 9..23 (n+8), so the
    // two kinds never share a number. The -last file is rewritten on every event that gets this
    // far.
    if (n <= (kind == kKindC ? 8u : 15u)) {
        char number[12];
        const int len = appendDecimal(number, 0, 11, kind == kKindC ? n : n + 8);
        number[len] = '\0';
        writeFirstChanceReport(number, r, module);
    }
    writeFirstChanceReport(lastSuffix, r, module);
    // Cleared only after both files are closed.
    g_busy = 0;
    return EXCEPTION_CONTINUE_SEARCH;
}

QString mb(double bytes, int decimals)
{
    // Bytes to MiB as text: 1572864 with one decimal gives 1.5.
    return QString::number(bytes / 1048576.0, 'f', decimals);
}

qint64 epochMs()
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    const ULONGLONG v = (ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // FILETIME counts 100-nanosecond units, so dividing by 10000 gives milliseconds. Callers only
    // use differences of these values.
    return qint64((v - 116444736000000000ULL) / 10000ULL);
}

} // namespace

namespace kelm::crashreport::detail {

void installFirstChance(const QString& dir)
{
    const QString base =
        QDir::toNativeSeparators(QStringLiteral("%1/veh-%2-%3")
                                     .arg(dir, localNow().toString(QStringLiteral("yyyyMMdd-HHmmss")),
                                          QString::number(GetCurrentProcessId())));
    // When the base path would be too long, no handler is registered and firstChanceInstalled
    // stays false.
    if (base.size() >= kVehBaseChars)
        return;
    toWidePath(base, g_vehBase, kVehBaseChars);
    if (HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll"))
        g_captureStack = reinterpret_cast<CaptureStackFn>(
            reinterpret_cast<void*>(GetProcAddress(kernel32, "RtlCaptureStackBackTrace")));
    // The first argument of 1 puts this handler ahead of the other vectored handlers.
    g_vehHandle = AddVectoredExceptionHandler(1, firstChanceHandler);
}

} // namespace kelm::crashreport::detail

namespace kelm::crashreport {

bool firstChanceInstalled()
{
    return g_vehHandle != nullptr;
}

int vehJitSelfTest()
{
    // Runs a faulting routine from fresh executable private memory under runGuarded and returns
    // how many records the JIT ring gained meanwhile. It returns 0 when the page cannot be
    // allocated.
    void* code = VirtualAlloc(nullptr, 5, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
    if (!code)
        return 0;
    // xor eax, eax; mov eax, [rax]; ret -- a read of address 0.
    static const unsigned char kBytes[] = {0x31, 0xC0, 0x8B, 0x00, 0xC3};
    std::memcpy(code, kBytes, sizeof kBytes);
    const std::uint32_t before = g_jitRing.sequence.load();
    kelm::win32::runGuarded([](void* p) { reinterpret_cast<void (*)()>(p)(); }, code);
    VirtualFree(code, 0, MEM_RELEASE);
    return int(g_jitRing.sequence.load() - before);
}

QString memoryReport()
{
    QString text;
    PROCESS_MEMORY_COUNTERS_EX pmc;
    std::memset(&pmc, 0, sizeof pmc);
    pmc.cb = sizeof pmc;
    // Each section is added only when its query succeeds.
    if (K32GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PPROCESS_MEMORY_COUNTERS>(&pmc),
                                sizeof pmc)) {
        text += QStringLiteral("private   : %1 MB\r\n").arg(mb(double(pmc.PrivateUsage), 1));
        text += QStringLiteral("workingSet: %1 MB (peak %2)\r\n")
                    .arg(mb(double(pmc.WorkingSetSize), 1), mb(double(pmc.PeakWorkingSetSize), 1));
        text += QStringLiteral("peakPaged : %1 MB\r\n").arg(mb(double(pmc.PeakPagefileUsage), 1));
    }
    MEMORYSTATUSEX status;
    std::memset(&status, 0, sizeof status);
    status.dwLength = sizeof status;
    if (GlobalMemoryStatusEx(&status)) {
        text += QStringLiteral("mayTinh   : RAM %1/%2 MB con trong, dung %3%\r\n")
                    .arg(mb(double(status.ullAvailPhys), 0), mb(double(status.ullTotalPhys), 0),
                         QString::number(status.dwMemoryLoad));
        text += QStringLiteral("khongGianAo: con %1 MB\r\n").arg(mb(double(status.ullAvailVirtual), 0));
    }

    double privateBytes = 0, mappedBytes = 0, imageBytes = 0, reservedBytes = 0;
    int regions = 0;
    uintptr_t address = 0;
    // Walks the address space region by region from 0 and stops at a failed query, at a step that
    // does not advance, or after 200000 regions. Free regions are counted but add no bytes.
    while (regions < 200000) {
        MEMORY_BASIC_INFORMATION info;
        if (VirtualQuery(reinterpret_cast<LPCVOID>(address), &info, sizeof info) != sizeof info)
            break;
        ++regions;
        if (info.State == MEM_COMMIT) {
            if (info.Type == MEM_PRIVATE)
                privateBytes += double(info.RegionSize);
            else if (info.Type == MEM_MAPPED)
                mappedBytes += double(info.RegionSize);
            else if (info.Type == MEM_IMAGE)
                imageBytes += double(info.RegionSize);
        } else if (info.State == MEM_RESERVE) {
            reservedBytes += double(info.RegionSize);
        }
        const uintptr_t next = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
        // Stops when the next address wraps or fails to move forward.
        if (next <= address)
            break;
        address = next;
    }
    text += QStringLiteral("commit    : private %1 MB | mapped %2 MB | image %3 MB\r\n")
                .arg(mb(privateBytes, 1), mb(mappedBytes, 1), mb(imageBytes, 1));
    text +=
        QStringLiteral("reserve   : %1 MB (%2 vung)\r\n").arg(mb(reservedBytes, 1), QString::number(regions));

    QStringList flash;
    HMODULE modules[512];
    DWORD needed = 0;
    if (K32EnumProcessModules(GetCurrentProcess(), modules, sizeof modules, &needed)) {
        // needed can exceed the array when more than 512 modules are loaded; only the first 512
        // are checked.
        const DWORD count = needed / sizeof(HMODULE) < 512 ? needed / sizeof(HMODULE) : 512;
        for (DWORD i = 0; i < count; ++i) {
            wchar_t name[MAX_PATH];
            const DWORD n = K32GetModuleBaseNameW(GetCurrentProcess(), modules[i], name, MAX_PATH);
            if (!n)
                continue;
            const QString base = QString::fromWCharArray(name, int(n));
            if (base.startsWith(QLatin1String("NPSWF"), Qt::CaseInsensitive) ||
                base.startsWith(QLatin1String("Flash"), Qt::CaseInsensitive))
                flash << base;
        }
    }
    // Lists the Flash modules found, or prints a warning line when there are none.
    text +=
        QStringLiteral("flashTrongTienTrinh: %1\r\n")
            .arg(flash.isEmpty()
                     ? QStringLiteral("KHONG THAY -> dump nay co the KHONG chua heap cua Flash, doc ky truoc "
                                      "khi ket luan")
                     : flash.join(QStringLiteral(", ")));
    return text;
}

int oomDumpCount()
{
    return g_oomCount;
}

QString writeOomDump(const QString& reason, const QString& as3Report)
{
    // Refuses when there is no dump writer, after three dumps in the session, or within 60 s of
    // the last one. Refused calls do not count toward these limits.
    if (!g_dumpWriter) {
        qWarning() << "[oom] chua cai bo ghi dump -> bo qua yeu cau tu SWF";
        return {};
    }
    if (g_oomCount >= 3) {
        qWarning() << "[oom] da dat tran" << 3 << "dump/phien -> bo qua";
        return {};
    }
    const qint64 now = epochMs();
    if (g_oomLastMs && now - g_oomLastMs < 60000) {
        qWarning() << "[oom] cach lan truoc chi" << (now - g_oomLastMs) << "ms -> bo qua";
        return {};
    }
    // The ballast is released before anything else here allocates. Only the call that actually
    // released it gets true.
    if (releaseBallast())
        qInfo() << "[oom] da nha ballast" << 24 << "MB de co cho ghi dump";
    // Measured after the release, so on the call that freed the ballast the figures no longer
    // include it.
    const QString memory = memoryReport();
    const QString dir = crashDirectory();
    if (!makeCrashDirectory(dir))
        return {};
    const QDateTime at = localNow();
    const QString base =
        QStringLiteral("%1/oom-%2-%3")
            .arg(dir, at.toString(QStringLiteral("yyyyMMdd-HHmmss")), QString::number(GetCurrentProcessId()));

    // The text is written before the dump, so it remains even if the dump fails for lack of
    // memory.
    QFile text(base + QStringLiteral(".txt"));
    if (text.open(QIODevice::WriteOnly | QIODevice::Truncate) && kelm::platform::setOwnerOnly(text)) {
        QString body = QStringLiteral("KelmTool OOM report\r\n");
        body += QStringLiteral("version: %1\r\nenv: %2\r\nat: %3\r\nreason: %4\r\n")
                    .arg(QStringLiteral(KX_BUILD_NUMBER), QStringLiteral(KX_BUILD_ENV),
                         at.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")), reason);
        body += QStringLiteral("log: %1\r\n")
                    .arg(g_logPath.isEmpty() ? QStringLiteral("(khong ghi log)") : g_logPath);
        body += QStringLiteral("\r\n--- bo nho tien trinh (native do) ---\r\n") + memory;
        body += QStringLiteral("\r\n--- AS3 bao (native khong tu biet duoc) ---\r\n");
        body += as3Report.isEmpty() ? QStringLiteral("(AS3 khong gui gi)\r\n")
                                    : as3Report + QStringLiteral("\r\n");
        text.write(body.toUtf8());
        text.close();
    }

    QString result;
    const QString dumpPath = QDir::toNativeSeparators(base + QStringLiteral(".dmp"));
    wchar_t wide[kPathChars];
    if (g_dumpWriter && toWidePath(dumpPath, wide, kPathChars)) {
        // One attempt with full memory info, no indirect memory and no size cap, rather than the
        // ladder.
        if (writeDump(wide, nullptr, true, false, 0))
            result = dumpPath;
        else
            qWarning() << "[oom] ghi .dmp THAT BAI (rat co the vi dang het bo nho) - phan .txt van con";
    }
    // The counters advance whether or not the .dmp was written, so a text-only result still uses
    // up one of the three.
    ++g_oomCount;
    g_oomLastMs = now;
    qWarning().noquote() << "[oom] dump #" << g_oomCount << "reason=" << reason
                         << (result.isEmpty() ? QStringLiteral("(chi co .txt)") : result);
    return result;
}

} // namespace kelm::crashreport
