// The crash reporter's reserve: 24 MiB committed at install and given back
// whole before the first out-of-memory report. Making it resident costs a page
// fault and a zeroed page per 4 KiB, so that is left to a thread of its own,
// asked for once the program's first page has shown.
#include "native/kxnative/crashstate.h"
#include "native/kxnative/kxnative.h"

#include <QDebug>

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

namespace kelm::crashreport::detail {
namespace {

constexpr size_t kPageBytes = 4096;
// The most an out-of-memory report waits for the toucher.
constexpr size_t kChunkBytes = 1024 * 1024;

// Held by the toucher for one chunk at a time and by the release: the block is
// never given back while a chunk of it is being made resident.
std::mutex g_lock;
char* g_ballast = nullptr;
// Read before the lock: every page after the first asks again, and the
// toucher, holding the lock a chunk at a time, would keep the GUI thread
// waiting for most of the fill. Set under the lock, so one thread starts.
std::atomic<bool> g_touchStarted{false};
// Set by the release before it takes the lock. std::mutex hands the lock to
// no waiter: the toucher, taking it again at once, would win it chunk after
// chunk while the report waits.
std::atomic<bool> g_stopTouching{false};

void makeChunkResident(char* chunk)
{
    WIN32_MEMORY_RANGE_ENTRY range{chunk, kChunkBytes};
    if (PrefetchVirtualMemory(GetCurrentProcess(), 1, &range, 0))
        return;
    for (size_t i = 0; i < kChunkBytes; i += kPageBytes)
        chunk[i] = 1;
}

// Owns nothing: it finds the block under the lock for each chunk and stops
// once the block is gone.
void touchBallast()
{
    for (size_t offset = 0; offset < kBallastBytes; offset += kChunkBytes) {
        if (g_stopTouching)
            return;
        std::lock_guard<std::mutex> l(g_lock);
        if (!g_ballast)
            return;
        makeChunkResident(g_ballast + offset);
    }
}

} // namespace

void allocateBallast()
{
    std::lock_guard<std::mutex> l(g_lock);
    g_ballast =
        static_cast<char*>(VirtualAlloc(nullptr, kBallastBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
}

bool releaseBallast()
{
    g_stopTouching = true;
    std::lock_guard<std::mutex> l(g_lock);
    if (!g_ballast)
        return false;
    VirtualFree(g_ballast, 0, MEM_RELEASE);
    g_ballast = nullptr;
    return true;
}

} // namespace kelm::crashreport::detail

namespace kelm::crashreport {

void makeBallastResident()
{
    using namespace detail;
    if (g_touchStarted)
        return;
    {
        std::lock_guard<std::mutex> l(g_lock);
        if (!g_ballast || g_touchStarted)
            return;
        g_touchStarted = true;
    }
    // Detached: a process may end while it runs, and it holds nothing then.
    // Without a thread (no address space or thread left) the reserve stays
    // committed, only not resident yet, and a report still gives it back.
    try {
        std::thread(touchBallast).detach();
    } catch (const std::exception& e) {
        qWarning() << "[oom] khong tao duoc thread nap ballast vao RAM:" << e.what()
                   << "-> ballast van giu, chua nap";
    }
}

} // namespace kelm::crashreport
