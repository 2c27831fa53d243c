// The game movie as a browser plug-in, for a real KelmTool process: a
// windowless plug-in for "application/x-shockwave-flash" that loads its src
// through the page (so the program's loader swap answers it), offers the
// movie's script functions (_zv_resolve, _zv_event, _tool_server_msg,
// PercentLoaded) and calls the program through the page's script functions,
// as the player does through ExternalInterface.
//
// It is driven through a folder named by KELM_MOVIE_DIR:
//   seen.jsonl  one JSON line for each thing the movie saw (its load, each
//               call from the program, each script it ran and the result),
//               with the process id of the program
//   onload.js   script run in the page once the movie has loaded
//   inbox/*.js  scripts run in the page in name order, then deleted
// Without KELM_MOVIE_DIR it only answers.
//
// The plug-in interface is declared here, as far as this file uses it.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------- interface

using NPError = int16_t;
using NPBool = unsigned char;
using NPUTF8 = char;
using NPIdentifier = void*;

// The browser passes this handle to every callback; pdata holds the Movie from newInstance until
// destroyInstance clears it.
struct NPP_t
{
    void* pdata;
    void* ndata;
};
using NPP = NPP_t*;

// Of these fields only url is read, in destroyStream; the rest keep the struct's layout.
struct NPStream
{
    void* pdata;
    void* ndata;
    const char* url;
    uint32_t end;
    uint32_t lastmodified;
    void* notifyData;
    const char* headers;
};

// The text is UTF8Length bytes and is never read as NUL-terminated here, so every use goes by the
// length.
struct NPString
{
    const NPUTF8* UTF8Characters;
    uint32_t UTF8Length;
};

// The enumerators take the values 0 to 6 in this order, and toJson and invoke compare against them
// directly.
enum NPVariantType { Void, Null, Bool, Int32, Double, String, Object };

struct NPObject;
struct NPVariant
{
    NPVariantType type;
    union {
        bool boolValue;
        int32_t intValue;
        double doubleValue;
        NPString stringValue;
        NPObject* objectValue;
    } value;
};

struct NPClass
{
    uint32_t structVersion;
    NPObject* (*allocate)(NPP, NPClass*);
    void (*deallocate)(NPObject*);
    void (*invalidate)(NPObject*);
    bool (*hasMethod)(NPObject*, NPIdentifier);
    bool (*invoke)(NPObject*, NPIdentifier, const NPVariant*, uint32_t, NPVariant*);
    bool (*invokeDefault)(NPObject*, const NPVariant*, uint32_t, NPVariant*);
    bool (*hasProperty)(NPObject*, NPIdentifier);
    bool (*getProperty)(NPObject*, NPIdentifier, NPVariant*);
    bool (*setProperty)(NPObject*, NPIdentifier, const NPVariant*);
    bool (*removeProperty)(NPObject*, NPIdentifier);
    bool (*enumerate)(NPObject*, NPIdentifier**, uint32_t*);
    bool (*construct)(NPObject*, const NPVariant*, uint32_t, NPVariant*);
};

struct NPObject
{
    NPClass* _class;
    uint32_t referenceCount;
};

using Fn = void (*)();
// Entries this file never calls are typed Fn only to hold their slot, so the entries it does call
// land at the right offsets; the field order must not change.
struct NPNetscapeFuncs
{
    uint16_t size;
    uint16_t version;
    Fn geturl, posturl, requestread, newstream, write, destroystream, status, uagent;
    void* (*memalloc)(uint32_t);
    void (*memfree)(void*);
    Fn memflush, reloadplugins, getJavaEnv, getJavaPeer, geturlnotify, posturlnotify;
    NPError (*getvalue)(NPP, int, void*);
    NPError (*setvalue)(NPP, int, void*);
    Fn invalidaterect, invalidateregion, forceredraw;
    NPIdentifier (*getstringidentifier)(const NPUTF8*);
    Fn getstringidentifiers, getintidentifier, identifierisstring;
    NPUTF8* (*utf8fromidentifier)(NPIdentifier);
    Fn intfromidentifier;
    NPObject* (*createobject)(NPP, NPClass*);
    NPObject* (*retainobject)(NPObject*);
    void (*releaseobject)(NPObject*);
    bool (*invoke)(NPP, NPObject*, NPIdentifier, const NPVariant*, uint32_t, NPVariant*);
    Fn invokeDefault;
    bool (*evaluate)(NPP, NPObject*, NPString*, NPVariant*);
    bool (*getproperty)(NPP, NPObject*, NPIdentifier, NPVariant*);
    Fn setproperty, removeproperty, hasproperty, hasmethod;
    void (*releasevariantvalue)(NPVariant*);
    Fn setexception, pushpopupsenabledstate, poppopupsenabledstate, enumerate, pluginthreadasynccall,
        construct, getvalueforurl, setvalueforurl, getauthenticationinfo;
    uint32_t (*scheduletimer)(NPP, uint32_t, NPBool, void (*)(NPP, uint32_t));
    void (*unscheduletimer)(NPP, uint32_t);
};

// Only the entries set in NP_Initialize are filled in; the rest stay as the browser passed them.
struct NPPluginFuncs
{
    uint16_t size;
    uint16_t version;
    NPError (*newp)(const char*, NPP, uint16_t, int16_t, char**, char**, void*);
    NPError (*destroy)(NPP, void**);
    NPError (*setwindow)(NPP, void*);
    NPError (*newstream)(NPP, const char*, NPStream*, NPBool, uint16_t*);
    NPError (*destroystream)(NPP, NPStream*, NPError);
    void (*asfile)(NPP, NPStream*, const char*);
    int32_t (*writeready)(NPP, NPStream*);
    int32_t (*write)(NPP, NPStream*, int32_t, int32_t, void*);
    void (*print)(NPP, void*);
    int16_t (*event)(NPP, void*);
    void (*urlnotify)(NPP, const char*, NPError, void*);
    void* javaClass;
    NPError (*getvalue)(NPP, int, void*);
    NPError (*setvalue)(NPP, int, void*);
};

// Selector numbers passed to getvalue and setvalue; they must equal the browser's values for these
// requests.
constexpr int kNPNVWindowNPObject = 15;
constexpr int kNPPVpluginNameString = 1;
constexpr int kNPPVpluginDescriptionString = 2;
constexpr int kNPPVpluginWindowBool = 3;
constexpr int kNPPVpluginNeedsXEmbed = 14;
constexpr int kNPPVpluginScriptableNPObject = 15;
constexpr uint16_t kNPNormal = 1;
constexpr NPError kOk = 0;
constexpr NPError kGenericError = 1;
constexpr NPError kInvalidParam = 9;

// Set in NP_Initialize; every helper uses it without a check, so no other entry point may run
// before that.
NPNetscapeFuncs* g_browser = nullptr;

// ---------------------------------------------------------------- the movie

struct Movie
{
    // Lets runScript and toJson reach the page from a Movie alone.
    NPP npp = nullptr;
    // Created on the first scriptable request in getValue and held with one reference that
    // destroyInstance releases.
    NPObject* scriptable = nullptr;
    std::string src;
    // Every byte streamed, held in memory; writeStream stops appending near 64 MiB.
    std::string body;
    // Set only by the first stream that ends with reason 0; pollInbox does nothing until then, so
    // inbox scripts never run before onload.js.
    bool loaded = false;
    // Zero means no timer was scheduled, and destroyInstance then has nothing to unschedule.
    uint32_t timer = 0;
};

// Empty when the variable is unset or empty, and every caller treats empty as "record nothing, run
// nothing".
std::string movieDir()
{
    const char* d = std::getenv("KELM_MOVIE_DIR");
    return d && *d ? std::string(d) : std::string();
}

std::string jsonString(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// One line of what the movie saw; `json` is a JSON value.
void record(const std::string& fn, const std::string& json)
{
    // The folder is read again on each call, so each line goes to wherever the variable points at
    // that moment.
    const std::string dir = movieDir();
    if (dir.empty())
        return;
    // Every copy of the program that loads the movie writes here: each line
    // names its process.
    const std::string line =
        "{\"pid\":" + std::to_string(::getpid()) + ",\"fn\":" + jsonString(fn) + ",\"arg\":" + json + "}\n";
    // Opened, appended and closed for each line, so every line goes out in one write and a crash
    // loses nothing already written; if the open fails, the line is dropped.
    if (FILE* f = std::fopen((dir + "/seen.jsonl").c_str(), "a")) {
        std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
    }
}

// Returns false only when the file cannot be opened; a read error ends the loop with whatever was
// read so far.
bool readFile(const std::string& path, std::string* out)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out->append(buf, n);
    std::fclose(f);
    return true;
}

// The caller owns the returned reference and must release it; null means the page window could not
// be obtained.
NPObject* pageWindow(NPP npp)
{
    NPObject* window = nullptr;
    if (g_browser->getvalue(npp, kNPNVWindowNPObject, &window) != kOk)
        return nullptr;
    return window;
}

// A script value as JSON, through the page's own JSON.stringify.
std::string toJson(NPP npp, const NPVariant& v)
{
    switch (v.type) {
    case Void:
    case Null:
        return "null";
    case Bool:
        return v.value.boolValue ? "true" : "false";
    case Int32:
        return std::to_string(v.value.intValue);
    case Double: {
        char buf[32];
        // %.17g gives enough digits for the double to read back exactly, so 0.1 prints as
        // 0.10000000000000001.
        std::snprintf(buf, sizeof buf, "%.17g", v.value.doubleValue);
        return buf;
    }
    case String:
        return jsonString(std::string(v.value.stringValue.UTF8Characters, v.value.stringValue.UTF8Length));
    case Object:
        break;
    }
    // Objects are turned into text by the page's JSON.stringify; if the window, JSON or the call
    // is missing or fails, the result stays "null".
    NPObject* window = pageWindow(npp);
    std::string out = "null";
    NPVariant json;
    if (window && g_browser->getproperty(npp, window, g_browser->getstringidentifier("JSON"), &json)) {
        NPVariant text;
        if (json.type == Object &&
            g_browser->invoke(npp, json.value.objectValue, g_browser->getstringidentifier("stringify"), &v, 1,
                              &text)) {
            // A non-string result, such as undefined for a function, also leaves "null".
            if (text.type == String)
                out.assign(text.value.stringValue.UTF8Characters, text.value.stringValue.UTF8Length);
            g_browser->releasevariantvalue(&text);
        }
        g_browser->releasevariantvalue(&json);
    }
    if (window)
        g_browser->releaseobject(window);
    return out;
}

// Runs the script in the page's window and records one "script" line with its name, whether
// evaluation succeeded, and the result as JSON.
void runScript(Movie* m, const std::string& name, const std::string& script)
{
    NPObject* window = pageWindow(m->npp);
    if (!window)
        return;
    NPString text{script.c_str(), uint32_t(script.size())};
    NPVariant result;
    // Preset so the variant is defined even if evaluate fails without writing it.
    result.type = Void;
    const bool ok = g_browser->evaluate(m->npp, window, &text, &result);
    record("script", "{\"name\":" + jsonString(name) + ",\"ok\":" + (ok ? "true" : "false") +
                         ",\"result\":" + (ok ? toJson(m->npp, result) : std::string("null")) + "}");
    // Released only on success, since a failed evaluate gives nothing to release.
    if (ok)
        g_browser->releasevariantvalue(&result);
    g_browser->releaseobject(window);
}

// A timer callback every 100 ms; it runs nothing before the movie has loaded or after pdata is
// cleared.
void pollInbox(NPP npp, uint32_t)
{
    auto* m = static_cast<Movie*>(npp->pdata);
    if (!m || !m->loaded)
        return;
    const std::string inbox = movieDir() + "/inbox";
    std::vector<std::string> names;
    if (DIR* d = opendir(inbox.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            // Keeps names longer than three characters that end in ".js", which leaves out ".",
            // ".." and a bare ".js".
            if (n.size() > 3 && n.compare(n.size() - 3, 3, ".js") == 0)
                names.push_back(n);
        }
        closedir(d);
    }
    // A plain byte-wise sort, so "10.js" runs before "9.js".
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        std::string script;
        const std::string path = inbox + "/" + n;
        // A file that cannot be read is skipped and left in place, so the next tick tries it
        // again.
        if (!readFile(path, &script))
            continue;
        ::unlink(path.c_str());
        // The file is deleted before it runs, so each script runs at most once even if its
        // evaluation fails.
        runScript(m, n, script);
    }
}

// ---------------------------------------------------------- script object

struct Scriptable
{
    // base comes first so a Scriptable and its NPObject share one address, which the cast in
    // invoke depends on.
    NPObject base;
    NPP npp;
};

// Methods the page may call; every one except PercentLoaded is recorded with its first argument.
const char* const kMethods[] = {"_zv_resolve", "_zv_event", "_tool_server_msg", "PercentLoaded"};

// The identifier's text is owned by the caller and freed with memfree; an identifier with no text
// gives "".
std::string methodName(NPIdentifier id)
{
    NPUTF8* s = g_browser->utf8fromidentifier(id);
    std::string out = s ? s : "";
    if (s)
        g_browser->memfree(s);
    return out;
}

NPObject* allocateScriptable(NPP npp, NPClass*)
{
    // The memory is zeroed, and npp is the only field set here.
    auto* o = static_cast<Scriptable*>(std::calloc(1, sizeof(Scriptable)));
    o->npp = npp;
    return &o->base;
}

void deallocateScriptable(NPObject* o)
{
    // free matches the calloc in allocateScriptable.
    std::free(o);
}

bool hasMethod(NPObject*, NPIdentifier id)
{
    const std::string n = methodName(id);
    return std::any_of(std::begin(kMethods), std::end(kMethods), [&](const char* m) { return n == m; });
}

// PercentLoaded always answers 100 and is not recorded. Other known methods record their first
// argument as JSON, or null with none, and return Void; an unknown name returns false.
bool invoke(NPObject* o, NPIdentifier id, const NPVariant* args, uint32_t argc, NPVariant* result)
{
    const std::string n = methodName(id);
    NPP npp = reinterpret_cast<Scriptable*>(o)->npp;
    result->type = Void;
    if (n == "PercentLoaded") {
        result->type = Int32;
        result->value.intValue = 100;
        return true;
    }
    if (!hasMethod(o, id))
        return false;
    record(n, argc > 0 ? toJson(npp, args[0]) : std::string("null"));
    return true;
}

// Reports no properties, so the page can reach only the methods.
bool noProperty(NPObject*, NPIdentifier)
{
    return false;
}

// A version 3 class table: the null entries for invalidate, invokeDefault, the property calls
// other than hasProperty, enumerate and construct are left to the browser.
NPClass g_scriptableClass = {3,
                             allocateScriptable,
                             deallocateScriptable,
                             nullptr,
                             hasMethod,
                             invoke,
                             nullptr,
                             noProperty,
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr};

// ------------------------------------------------------------ plug-in calls

NPError newInstance(const char*, NPP npp, uint16_t, int16_t argc, char** names, char** values, void*)
{
    // The Movie belongs to npp->pdata until destroyInstance deletes it.
    auto* m = new Movie;
    m->npp = npp;
    npp->pdata = m;
    std::string attrs = "{";
    for (int i = 0; i < argc; ++i) {
        const std::string n = names[i] ? names[i] : "";
        const std::string v = values[i] ? values[i] : "";
        if (n == "src")
            m->src = v;
        // Attributes become one JSON object with string values, e.g. src "a.swf" and width "10"
        // give {"src":"a.swf","width":"10"}.
        attrs += (i ? "," : "") + jsonString(n) + ":" + jsonString(v);
    }
    record("new", attrs + "}");
    g_browser->setvalue(npp, kNPPVpluginWindowBool, nullptr); // windowless
    // A repeating 100 ms timer runs only when the browser offers timers and a movie folder is set.
    if (g_browser->scheduletimer && !movieDir().empty())
        m->timer = g_browser->scheduletimer(npp, 100, 1, pollInbox);
    return kOk;
}

// The timer is stopped before the delete so pollInbox can never see a freed Movie; then the
// scriptable reference goes, the "destroy" line is written, and pdata is cleared.
NPError destroyInstance(NPP npp, void**)
{
    auto* m = static_cast<Movie*>(npp->pdata);
    if (!m)
        return kOk;
    if (m->timer && g_browser->unscheduletimer)
        g_browser->unscheduletimer(npp, m->timer);
    if (m->scriptable)
        g_browser->releaseobject(m->scriptable);
    record("destroy", jsonString(m->src));
    delete m;
    npp->pdata = nullptr;
    return kOk;
}

NPError setWindow(NPP, void*)
{
    return kOk;
}

// Normal mode makes the browser send the data in chunks through writeStream.
NPError newStream(NPP, const char*, NPStream*, NPBool, uint16_t* type)
{
    *type = kNPNormal;
    return kOk;
}

int32_t writeReady(NPP, NPStream*)
{
    // A large ready count, so the browser may hand over any chunk in one call.
    return 0x0fffffff;
}

// The length is always returned as consumed; the cap is checked before appending, so body can go
// over it by one chunk and later chunks are dropped.
int32_t writeStream(NPP npp, NPStream*, int32_t, int32_t len, void* buf)
{
    auto* m = static_cast<Movie*>(npp->pdata);
    if (m && m->body.size() < 64u * 1024 * 1024)
        m->body.append(static_cast<const char*>(buf), size_t(len));
    return len;
}

NPError destroyStream(NPP npp, NPStream* stream, NPError reason)
{
    auto* m = static_cast<Movie*>(npp->pdata);
    if (!m)
        return kOk;
    // Up to three leading bytes, reported only if all are printable ASCII, e.g. "abc"; otherwise
    // the head is "".
    const std::string head = m->body.substr(0, 3);
    bool printable = std::all_of(head.begin(), head.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
    record("load", "{\"url\":" + jsonString(stream && stream->url ? stream->url : "") +
                       ",\"bytes\":" + std::to_string(m->body.size()) +
                       ",\"head\":" + jsonString(printable ? head : std::string()) +
                       ",\"reason\":" + std::to_string(reason) + "}");
    // onload.js runs once, after the first stream that ends with reason 0; a later stream does not
    // run it again, and a failed stream leaves the movie not loaded.
    if (reason == kOk && !m->loaded) {
        m->loaded = true;
        std::string script;
        const std::string dir = movieDir();
        if (!dir.empty() && readFile(dir + "/onload.js", &script))
            runScript(m, "onload.js", script);
    }
    return kOk;
}

int16_t handleEvent(NPP, void*)
{
    return 0;
}

// Says no to XEmbed and hands out the scriptable object, creating it once and adding a reference
// for each request; any other request fails.
NPError getValue(NPP npp, int what, void* value)
{
    if (what == kNPPVpluginNeedsXEmbed) {
        *static_cast<NPBool*>(value) = 0;
        return kOk;
    }
    if (what == kNPPVpluginScriptableNPObject) {
        auto* m = static_cast<Movie*>(npp->pdata);
        if (!m)
            return kInvalidParam;
        if (!m->scriptable)
            m->scriptable = g_browser->createobject(npp, &g_scriptableClass);
        *static_cast<NPObject**>(value) = g_browser->retainobject(m->scriptable);
        return kOk;
    }
    return kGenericError;
}

} // namespace

extern "C" {

// Read as MIME type, extension and description, separated by colons.
__attribute__((visibility("default"))) const char* NP_GetMIMEDescription()
{
    return "application/x-shockwave-flash:swf:Movie stand-in";
}

// Reports only the plug-in's name and description; any other request fails.
__attribute__((visibility("default"))) NPError NP_GetValue(void*, int what, void* value)
{
    if (what == kNPPVpluginNameString) {
        *static_cast<const char**>(value) = "Shockwave Flash";
        return kOk;
    }
    if (what == kNPPVpluginDescriptionString) {
        *static_cast<const char**>(value) = "KelmTool movie stand-in";
        return kOk;
    }
    return kGenericError;
}

// Fails without a browser or plug-in table; otherwise it keeps the browser table and fills in only
// the entries listed, declaring version 27.
__attribute__((visibility("default"))) NPError NP_Initialize(NPNetscapeFuncs* browser, NPPluginFuncs* plugin)
{
    if (!browser || !plugin)
        return kInvalidParam;
    g_browser = browser;
    plugin->version = 27;
    plugin->newp = newInstance;
    plugin->destroy = destroyInstance;
    plugin->setwindow = setWindow;
    plugin->newstream = newStream;
    plugin->destroystream = destroyStream;
    plugin->writeready = writeReady;
    plugin->write = writeStream;
    plugin->event = handleEvent;
    plugin->getvalue = getValue;
    return kOk;
}

// Holds no process-wide resources, so shutdown has nothing to undo.
__attribute__((visibility("default"))) NPError NP_Shutdown()
{
    return kOk;
}
}
