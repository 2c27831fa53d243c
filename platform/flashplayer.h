#pragma once

// What the program relies on of Adobe Flash Player, an outside component: the
// ActiveX control file and the NPAPI plug-in. One place for the identifiers,
// names and values that the game host, the bridge and the native libraries use.

#include <QLatin1String>
#include <QString>

#include <cstdint>

namespace kelm {
namespace flashplayer {

// A COM GUID laid out as the Windows GUID structure.
struct Guid
{
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];
};

constexpr bool operator==(const Guid& a, const Guid& b)
{
    if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3)
        return false;
    for (int i = 0; i < 8; ++i) {
        if (a.data4[i] != b.data4[i])
            return false;
    }
    return true;
}

// Registry form, upper case with braces: "{D27CDB6E-AE6D-11CF-96B8-444553540000}".
inline QString guidText(const Guid& g)
{
    auto hex = [](unsigned v, int width) {
        return QStringLiteral("%1").arg(v, width, 16, QLatin1Char('0')).toUpper();
    };
    QString s = QLatin1Char('{') + hex(g.data1, 8) + QLatin1Char('-') + hex(g.data2, 4) + QLatin1Char('-') +
                hex(g.data3, 4) + QLatin1Char('-') + hex(g.data4[0], 2) + hex(g.data4[1], 2) +
                QLatin1Char('-');
    for (int i = 2; i < 8; ++i)
        s += hex(g.data4[i], 2);
    return s + QLatin1Char('}');
}

// The control's class, asked of the file's class-object export.
constexpr Guid CLSID_ShockwaveFlash = {
    0xD27CDB6E, 0xAE6D, 0x11CF, {0x96, 0xB8, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
constexpr const char* kClsidShockwaveFlashText = "{D27CDB6E-AE6D-11CF-96B8-444553540000}";
// Interfaces of the COM protocol: the class factory asked of DllGetClassObject,
// and the object interface the created control must answer.
constexpr Guid IID_IClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr Guid IID_IOleObject = {
    0x00000112, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The control file: an .ocx in this folder beside the program, loaded as a plain
// 64-bit DLL from its own folder; it exports the class object and carries the
// type library of the dispatch interface, whose type information resolves members.
constexpr const char* kControlFolder = "tarnax";
constexpr const char* kControlFileSuffix = ".ocx";
constexpr const char* kClassObjectExport = "DllGetClassObject";
constexpr const char* kDispatchInterface = "IShockwaveFlash";

// Imports of the control module that the program replaces: its network and
// menu calls go through them, on the player's own threads.
constexpr const char* kUrlmonDll = "urlmon.dll";
constexpr const char* kCreateUrlMoniker = "CreateURLMoniker";
constexpr const char* kUser32Dll = "user32.dll";
constexpr const char* kTrackPopupMenu = "TrackPopupMenu";
// With this flag set the menu call returns the chosen command id, which the
// player acts on; 0 means nothing was chosen.
constexpr std::uint32_t TPM_RETURNCMD = 0x0100;
constexpr int kNoMenuCommand = 0;

// ExternalInterface: the movie's calls arrive as this event carrying an invoke
// request; answers go back through SetReturnValue; CallFunction calls the movie.
constexpr const char* kFlashCallEvent = "FlashCall";
constexpr const char* kSetReturnValue = "SetReturnValue";
constexpr const char* kCallFunction = "CallFunction";
// Element and attribute names of the player's XML requests and values.
namespace xml {
constexpr const char* kInvoke = "invoke";
constexpr const char* kName = "name";
constexpr const char* kReturnType = "returntype";
constexpr const char* kReturnTypeXml = "xml";
constexpr const char* kArguments = "arguments";
constexpr const char* kNull = "null";
constexpr const char* kTrue = "true";
constexpr const char* kFalse = "false";
constexpr const char* kNumber = "number";
constexpr const char* kString = "string";
constexpr const char* kArray = "array";
constexpr const char* kObject = "object";
constexpr const char* kProperty = "property";
constexpr const char* kId = "id";
} // namespace xml

// The control's ReadyState property once the movie has loaded.
constexpr const char* kReadyStateProperty = "ReadyState";
constexpr int kReadyStateComplete = 4;

// In the embedded browser the player is an `embed` element whose "src" names
// the game's loader movie; PercentLoaded() answers a number while it lives.
constexpr const char* kEmbedElement = "embed";
constexpr const char* kEmbedSourceAttribute = "src";
constexpr const char* kLoaderMovie = "Loading.swf";
constexpr const char* kPercentLoaded = "PercentLoaded";

// Module base names of the player, compared without regard to case: the NPAPI
// plug-in's begins with "NPSWF"; any module of the player begins with that or "Flash".
constexpr const char* kNpapiModulePrefix = "NPSWF";
constexpr const char* kPlayerModulePrefix = "Flash";

inline bool isNpapiModuleName(const QString& baseName)
{
    return baseName.startsWith(QLatin1String(kNpapiModulePrefix), Qt::CaseInsensitive);
}

inline bool isPlayerModuleName(const QString& baseName)
{
    return isNpapiModuleName(baseName) ||
           baseName.startsWith(QLatin1String(kPlayerModulePrefix), Qt::CaseInsensitive);
}

} // namespace flashplayer
} // namespace kelm
