#pragma once

// Test-only control of the Win32 stand-in: failure switches, recorders and the
// drivers that play the part of Windows. Never included by production code.

#include "platform/win32/win32.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelm::win32test {

// Windows: puts a window made elsewhere (a Qt widget's winId()) into the tree
// under that handle value, so that the program's windows and the stand-in's
// meet in one tree. rect is in the parent's client coordinates (screen
// coordinates for a top-level window).
HWND adoptWindow(std::uint64_t handle, HWND parent, const wchar_t* className, RECT rect, bool visible = true);
// Forgets every window, menu, hook, recorded call and switch of user32.
void resetUser32();
void setKeyDown(int virtualKey, bool down);

struct MessageRecord
{
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    bool posted; // PostMessageW; false for SendMessageW
};
// Messages posted and sent since the last call, oldest first.
std::vector<MessageRecord> takeMessages();
std::vector<TRACKMOUSEEVENT> takeTrackMouseEvents();

// Raises a WinEvent as the system would; hooks of other threads get it when
// that thread calls pumpWinEvents. Returns the number of calls made now.
int raiseWinEvent(DWORD event, HWND window, LONG objectId = OBJID_WINDOW, LONG childId = CHILDID_SELF);
int pumpWinEvents();

struct PopupMenuCall
{
    HMENU menu;
    UINT flags;
    int x;
    int y;
    HWND window;
};
// The command the user picks in the next TrackPopupMenu calls (0: none).
void setPopupMenuChoice(UINT command);
std::vector<PopupMenuCall> takePopupMenuCalls();

// What a window shows when PrintWindow renders it: colour 0x00RRGGBB at the
// pixel (x, y) of its window rectangle. Unpainted windows render black.
void setWindowPainter(HWND window, std::function<std::uint32_t(int x, int y)> painter);
void setPrintWindowFails(bool fail);

// Time: the stand-in's clock (GetTickCount, GetLocalTime,
// GetSystemTimeAsFileTime). freezeClock stops it where it stands,
// advanceClock moves it forward by ms, resetClock goes back to real time.
void freezeClock();
void advanceClock(std::int64_t ms);
void resetClock();

// MiniDumpWriteDump: the next `calls` calls fail (ERROR_DISK_FULL) after
// writing; sizes gives the file size of each following call in turn (the last
// one repeats; 0 writes the header alone).
void failMiniDumps(int calls);
void setMiniDumpSizes(const std::vector<std::uint64_t>& bytesPerCall);

// PrefetchVirtualMemory: while held, a call waits before it populates
// anything until the hold ends; heldPrefetchCalls counts the calls waiting,
// and waitForHeldPrefetchCalls blocks until that many wait.
void holdPrefetch(bool hold);
int heldPrefetchCalls();
void waitForHeldPrefetchCalls(int calls);
// Holds the calls while it lives: a test that ends early lets them go, so
// no thread is left waiting on the hold when the process exits.
class PrefetchHold
{
public:
    PrefetchHold() { holdPrefetch(true); }
    ~PrefetchHold() { holdPrefetch(false); }
    PrefetchHold(const PrefetchHold&) = delete;
    PrefetchHold& operator=(const PrefetchHold&) = delete;
};
// Calls after failPrefetch(true) pass the hold, then fail with
// ERROR_NOT_ENOUGH_MEMORY without populating anything. prefetchCalls and
// prefetchBytes count the calls that passed the hold and the bytes their
// ranges asked for, failed calls included.
void failPrefetch(bool fail);
int prefetchCalls();
std::uint64_t prefetchBytes();

// Power and scheduling calls are recorded as "name(arguments)"; a function
// switched to fail returns its failure value and is recorded with " -> fail".
void setCallFails(const std::string& function, bool fails);
std::vector<std::string> recordedCalls();
void clearRecordedCalls();

} // namespace kelm::win32test

namespace kelm::win32test {

// The scripted network: what a URL answers, and what was sent.
struct ScriptedResponse
{
    int status = 200;
    std::string headers; // "Name: value" lines, CR LF after each
    std::string body;
};
void scriptUrl(const std::string& url, const ScriptedResponse& response);
struct SentRequest
{
    std::string source; // "wininet" or "urlmon"
    std::string verb;
    std::string url;
    std::string headers; // as sent, the cookie line included
    std::string body;
    DWORD threadId;
};
std::vector<SentRequest> takeSentRequests();
// WinINet handles opened and not yet closed.
int openInternetHandles();

struct CookieRecord
{
    std::string domain; // as the cookie named it, or the URL's host
    std::string path;
    std::string name;
    std::string value;
    bool secure;
    bool session; // no expiry: gone with the process
};
std::vector<CookieRecord> cookies();
// The next InternetSetCookieW calls fail with this error (0: succeed).
void setCookieFailure(DWORD error);
// Forgets scripts, sent requests, cookies, switches and handles.
void resetNetwork();

} // namespace kelm::win32test
