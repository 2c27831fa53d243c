/*
 * Writes crash reports for the process: a minidump plus a plain-text summary, whose paths are
 * fixed once at install. install runs installOnce a single time. installOnce prepares the crash
 * folder, loads MiniDumpWriteDump, builds the dump and text paths and the header, and then hooks
 * the unhandled-exception filter, SIGABRT, std::terminate and the first-chance handler. On a fatal
 * event, reportFatalEvent lets only the first caller write, and it builds the text from static and
 * stack buffers with the append helpers. noteGameEntered and noteSwfCommand feed state that the
 * text report prints later, and writeDumpNow writes an on-demand dump beside the others.
 */
#include "native/kxnative/crashstate.h"
#include "native/kxnative/kxnative.h"
#include "platform/privatefiles.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace kelm::crashreport::detail {

// Set by installOnce from dbghelp.dll. While it is null, writeDump, writeDumpNow and the
// out-of-memory dump all write nothing.
MiniDumpWriteDumpFn g_dumpWriter = nullptr;
// Filled once by storeHeader with UTF-8 text cut to kHeaderBytes. g_headerLength is its byte
// count, and the buffer carries no NUL.
char g_header[kHeaderBytes];
int g_headerLength = 0;
// Read by storeHeader at install and by the out-of-memory report, so a path set after install does
// not reach the fatal report header.
QString g_logPath;
// Filled by the first-chance handler for faults in JIT memory. writeCrashText prints its newest
// eight records.
JitFaultRing g_jitRing;

// Copies until the NUL or until len reaches cap. A null text appends nothing, and no NUL is added,
// so callers terminate the buffer themselves.
int appendText(char* buf, int len, int cap, const char* text)
{
    while (text && *text && len < cap)
        buf[len++] = *text++;
    return len;
}

// Writes exactly digits hex characters, most significant first and zero-padded, so 0x1F with 8
// digits gives 0000001F. Nibbles above digits are dropped.
int appendHex(char* buf, int len, int cap, std::uint64_t value, int digits)
{
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = digits - 1; i >= 0 && len < cap; --i)
        buf[len++] = kDigits[(value >> (4 * i)) & 0xF];
    return len;
}

// Fills width digits from the right and then copies them, so the value is zero-padded and only its
// last width digits remain: 7 at width 2 gives 07, and 2024 at width 2 gives 24. Width is clamped
// to the 20-digit size of the buffer.
int appendDecimalFixed(char* buf, int len, int cap, std::uint64_t value, int width)
{
    char digits[20];
    if (width > 20)
        width = 20;
    for (int i = width - 1; i >= 0; --i) {
        digits[i] = char('0' + value % 10);
        value /= 10;
    }
    for (int i = 0; i < width && len < cap; ++i)
        buf[len++] = digits[i];
    return len;
}

// Collects digits least significant first and emits them reversed. The do-while makes zero print
// as 0, and 20 slots hold the largest uint64.
int appendDecimal(char* buf, int len, int cap, std::uint64_t value)
{
    char digits[20];
    int n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value);
    while (n > 0 && len < cap)
        buf[len++] = digits[--n];
    return len;
}

// The cap of 19 keeps index 19 free for the NUL, so the 19-character stamp fills the 20-byte
// buffer exactly.
void formatLocalTime(char out[20])
{
    SYSTEMTIME t;
    GetLocalTime(&t);
    int n = 0;
    n = appendDecimalFixed(out, n, 19, t.wYear, 4);
    n = appendText(out, n, 19, "-");
    n = appendDecimalFixed(out, n, 19, t.wMonth, 2);
    n = appendText(out, n, 19, "-");
    n = appendDecimalFixed(out, n, 19, t.wDay, 2);
    n = appendText(out, n, 19, " ");
    n = appendDecimalFixed(out, n, 19, t.wHour, 2);
    n = appendText(out, n, 19, ":");
    n = appendDecimalFixed(out, n, 19, t.wMinute, 2);
    n = appendText(out, n, 19, ":");
    n = appendDecimalFixed(out, n, 19, t.wSecond, 2);
    out[n] = '\0';
}

bool writeDump(const wchar_t* path, EXCEPTION_POINTERS* exception, bool fullMemoryInfo, bool indirectMemory,
               std::uint64_t sizeLimit)
{
    if (!g_dumpWriter || !path || !path[0])
        return false;
    // Share mode 0 with CREATE_ALWAYS replaces any older file of the same name and keeps others
    // out while the dump is written.
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD type = MiniDumpWithThreadInfo | MiniDumpWithUnloadedModules;
    if (fullMemoryInfo)
        type |= MiniDumpWithFullMemoryInfo;
    if (indirectMemory)
        type |= MiniDumpWithIndirectlyReferencedMemory;
    MINIDUMP_EXCEPTION_INFORMATION info;
    // The calling thread is named as the faulting one. The exception pointers lie in this process,
    // so ClientPointers is FALSE.
    info.ThreadId = GetCurrentThreadId();
    info.ExceptionPointers = exception;
    info.ClientPointers = FALSE;
    // Manual and out-of-memory calls pass no exception, so no exception stream is added.
    bool ok = g_dumpWriter(GetCurrentProcess(), GetCurrentProcessId(), file, MINIDUMP_TYPE(type),
                           exception ? &info : nullptr, nullptr, nullptr) != FALSE;
    // The size is read before the handle closes. An oversized file counts as a failure and is
    // deleted below, which lets writeDumpLadder retry with a smaller dump.
    if (ok && sizeLimit) {
        LARGE_INTEGER size;
        ok = GetFileSizeEx(file, &size) && std::uint64_t(size.QuadPart) <= sizeLimit;
    }
    CloseHandle(file);
    if (!ok)
        DeleteFileW(path);
    return ok;
}

bool writeDumpLadder(const wchar_t* path, EXCEPTION_POINTERS* exception)
{
    // A failed first attempt deletes its file, so the same path is reused. The second attempt
    // drops indirect memory and the cap, so a dump is still produced when the first one is too
    // big.
    return writeDump(path, exception, false, true, kDumpCapBytes) ||
           writeDump(path, exception, false, false, 0);
}

QDateTime localNow()
{
    SYSTEMTIME t;
    GetLocalTime(&t);
    return QDateTime(QDate(t.wYear, t.wMonth, t.wDay), QTime(t.wHour, t.wMinute, t.wSecond, t.wMilliseconds));
}

QString crashDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/crash");
}

bool makeCrashDirectory(const QString& dir)
{
    // Reports hold log lines and memory: the owner's alone.
    return kelm::platform::makePrivateDir(dir);
}

bool toWidePath(const QString& path, wchar_t* out, int capacity)
{
    // A long path is rejected before anything is written to out, and one slot is kept for the NUL.
    if (path.size() >= capacity)
        return false;
    const int n = path.toWCharArray(out);
    if (n >= capacity)
        return false;
    out[n] = L'\0';
    return true;
}

} // namespace kelm::crashreport::detail

using namespace kelm::crashreport::detail;

namespace {

// Filled by installOnce before any handler is hooked. An empty g_textPath turns writeCrashText
// into a no-op.
wchar_t g_dumpPath[kPathChars];
wchar_t g_textPath[kPathChars];
LPTOP_LEVEL_EXCEPTION_FILTER g_previousFilter = nullptr;
std::atomic<LONG> g_firstEvent{0};
// Together with g_installResult, this caches the outcome of the single installOnce call.
bool g_installed = false;
bool g_installResult = false;
// Empty until noteGameEntered stores a formatLocalTime stamp here.
char g_gameEntered[20];

// Holds the eight newest distinct SWF commands as timestamped lines. swfSlots counts distinct
// commands and picks slot (swfSlots-1)%8. A command equal to last only raises repeat and rewrites
// its current slot. swfSeq counts every call, repeats included.
struct SwfCommandRing
{
    char entries[8][96];
    char last[96];
    int repeat = 0;
    std::atomic<std::int32_t> swfSlots{0};
    std::atomic<std::int32_t> swfSeq{0};
};
SwfCommandRing g_swf;

// Size limit of the fatal text report. writeCrashText builds it on the stack and silently cuts
// anything past this.
constexpr int kCrashTextBytes = 6144;

int appendLine(char* buf, int len, const char* a, const char* b = nullptr)
{
    len = appendText(buf, len, kCrashTextBytes, a);
    len = appendText(buf, len, kCrashTextBytes, b);
    return appendText(buf, len, kCrashTextBytes, "\r\n");
}

void writeCrashText(const char* reason, EXCEPTION_POINTERS* exception)
{
    if (!g_textPath[0])
        return;
    char buf[kCrashTextBytes];
    // The header is clamped so that memcpy stays inside buf.
    int n = g_headerLength < kCrashTextBytes ? g_headerLength : kCrashTextBytes;
    std::memcpy(buf, g_header, size_t(n));
    n = appendLine(buf, n, "reason: ", reason && *reason ? reason : "unknown");
    if (exception && exception->ExceptionRecord) {
        n = appendText(buf, n, kCrashTextBytes, "exceptionCode: 0x");
        n = appendHex(buf, n, kCrashTextBytes, exception->ExceptionRecord->ExceptionCode, 8);
        n = appendLine(buf, n, "");
        n = appendText(buf, n, kCrashTextBytes, "exceptionAddress: 0x");
        n = appendHex(
            buf, n, kCrashTextBytes,
            std::uint64_t(reinterpret_cast<uintptr_t>(exception->ExceptionRecord->ExceptionAddress)), 16);
        n = appendLine(buf, n, "");
    }
    n = appendText(buf, n, kCrashTextBytes, "threadId: 0x");
    n = appendHex(buf, n, kCrashTextBytes, GetCurrentThreadId(), 8);
    n = appendLine(buf, n, "");
    char now[20];
    formatLocalTime(now);
    n = appendLine(buf, n, "crashedAt: ", now);
    n = appendLine(buf, n, "gameEnteredAt: ", g_gameEntered[0] ? g_gameEntered : "(chua vao game)");

    // Each counter is loaded once, so the printed count and the slot indexing agree even if a
    // command is noted meanwhile.
    const std::int32_t seq = g_swf.swfSeq.load();
    const std::int32_t slotCount = g_swf.swfSlots.load();
    n = appendText(buf, n, kCrashTextBytes, "swfSeq: ");
    n = appendDecimal(buf, n, kCrashTextBytes, seq > 0 ? std::uint64_t(seq) : 0);
    n = appendText(buf, n, kCrashTextBytes, "  swfSlots: ");
    n = appendDecimal(buf, n, kCrashTextBytes, slotCount > 0 ? std::uint64_t(slotCount) : 0);
    n = appendLine(buf, n, "");
    n = appendLine(buf, n, "--- lenh SWF gan nhat (moi -> cu) ---");
    const int shownSlots = slotCount > 8 ? 8 : (slotCount > 0 ? slotCount : 0);
    for (int k = 0; k < shownSlots; ++k) {
        // Newest first: with slotCount 10, k = 0..7 reads slots 1, 0, 7, 6, 5, 4, 3, 2.
        const char* slot = g_swf.entries[(slotCount - 1 - k) % 8];
        // Skips a slot whose number was taken but whose text has not been written yet.
        if (slot[0])
            n = appendLine(buf, n, "  ", slot);
    }
    if (slotCount <= 0)
        n = appendLine(buf, n, "  (khong co lenh nao)");

    const std::uint32_t jitSeq = g_jitRing.sequence.load();
    n = appendText(buf, n, kCrashTextBytes, "jitAvSeq: ");
    n = appendDecimal(buf, n, kCrashTextBytes, jitSeq);
    n = appendLine(buf, n, "");
    n = appendLine(buf, n, "--- AV trong ma JIT gan nhat (moi -> cu) ---");
    const std::uint32_t shownJit = jitSeq > 8 ? 8 : jitSeq;
    for (std::uint32_t k = 0; k < shownJit; ++k) {
        // Same newest-first order for JIT records: jitSeq 3 prints records 2, 1, 0.
        const JitFaultRecord& r = g_jitRing.records[(jitSeq - 1 - k) % 8];
        n = appendText(buf, n, kCrashTextBytes, "  at=0x");
        n = appendHex(buf, n, kCrashTextBytes, r.faultAddress, 16);
        n = appendText(buf, n, kCrashTextBytes, " code=0x");
        n = appendHex(buf, n, kCrashTextBytes, r.code, 8);
        // accessKind 1 gets the first label. Every other value, including the 0xFFFFFFFF used when
        // the record had no parameters, gets the second.
        n = appendText(buf, n, kCrashTextBytes, r.accessKind == 1 ? " ghi @0x" : " doc @0x");
        n = appendHex(buf, n, kCrashTextBytes, r.accessedAddress, 16);
        n = appendText(buf, n, kCrashTextBytes, " tid=0x");
        n = appendHex(buf, n, kCrashTextBytes, r.threadId, 8);
        n = appendText(buf, n, kCrashTextBytes, " tick=");
        n = appendDecimal(buf, n, kCrashTextBytes, r.tick);
        n = appendLine(buf, n, "");
    }
    if (jitSeq == 0)
        n = appendLine(buf, n, "  (khong co)");

    // The file is written with plain Win32 calls straight from the stack buffer.
    HANDLE file =
        CreateFileW(g_textPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(file, buf, DWORD(n), &written, nullptr);
    CloseHandle(file);
}

// 0: no fatal event yet; 1: its report is being written; 2: written.
constexpr LONG kReportWriting = 1;
constexpr LONG kReportWritten = 2;

// The first fatal event writes the report. A later one (another thread
// failing at the same time) waits until that report is complete before it
// goes on to end the process, so the report is never cut off.
void reportFatalEvent(const char* reason, EXCEPTION_POINTERS* exception)
{
    // exchange both marks the report as being written and returns the old state, so exactly one
    // caller sees 0 and writes. The dump is written before the text.
    if (g_firstEvent.exchange(kReportWriting) == 0) {
        writeDumpLadder(g_dumpPath, exception);
        writeCrashText(reason, exception);
        g_firstEvent = kReportWritten;
        return;
    }
    // Waits at most about 10 seconds (1000 sleeps of 10 ms). After that, the caller goes on even
    // if the report is not finished.
    for (int waited = 0; g_firstEvent.load() != kReportWritten && waited < 10000; waited += 10)
        Sleep(10);
}

// Chains to the filter that was in place before this one, so its behaviour is kept. With none,
// EXCEPTION_EXECUTE_HANDLER lets the process end.
LONG WINAPI unhandledFilter(EXCEPTION_POINTERS* exception)
{
    reportFatalEvent("unhandled-exception", exception);
    if (g_previousFilter)
        return g_previousFilter(exception);
    return EXCEPTION_EXECUTE_HANDLER;
}

void abortHandler(int)
{
    reportFatalEvent("abort/qFatal", nullptr);
    // Restoring SIG_DFL first stops the abort below from re-entering this handler.
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
}

void terminateHandler()
{
    char reason[512];
    // Rethrowing the current exception is how its what() text is read. snprintf cuts long messages
    // to fit the 512-byte buffer.
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            std::snprintf(reason, sizeof reason, "terminate: %s", e.what());
        } catch (...) {
            std::snprintf(reason, sizeof reason, "%s", "terminate: ngoai le khong phai std::exception");
        }
    } else {
        std::snprintf(reason, sizeof reason, "%s", "terminate: (khong ro ngoai le)");
    }
    reportFatalEvent(reason, nullptr);
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
}

void pruneOldDumps(const QString& dir)
{
    // QDir::Time sorts newest first, so index 5 onward covers all but the five newest dumps, and
    // the same-named .txt goes with each. This runs before this process has written any dump.
    const QFileInfoList dumps = QDir(dir).entryInfoList({QStringLiteral("*.dmp")}, QDir::Files, QDir::Time);
    for (int i = 5; i < dumps.size(); ++i) {
        const QFileInfo& f = dumps.at(i);
        QFile::remove(f.absoluteFilePath());
        QFile::remove(f.absolutePath() + QLatin1Char('/') + f.completeBaseName() + QStringLiteral(".txt"));
    }
}

void storeHeader(const QString& roleText)
{
    // Built once at install, so the fault path only copies bytes. Text beyond kHeaderBytes is cut.
    const QString text =
        QStringLiteral(
            "KelmTool crash report\r\nversion: %1\r\nenv: %2\r\nrole: %3\r\npid: %4\r\nstarted: %5\r\n"
            "log: %6\r\n")
            .arg(QStringLiteral(KX_BUILD_NUMBER), QStringLiteral(KX_BUILD_ENV), roleText,
                 QString::number(GetCurrentProcessId()),
                 localNow().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")),
                 g_logPath.isEmpty() ? QStringLiteral("(khong ghi log)") : g_logPath);
    const QByteArray bytes = text.toUtf8();
    g_headerLength = bytes.size() < kHeaderBytes ? bytes.size() : kHeaderBytes;
    std::memcpy(g_header, bytes.constData(), size_t(g_headerLength));
}

// Every failing step returns before any handler is hooked, so a failed install leaves the default
// crash handling in place.
bool installOnce(kelm::crashreport::Role role)
{
    const QString dir = crashDirectory();
    if (!makeCrashDirectory(dir))
        return false;
    pruneOldDumps(dir);

    // The module handle is not freed here, so g_dumpWriter stays usable.
    HMODULE dbghelp = LoadLibraryW(L"dbghelp.dll");
    if (!dbghelp)
        return false;
    g_dumpWriter = reinterpret_cast<MiniDumpWriteDumpFn>(
        reinterpret_cast<void*>(GetProcAddress(dbghelp, "MiniDumpWriteDump")));
    if (!g_dumpWriter)
        return false;

    // Role value 1 is named clone and every other value app. Files are named
    // <role>-<yyyyMMdd-HHmmss>-<pid>.dmp and .txt.
    const QString roleText = int(role) == 1 ? QStringLiteral("clone") : QStringLiteral("app");
    const QString base = QStringLiteral("%1/%2-%3-%4")
                             .arg(dir, roleText, localNow().toString(QStringLiteral("yyyyMMdd-HHmmss")),
                                  QString::number(GetCurrentProcessId()));
    const QString dumpPath = QDir::toNativeSeparators(base + QStringLiteral(".dmp"));
    const QString textPath = QDir::toNativeSeparators(base + QStringLiteral(".txt"));
    // Checked here, so the toWidePath calls below cannot fail and need no check.
    if (dumpPath.size() >= kPathChars || textPath.size() >= kPathChars)
        return false;
    toWidePath(dumpPath, g_dumpPath, kPathChars);
    toWidePath(textPath, g_textPath, kPathChars);

    storeHeader(roleText);
    // The reserve is committed now, while memory is available, so that an out-of-memory report can
    // release it later.
    allocateBallast();

    // Hooks go in last, once paths, header and reserve exist, since any of them may fire straight
    // away.
    g_previousFilter = SetUnhandledExceptionFilter(unhandledFilter);
    std::signal(SIGABRT, abortHandler);
    std::set_terminate(terminateHandler);

    installFirstChance(dir);
    return true;
}

} // namespace

namespace kelm::crashreport {

void setLogPath(const QString& path)
{
    g_logPath = path;
}

bool install(Role role)
{
    // g_installed is set before installOnce runs, so a repeat call returns the cached result and
    // never retries a failed install.
    if (g_installed)
        return g_installResult;
    g_installed = true;
    g_installResult = installOnce(role);
    return g_installResult;
}

QString directory()
{
    return crashDirectory();
}

int dumpCount()
{
    // Counts every .dmp in the folder, manual and out-of-memory dumps included.
    return QDir(crashDirectory()).entryList({QStringLiteral("*.dmp")}, QDir::Files).size();
}

void noteGameEntered()
{
    formatLocalTime(g_gameEntered);
}

void noteSwfCommand(const QString& command)
{
    char text[81];
    // Keeps at most 80 UTF-16 units and replaces each one outside printable ASCII 32..126 with ?,
    // so the stored text is plain ASCII.
    const int length = command.size() < 80 ? command.size() : 80;
    const QChar* units = command.constData();
    for (int i = 0; i < length; ++i) {
        const ushort u = units[i].unicode();
        text[i] = (u >= 32 && u <= 126) ? char(u) : '?';
    }
    text[length] = '\0';

    std::int32_t slotCount = g_swf.swfSlots.load();
    // A repeat of the previous command does not advance the slot, so the same slot is rewritten
    // with the new time and count: the third identical call ends in x3.
    if (slotCount >= 1 && std::strcmp(text, g_swf.last) == 0) {
        ++g_swf.repeat;
    } else {
        g_swf.repeat = 1;
        std::memcpy(g_swf.last, text, size_t(length) + 1);
        slotCount = g_swf.swfSlots.fetch_add(1) + 1;
    }

    char line[96];
    SYSTEMTIME t;
    GetLocalTime(&t);
    // Time and command stop at 86 characters, which leaves room for the repeat suffix. That suffix
    // stops at 95, so the NUL at index n always fits the 96-byte entry. An 80-character command
    // shows as 77.
    int n = appendDecimalFixed(line, 0, 86, t.wHour, 2);
    n = appendText(line, n, 86, ":");
    n = appendDecimalFixed(line, n, 86, t.wMinute, 2);
    n = appendText(line, n, 86, ":");
    n = appendDecimalFixed(line, n, 86, t.wSecond, 2);
    n = appendText(line, n, 86, " ");
    n = appendText(line, n, 86, text);
    if (g_swf.repeat >= 2) {
        n = appendText(line, n, 95, " x");
        n = appendDecimal(line, n, 95, std::uint64_t(g_swf.repeat));
    }
    line[n] = '\0';
    // The slot is written after swfSlots has advanced, and swfSeq advances last.
    std::memcpy(g_swf.entries[(slotCount - 1) % 8], line, size_t(n) + 1);
    g_swf.swfSeq.fetch_add(1);
}

QString writeDumpNow(const QString& reason)
{
    // Returns an empty string until install has loaded the dump writer. The manual- prefix and the
    // milliseconds in the name keep repeated calls apart from each other and from the fatal
    // report.
    if (!g_dumpWriter)
        return {};
    const QString dir = crashDirectory();
    if (!makeCrashDirectory(dir))
        return {};
    const QDateTime now = localNow();
    const QString base = QStringLiteral("%1/manual-%2-%3")
                             .arg(dir, now.toString(QStringLiteral("yyyyMMdd-HHmmss-zzz")),
                                  QString::number(GetCurrentProcessId()));
    const QString dumpPath = QDir::toNativeSeparators(base + QStringLiteral(".dmp"));
    wchar_t wide[kPathChars];
    if (!toWidePath(dumpPath, wide, kPathChars))
        return {};
    if (!writeDumpLadder(wide, nullptr))
        return {};
    // The text file is written only when a dump exists, and its own failure does not change the
    // returned path.
    QFile text(base + QStringLiteral(".txt"));
    // Nothing is written unless the file could be restricted to its owner.
    if (text.open(QIODevice::WriteOnly | QIODevice::Truncate) && kelm::platform::setOwnerOnly(text)) {
        text.write(
            QStringLiteral("KelmTool manual dump\r\nversion: %1\r\nenv: %2\r\nreason: %3\r\nat: %4\r\n")
                .arg(QStringLiteral(KX_BUILD_NUMBER), QStringLiteral(KX_BUILD_ENV), reason,
                     now.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")))
                .toUtf8());
    }
    return dumpPath;
}

} // namespace kelm::crashreport
