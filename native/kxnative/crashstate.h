#pragma once

// State and helpers shared by the fatal, first-chance and out-of-memory
// reports. Everything used on a fault path works on fixed buffers and never
// allocates.

#include "platform/win32/win32.h"

#include <QDateTime>
#include <QString>

#include <atomic>
#include <cstdint>

// The build this library belongs to, printed in every report.
#ifndef KX_BUILD_NUMBER
#define KX_BUILD_NUMBER "153"
#endif
#ifndef KX_BUILD_ENV
#define KX_BUILD_ENV "prod"
#endif

namespace kelm::crashreport::detail {

constexpr int kPathChars = 260;
constexpr int kHeaderBytes = 1024;
constexpr std::uint64_t kDumpCapBytes = 12582912; // 12 MiB
constexpr size_t kBallastBytes = 25165824;        // 24 MiB

typedef BOOL(WINAPI* MiniDumpWriteDumpFn)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE,
                                          PMINIDUMP_EXCEPTION_INFORMATION, PMINIDUMP_USER_STREAM_INFORMATION,
                                          PMINIDUMP_CALLBACK_INFORMATION);

struct JitFaultRecord
{
    std::uint64_t faultAddress;
    std::uint64_t accessedAddress;
    std::uint32_t code;
    std::uint32_t tick;
    std::uint32_t threadId;
    std::uint32_t accessKind;
};

struct JitFaultRing
{
    JitFaultRecord records[8];
    std::atomic<std::uint32_t> sequence{0};
};

extern MiniDumpWriteDumpFn g_dumpWriter;
extern char g_header[kHeaderBytes];
extern int g_headerLength;
extern QString g_logPath;
extern JitFaultRing g_jitRing;

// Append functions: each returns the new length and writes nothing at or past
// the capacity.
int appendText(char* buf, int len, int cap, const char* text);
int appendHex(char* buf, int len, int cap, std::uint64_t value, int digits);
int appendDecimalFixed(char* buf, int len, int cap, std::uint64_t value, int width);
int appendDecimal(char* buf, int len, int cap, std::uint64_t value);
// YYYY-MM-DD HH:MM:SS and a NUL.
void formatLocalTime(char out[20]);

// The dump writer: type ThreadInfo | UnloadedModules, plus the two optional
// flags; a file over sizeLimit (0 = none) counts as a failure. A failed dump is
// deleted.
bool writeDump(const wchar_t* path, EXCEPTION_POINTERS* exception, bool fullMemoryInfo, bool indirectMemory,
               std::uint64_t sizeLimit);
// First capped at 12 MiB with indirectly referenced memory, then uncapped
// without it.
bool writeDumpLadder(const wchar_t* path, EXCEPTION_POINTERS* exception);

// The local time of the system clock (GetLocalTime), for names and texts.
QDateTime localNow();

// The 24 MiB reserve: committed at install, made resident on request
// (kelm::crashreport::makeBallastResident), released whole by the first
// out-of-memory report; true when this call released it. The release stops
// the thread making it resident and waits for the chunk under way at most.
void allocateBallast();
bool releaseBallast();

QString crashDirectory();
// Creates the folder, readable by its owner only.
bool makeCrashDirectory(const QString& dir);
bool toWidePath(const QString& path, wchar_t* out, int capacity);

void installFirstChance(const QString& dir);

} // namespace kelm::crashreport::detail
