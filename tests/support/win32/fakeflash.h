#pragma once

// The Flash Player as a test fake: a control module (a PE image plus this
// companion library, loaded through the stand-in's loader) and an NPAPI
// plug-in image. Its code calls every system function through the import
// slots of its image, from worker threads where the player would.

#include "platform/win32/win32.h"
#include "win32/pegenerator.h"

#include <string>
#include <vector>

namespace kelm::fakeflash {

// The control's published identifiers.
extern const CLSID CLSID_ShockwaveFlash;
extern const IID IID_IShockwaveFlash;
extern const IID DIID__IShockwaveFlashEvents;

// The image of the control; tests may change it before installing.
kelm::testsupport::PeImageSpec controlImageSpec();
// The image of the plug-in: TrackPopupMenu and the menu calls of user32.
kelm::testsupport::PeImageSpec npapiImageSpec();
// Writes the image to folder/fileName and puts this library beside it as
// its code. Returns the image path, or an empty string.
std::string install(const std::string& folder, const std::string& fileName,
                    const kelm::testsupport::PeImageSpec& spec);

// Every call the control received, oldest first ("SetClientSite",
// "DoVerb -5", "put_WMode Direct", ...).
std::vector<std::string> calls();
void clearCalls();
// COM objects of the fake still alive: control, class factory, connection
// point. Zero once every reference has been released.
int liveObjects();
// Makes a method fail with hr (S_OK: succeed again). Names: "DllGetClassObject",
// "CreateInstance", "SetClientSite", "DoVerb", "Advise", "GetIDsOfNames",
// "Invoke", "LoadMovie", "FindConnectionPoint", "Unadvise", "QueryInterface:IShockwaveFlash",
// "QueryInterface:IConnectionPointContainer".
void setFailure(const std::string& method, HRESULT hr);
void clearFailures();
void setCallFunctionResult(const std::wstring& xml);
std::wstring lastReturnValue();
// The control window made by in-place activation, or null.
HWND controlWindow();
// The newest control's ReadyState property (4 once a movie is loaded).
void setReadyState(LONG state);

// Events into the advised sink, on the calling thread.
void fireFlashCall(const std::wstring& request);
void fireFsCommand(const std::wstring& command, const std::wstring& args);
void fireReadyStateChange(LONG state);
void fireProgress(LONG percent);

// A network request of the player, made on a worker thread through the
// control module's import slots.
struct FetchOptions
{
    bool moniker = false;      // URL moniker instead of WinINet
    bool lookUpByName = false; // WinINet functions taken from GetProcAddress
    std::string verb;          // empty: none given
    std::string headers;       // request headers for HttpSendRequestA
    std::string postData;
    DWORD readSize = 4096;
    bool onCallingThread = false; // for measuring: no worker thread
};
struct FetchResult
{
    bool ok = false;
    DWORD error = 0;   // last error of a failed WinINet call
    HRESULT hr = S_OK; // moniker path
    std::string body;
    std::vector<DWORD> slices; // bytes of each read
    DWORD threadId = 0;
    bool bindResultCleared = false; // moniker path: the binding set every out parameter
};
FetchResult fetch(HMODULE control, const std::string& url, const FetchOptions& options = {});

// Shows the player's right-click menu through the module's import slots, on
// a worker thread when asked, and returns what TrackPopupMenu returned.
int showContextMenu(HMODULE module, HWND owner, int x, int y, bool returnCommand,
                    bool onWorkerThread = false);

} // namespace kelm::fakeflash
