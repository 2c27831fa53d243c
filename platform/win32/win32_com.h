/*
 * Declares the COM, OLE and automation binary interface as plain C++ structs. Each interface
 * struct has no data and only pure virtual methods, so an object's memory starts with one vtable
 * pointer whose slots follow declaration order, base interface first. That lets objects built here
 * and objects handed in by the system call each other. IUnknown is the root of every interface.
 * VARIANT and DISPPARAMS carry the values for IDispatch::Invoke. The stream, moniker, bind context
 * and bind-status callback types work together to fetch a URL's data into IStream or HGLOBAL
 * memory.
 */
#pragma once

// COM and OLE: the interfaces our code implements or calls, with the SDK's
// method order; GUIDs, BSTR, VARIANT, DISPPARAMS, type libraries, HGLOBAL
// streams, bind contexts and the task allocator.

#include "platform/win32/win32_base.h"
#include "platform/win32/win32_user.h"

// Both macros declare a virtual method with the STDMETHODCALLTYPE calling convention. STDMETHOD
// always returns HRESULT, while STDMETHOD_ lets the slot return another type, as AddRef and
// Release do.
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
// Makes every method pure virtual, so an implementer must override each slot; a missing one leaves
// the class abstract and stops compilation.
#define PURE = 0

// OLECHAR is wchar_t, so LPOLESTR, LPCOLESTR and BSTR all point to wide-character text.
typedef wchar_t OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
// BSTR is typed as a bare OLECHAR pointer, so the compiler accepts any wide string here. Only
// pointers from SysAllocString or SysAllocStringLen should reach SysStringLen, SysStringByteLen or
// SysFreeString.
typedef OLECHAR* BSTR;
typedef unsigned short VARTYPE;
// Uses -1 for true, as VARIANT_TRUE shows. Converting a C++ bool straight to VARIANT_BOOL gives 1,
// which compares unequal to VARIANT_TRUE.
typedef short VARIANT_BOOL;
typedef LONG DISPID;
typedef LONG MEMBERID;
typedef float FLOAT;
typedef double DOUBLE;
typedef double DATE;
typedef std::uint16_t CLIPFORMAT;
typedef DWORD OLE_COLOR;
typedef ULONG PROPID;
typedef LONGLONG LARGE_INTEGER_VALUE;

// Only QuadPart exists, so offsets go in and out as one signed 64-bit value, as in IStream::Seek's
// move argument.
union LARGE_INTEGER {
    LONGLONG QuadPart;
};
union ULARGE_INTEGER {
    ULONGLONG QuadPart;
};
// The 64-bit time value is split into two halves and is rebuilt as (ULONGLONG(dwHighDateTime) <<
// 32) | dwLowDateTime. For example, a high of 1 and a low of 0 gives 4294967296.
struct FILETIME
{
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

// HRESULTs of COM, OLE and automation.
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110u)
// Each failure code is written unsigned with a u suffix and then cast to the signed HRESULT, so
// its set high bit makes the value negative, which is how COM marks a failure.
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111u)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154u)
#define OLE_E_NOT_INPLACEACTIVE ((HRESULT)0x80040010u)
#define OLE_E_NOCONNECTION ((HRESULT)0x80040004u)
#define CONNECT_E_NOCONNECTION ((HRESULT)0x80040200u)
#define CONNECT_E_CANNOTCONNECT ((HRESULT)0x80040202u)
#define INPLACE_E_NOTOOLSPACE ((HRESULT)0x800401A1u)
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106u)
#define DISP_E_UNKNOWNINTERFACE ((HRESULT)0x80020001u)
#define DISP_E_MEMBERNOTFOUND ((HRESULT)0x80020003u)
#define DISP_E_PARAMNOTFOUND ((HRESULT)0x80020004u)
#define DISP_E_TYPEMISMATCH ((HRESULT)0x80020005u)
#define DISP_E_UNKNOWNNAME ((HRESULT)0x80020006u)
#define DISP_E_BADVARTYPE ((HRESULT)0x80020008u)
#define DISP_E_EXCEPTION ((HRESULT)0x80020009u)
#define DISP_E_OVERFLOW ((HRESULT)0x8002000Au)
#define DISP_E_BADINDEX ((HRESULT)0x8002000Bu)
#define DISP_E_BADPARAMCOUNT ((HRESULT)0x8002000Eu)
#define TYPE_E_ELEMENTNOTFOUND ((HRESULT)0x8002802Bu)
#define TYPE_E_CANTLOADLIBRARY ((HRESULT)0x80029C4Au)
// Has no u suffix and its high bit is clear, so this is a success code. A bind call that returns
// it has not finished; the data arrives later through the IBindStatusCallback methods.
#define MK_S_ASYNCHRONOUS ((HRESULT)0x000401E8)
#define STG_E_INVALIDFUNCTION ((HRESULT)0x80030001u)
#define STG_E_INVALIDPOINTER ((HRESULT)0x80030009u)
#define INET_E_RESOURCE_NOT_FOUND ((HRESULT)0x800C0005u)
#define INET_E_DOWNLOAD_FAILURE ((HRESULT)0x800C0008u)

extern "C" {
// Declared with C linkage, so the names are not mangled and the definitions live outside this
// header. QueryInterface implementations compare riid against these constants.
extern const IID IID_NULL;
extern const IID IID_IUnknown;
extern const IID IID_IClassFactory;
extern const IID IID_IDispatch;
extern const IID IID_ITypeInfo;
extern const IID IID_ITypeLib;
extern const IID IID_IOleObject;
extern const IID IID_IOleWindow;
extern const IID IID_IOleInPlaceObject;
extern const IID IID_IOleInPlaceActiveObject;
extern const IID IID_IOleClientSite;
extern const IID IID_IOleInPlaceSite;
extern const IID IID_IOleInPlaceUIWindow;
extern const IID IID_IOleInPlaceFrame;
extern const IID IID_IOleControlSite;
extern const IID IID_IServiceProvider;
extern const IID IID_IConnectionPointContainer;
extern const IID IID_IConnectionPoint;
extern const IID IID_IPersist;
extern const IID IID_IPersistStream;
extern const IID IID_IMoniker;
extern const IID IID_IBindCtx;
extern const IID IID_ISequentialStream;
extern const IID IID_IStream;
extern const IID IID_IBinding;
extern const IID IID_IBindStatusCallback;
extern const IID IID_IHttpNegotiate;
}

// By COM rule, a successful QueryInterface returns a pointer that has already been AddRef'd, and
// the caller owes one Release for it. The counts returned by AddRef and Release are not a reliable
// indication of object lifetime.
struct IUnknown
{
    STDMETHOD(QueryInterface)(REFIID riid, void** object) PURE;
    STDMETHOD_(ULONG, AddRef)() PURE;
    STDMETHOD_(ULONG, Release)() PURE;
};
typedef IUnknown* LPUNKNOWN;

// A non-null outer asks for aggregation; an object that refuses it answers CLASS_E_NOAGGREGATION.
struct IClassFactory : public IUnknown
{
    STDMETHOD(CreateInstance)(IUnknown* outer, REFIID riid, void** object) PURE;
    STDMETHOD(LockServer)(BOOL lock) PURE;
};

// Automation.
#define VT_EMPTY 0
// These tags go in VARIANT::vt and name which union member holds the value.
#define VT_NULL 1
#define VT_I2 2
#define VT_I4 3
#define VT_R4 4
#define VT_R8 5
#define VT_BSTR 8
#define VT_DISPATCH 9
#define VT_ERROR 10
#define VT_BOOL 11
#define VT_VARIANT 12
#define VT_UNKNOWN 13
#define VT_I1 16
#define VT_UI1 17
#define VT_UI2 18
#define VT_UI4 19
#define VT_I8 20
#define VT_UI8 21
#define VT_INT 22
#define VT_UINT 23
// Is OR'ed with a base tag to mean the union holds a pointer in byref. For example, VT_BYREF |
// VT_I4 is 0x4003 and points to a LONG.
#define VT_BYREF 0x4000

// Forward declared so VARIANT can hold an IDispatch pointer before IDispatch is defined below.
struct IDispatch;

// vt and the three reserved WORDs take 8 bytes, so the value union starts at offset 8. Only the
// member named by vt is meaningful; reading another one reinterprets the same bits.
struct VARIANT
{
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        HRESULT scode;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        VARIANT* pvarVal;
        CHAR cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        void* byref;
    };
};
typedef VARIANT VARIANTARG;
// These accessors take a pointer to the VARIANT, so call them as V_I4(&v), not V_I4(v).
#define V_VT(v) ((v)->vt)
#define V_BSTR(v) ((v)->bstrVal)
#define V_I4(v) ((v)->lVal)
#define V_BOOL(v) ((v)->boolVal)
#define V_DISPATCH(v) ((v)->pdispVal)
#define V_UNKNOWN(v) ((v)->punkVal)

struct DISPPARAMS
{
    VARIANTARG* rgvarg; // arguments in reverse order: the last one first
    // When present, rgdispidNamedArgs[i] gives the DISPID of rgvarg[i], and the named arguments
    // fill the first cNamedArgs slots of rgvarg. A property put passes one named argument,
    // DISPID_PROPERTYPUT.
    DISPID* rgdispidNamedArgs;
    // For a call f(a, b) with no named arguments, rgvarg[0] is b, rgvarg[1] is a and cArgs is 2.
    UINT cArgs;
    UINT cNamedArgs;
};

// Is filled by Invoke when it returns DISP_E_EXCEPTION. The BSTR fields then belong to the caller.
struct EXCEPINFO
{
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    PVOID pvReserved;
    HRESULT(STDMETHODCALLTYPE* pfnDeferredFillIn)(EXCEPINFO*);
    HRESULT scode;
};

// These are bit flags for Invoke's flags argument. Callers may OR them, as in DISPATCH_METHOD |
// DISPATCH_PROPERTYGET, which is 3.
#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2
#define DISPATCH_PROPERTYPUT 0x4
#define DISPATCH_PROPERTYPUTREF 0x8
// The negative DISPIDs are reserved by automation. The ambient ones are properties a control reads
// through the IDispatch of its client site.
#define DISPID_UNKNOWN (-1)
#define DISPID_VALUE 0
#define DISPID_PROPERTYPUT (-3)
#define DISPID_AMBIENT_USERMODE (-709)
#define DISPID_AMBIENT_UIDEAD (-710)
#define DISPID_AMBIENT_SHOWGRABHANDLES (-711)
#define DISPID_AMBIENT_SHOWHATCHING (-712)
#define DISPID_AMBIENT_SUPPORTSMNEMONICS (-714)
#define DISPID_AMBIENT_AUTOCLIP (-715)
// LCID values for the lcid arguments of GetIDsOfNames, Invoke and GetTypeInfo.
#define LOCALE_SYSTEM_DEFAULT 0x0800
#define LOCALE_USER_DEFAULT 0x0400

struct ITypeInfo;
struct ITypeLib;

// GetIDsOfNames turns member names into DISPIDs, one per name, and Invoke then calls by DISPID. By
// automation rule, riid in both is IID_NULL.
struct IDispatch : public IUnknown
{
    STDMETHOD(GetTypeInfoCount)(UINT* count) PURE;
    STDMETHOD(GetTypeInfo)(UINT index, LCID lcid, ITypeInfo** info) PURE;
    STDMETHOD(GetIDsOfNames)(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) PURE;
    STDMETHOD(Invoke)
    (DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
     UINT* argError) PURE;
};

// Structures of type information our code never reads stay opaque.
struct TYPEATTR;
struct FUNCDESC;
struct VARDESC;
struct TLIBATTR;
struct ITypeComp;
typedef DWORD HREFTYPE;
// The enumerators count up from 0, so TKIND_ENUM is 0 and TKIND_COCLASS is 5.
enum TYPEKIND { TKIND_ENUM, TKIND_RECORD, TKIND_MODULE, TKIND_INTERFACE, TKIND_DISPATCH, TKIND_COCLASS };
// The values are the same bits as DISPATCH_METHOD, DISPATCH_PROPERTYGET, DISPATCH_PROPERTYPUT and
// DISPATCH_PROPERTYPUTREF.
enum INVOKEKIND {
    INVOKE_FUNC = 1,
    INVOKE_PROPERTYGET = 2,
    INVOKE_PROPERTYPUT = 4,
    INVOKE_PROPERTYPUTREF = 8
};

// Each TYPEATTR, FUNCDESC or VARDESC handed out by a Get method is returned through the matching
// Release method on the same ITypeInfo. The structs are opaque here, so only their pointers pass
// through this code.
struct ITypeInfo : public IUnknown
{
    STDMETHOD(GetTypeAttr)(TYPEATTR** attr) PURE;
    STDMETHOD(GetTypeComp)(ITypeComp** comp) PURE;
    STDMETHOD(GetFuncDesc)(UINT index, FUNCDESC** desc) PURE;
    STDMETHOD(GetVarDesc)(UINT index, VARDESC** desc) PURE;
    STDMETHOD(GetNames)(MEMBERID id, BSTR* names, UINT maxNames, UINT* count) PURE;
    STDMETHOD(GetRefTypeOfImplType)(UINT index, HREFTYPE* ref) PURE;
    STDMETHOD(GetImplTypeFlags)(UINT index, INT* flags) PURE;
    STDMETHOD(GetIDsOfNames)(LPOLESTR* names, UINT count, MEMBERID* ids) PURE;
    STDMETHOD(Invoke)
    (PVOID instance, MEMBERID id, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
     UINT* argError) PURE;
    STDMETHOD(GetDocumentation)(MEMBERID id, BSTR* name, BSTR* doc, DWORD* helpContext, BSTR* helpFile) PURE;
    STDMETHOD(GetDllEntry)(MEMBERID id, INVOKEKIND kind, BSTR* dll, BSTR* name, WORD* ordinal) PURE;
    STDMETHOD(GetRefTypeInfo)(HREFTYPE ref, ITypeInfo** info) PURE;
    STDMETHOD(AddressOfMember)(MEMBERID id, INVOKEKIND kind, PVOID* address) PURE;
    STDMETHOD(CreateInstance)(IUnknown* outer, REFIID riid, PVOID* object) PURE;
    STDMETHOD(GetMops)(MEMBERID id, BSTR* mops) PURE;
    STDMETHOD(GetContainingTypeLib)(ITypeLib** lib, UINT* index) PURE;
    STDMETHOD_(void, ReleaseTypeAttr)(TYPEATTR* attr) PURE;
    STDMETHOD_(void, ReleaseFuncDesc)(FUNCDESC* desc) PURE;
    STDMETHOD_(void, ReleaseVarDesc)(VARDESC* desc) PURE;
};

// GetTypeInfoCount returns a plain UINT with no failure code. Valid indexes for GetTypeInfo and
// GetTypeInfoType run from 0 to count minus 1.
struct ITypeLib : public IUnknown
{
    STDMETHOD_(UINT, GetTypeInfoCount)() PURE;
    STDMETHOD(GetTypeInfo)(UINT index, ITypeInfo** info) PURE;
    STDMETHOD(GetTypeInfoType)(UINT index, TYPEKIND* kind) PURE;
    STDMETHOD(GetTypeInfoOfGuid)(REFGUID guid, ITypeInfo** info) PURE;
    STDMETHOD(GetLibAttr)(TLIBATTR** attr) PURE;
    STDMETHOD(GetTypeComp)(ITypeComp** comp) PURE;
    STDMETHOD(GetDocumentation)(INT index, BSTR* name, BSTR* doc, DWORD* helpContext, BSTR* helpFile) PURE;
    STDMETHOD(IsName)(LPOLESTR name, ULONG hash, BOOL* found) PURE;
    STDMETHOD(FindName)(LPOLESTR name, ULONG hash, ITypeInfo** infos, MEMBERID* ids, USHORT* found) PURE;
    STDMETHOD_(void, ReleaseTLibAttr)(TLIBATTR* attr) PURE;
};

// REGKIND_NONE loads the library without writing registry entries.
enum REGKIND { REGKIND_DEFAULT, REGKIND_REGISTER, REGKIND_NONE };
// Reads the type library embedded in an image file (resource "TYPELIB", 1).
STDAPI LoadTypeLibEx(LPCOLESTR file, REGKIND kind, ITypeLib** lib);

KELM_WIN32_API BSTR WINAPI SysAllocString(const OLECHAR* text);
KELM_WIN32_API BSTR WINAPI SysAllocStringLen(const OLECHAR* text, UINT length);
KELM_WIN32_API void WINAPI SysFreeString(BSTR text);
KELM_WIN32_API UINT WINAPI SysStringLen(BSTR text);
KELM_WIN32_API UINT WINAPI SysStringByteLen(BSTR text);
KELM_WIN32_API void WINAPI VariantInit(VARIANTARG* v);
STDAPI VariantClear(VARIANTARG* v);
STDAPI VariantCopy(VARIANTARG* destination, const VARIANTARG* source);
// A flag for VariantChangeType that stops it from reading an object's DISPID_VALUE property when
// converting a VT_DISPATCH or VT_UNKNOWN source.
#define VARIANT_NOVALUEPROP 0x1
STDAPI VariantChangeType(VARIANTARG* destination, const VARIANTARG* source, USHORT flags, VARTYPE vt);

// By COM convention, out-parameter strings such as those from GetUserType, GetDisplayName and
// BeginningTransaction are allocated with CoTaskMemAlloc, and the receiver frees them with
// CoTaskMemFree.
KELM_WIN32_API LPVOID WINAPI CoTaskMemAlloc(SIZE_T bytes);
KELM_WIN32_API void WINAPI CoTaskMemFree(LPVOID memory);
// Each successful OleInitialize or CoInitializeEx on a thread is paired with one OleUninitialize
// or CoUninitialize on that thread. Asking for a different threading model than the thread already
// has yields RPC_E_CHANGED_MODE.
STDAPI OleInitialize(LPVOID reserved);
KELM_WIN32_API void WINAPI OleUninitialize();
#define COINIT_APARTMENTTHREADED 0x2
#define COINIT_MULTITHREADED 0x0
STDAPI CoInitializeEx(LPVOID reserved, DWORD flags);
KELM_WIN32_API void WINAPI CoUninitialize();

// OLE embedding.
struct OLEINPLACEFRAMEINFO
{
    UINT cb;
    BOOL fMDIApp;
    HWND hwndFrame;
    void* haccel;
    UINT cAccelEntries;
};
typedef OLEINPLACEFRAMEINFO* LPOLEINPLACEFRAMEINFO;
struct OLEMENUGROUPWIDTHS
{
    LONG width[6];
};
// Each RECT field holds the border width on that side, not a coordinate.
typedef RECT BORDERWIDTHS;
typedef const RECT* LPCBORDERWIDTHS;
typedef HANDLE HOLEMENU;
struct POINTF
{
    FLOAT x;
    FLOAT y;
};

// Negative verbs are standard actions. Zero and positive verbs are defined by the object, with 0
// as its primary verb.
#define OLEIVERB_PRIMARY 0
#define OLEIVERB_SHOW (-1)
#define OLEIVERB_OPEN (-2)
#define OLEIVERB_HIDE (-3)
#define OLEIVERB_UIACTIVATE (-4)
#define OLEIVERB_INPLACEACTIVATE (-5)
#define OLECLOSE_SAVEIFDIRTY 0
#define OLECLOSE_NOSAVE 1
// Is the aspect passed to SetExtent and GetExtent, whose SIZEL is in HIMETRIC units of 0.01 mm.
// For example, 100 pixels at 96 dpi is 100 / 96 * 2540, about 2646.
#define DVASPECT_CONTENT 1

struct IMoniker;
struct IOleContainer;
struct IEnumOLEVERB;
struct IEnumSTATDATA;
struct IAdviseSink;
struct IDataObject;
struct LOGPALETTE;

struct IOleClientSite : public IUnknown
{
    STDMETHOD(SaveObject)() PURE;
    STDMETHOD(GetMoniker)(DWORD assign, DWORD which, IMoniker** moniker) PURE;
    STDMETHOD(GetContainer)(IOleContainer** container) PURE;
    STDMETHOD(ShowObject)() PURE;
    STDMETHOD(OnShowWindow)(BOOL show) PURE;
    STDMETHOD(RequestNewObjectLayout)() PURE;
};

// To host an object in place, a container calls SetClientSite, then DoVerb with
// OLEIVERB_INPLACEACTIVATE, a parent HWND and a rect. The object then calls back into the site's
// IOleInPlaceSite methods. Close followed by SetClientSite(nullptr) drops the object's reference
// to the site.
struct IOleObject : public IUnknown
{
    STDMETHOD(SetClientSite)(IOleClientSite* site) PURE;
    STDMETHOD(GetClientSite)(IOleClientSite** site) PURE;
    STDMETHOD(SetHostNames)(LPCOLESTR app, LPCOLESTR object) PURE;
    STDMETHOD(Close)(DWORD saveOption) PURE;
    STDMETHOD(SetMoniker)(DWORD which, IMoniker* moniker) PURE;
    STDMETHOD(GetMoniker)(DWORD assign, DWORD which, IMoniker** moniker) PURE;
    STDMETHOD(InitFromData)(IDataObject* data, BOOL creation, DWORD reserved) PURE;
    STDMETHOD(GetClipboardData)(DWORD reserved, IDataObject** data) PURE;
    STDMETHOD(DoVerb)(LONG verb, LPMSG msg, IOleClientSite* site, LONG index, HWND parent, LPCRECT rect) PURE;
    STDMETHOD(EnumVerbs)(IEnumOLEVERB** verbs) PURE;
    STDMETHOD(Update)() PURE;
    STDMETHOD(IsUpToDate)() PURE;
    STDMETHOD(GetUserClassID)(CLSID* clsid) PURE;
    STDMETHOD(GetUserType)(DWORD form, LPOLESTR* type) PURE;
    STDMETHOD(SetExtent)(DWORD aspect, SIZEL* size) PURE;
    STDMETHOD(GetExtent)(DWORD aspect, SIZEL* size) PURE;
    STDMETHOD(Advise)(IAdviseSink* sink, DWORD* connection) PURE;
    STDMETHOD(Unadvise)(DWORD connection) PURE;
    STDMETHOD(EnumAdvise)(IEnumSTATDATA** advise) PURE;
    STDMETHOD(GetMiscStatus)(DWORD aspect, DWORD* status) PURE;
    STDMETHOD(SetColorScheme)(LOGPALETTE* palette) PURE;
};

// Is the base of the in-place interfaces. GetWindow returns the HWND that each one is tied to.
struct IOleWindow : public IUnknown
{
    STDMETHOD(GetWindow)(HWND* window) PURE;
    STDMETHOD(ContextSensitiveHelp)(BOOL enterMode) PURE;
};

struct IOleInPlaceObject : public IOleWindow
{
    STDMETHOD(InPlaceDeactivate)() PURE;
    STDMETHOD(UIDeactivate)() PURE;
    // position places the object's window, and clip is the visible part of it; both are in the
    // parent window's client coordinates.
    STDMETHOD(SetObjectRects)(LPCRECT position, LPCRECT clip) PURE;
    STDMETHOD(ReactivateAndUndo)() PURE;
};

struct IOleInPlaceActiveObject : public IOleWindow
{
    // Returns S_OK when the object consumed the message and S_FALSE otherwise. The host calls it
    // before its own TranslateMessage and DispatchMessage.
    STDMETHOD(TranslateAccelerator)(LPMSG msg) PURE;
    STDMETHOD(OnFrameWindowActivate)(BOOL activate) PURE;
    STDMETHOD(OnDocWindowActivate)(BOOL activate) PURE;
    // The parameter names IOleInPlaceUIWindow with the struct keyword because that interface is
    // declared only further down.
    STDMETHOD(ResizeBorder)(LPCRECT border, struct IOleInPlaceUIWindow* window, BOOL frameWindow) PURE;
    STDMETHOD(EnableModeless)(BOOL enable) PURE;
};

struct IOleInPlaceUIWindow : public IOleWindow
{
    STDMETHOD(GetBorder)(LPRECT border) PURE;
    STDMETHOD(RequestBorderSpace)(LPCBORDERWIDTHS widths) PURE;
    STDMETHOD(SetBorderSpace)(LPCBORDERWIDTHS widths) PURE;
    STDMETHOD(SetActiveObject)(IOleInPlaceActiveObject* object, LPCOLESTR name) PURE;
};

struct IOleInPlaceFrame : public IOleInPlaceUIWindow
{
    STDMETHOD(InsertMenus)(HMENU shared, OLEMENUGROUPWIDTHS* widths) PURE;
    STDMETHOD(SetMenu)(HMENU shared, HOLEMENU oleMenu, HWND activeObject) PURE;
    STDMETHOD(RemoveMenus)(HMENU shared) PURE;
    STDMETHOD(SetStatusText)(LPCOLESTR text) PURE;
    // Is a separate slot from IOleInPlaceActiveObject::EnableModeless, because the two belong to
    // different interfaces with their own vtables.
    STDMETHOD(EnableModeless)(BOOL enable) PURE;
    STDMETHOD(TranslateAccelerator)(LPMSG msg, WORD id) PURE;
};

struct IOleInPlaceSite : public IOleWindow
{
    STDMETHOD(CanInPlaceActivate)() PURE;
    STDMETHOD(OnInPlaceActivate)() PURE;
    STDMETHOD(OnUIActivate)() PURE;
    // By COM rule, the returned frame and document pointers are AddRef'd, and the document may be
    // null when the frame also serves as the document window.
    STDMETHOD(GetWindowContext)
    (IOleInPlaceFrame** frame, IOleInPlaceUIWindow** document, LPRECT position, LPRECT clip,
     LPOLEINPLACEFRAMEINFO info) PURE;
    STDMETHOD(Scroll)(SIZE extent) PURE;
    STDMETHOD(OnUIDeactivate)(BOOL undoable) PURE;
    STDMETHOD(OnInPlaceDeactivate)() PURE;
    STDMETHOD(DiscardUndoState)() PURE;
    STDMETHOD(DeactivateAndUndo)() PURE;
    STDMETHOD(OnPosRectChange)(LPCRECT position) PURE;
};

struct IOleControlSite : public IUnknown
{
    STDMETHOD(OnControlInfoChanged)() PURE;
    STDMETHOD(LockInPlaceActive)(BOOL lock) PURE;
    STDMETHOD(GetExtendedControl)(IDispatch** control) PURE;
    // flags choose the direction of the conversion between HIMETRIC points and container points.
    STDMETHOD(TransformCoords)(POINT* himetric, POINTF* container, DWORD flags) PURE;
    STDMETHOD(TranslateAccelerator)(LPMSG msg, DWORD modifiers) PURE;
    STDMETHOD(OnFocus)(BOOL gotFocus) PURE;
    STDMETHOD(ShowPropertyFrame)() PURE;
};

struct IServiceProvider : public IUnknown
{
    STDMETHOD(QueryService)(REFGUID service, REFIID riid, void** object) PURE;
};

struct IEnumConnectionPoints;
struct IEnumConnections;
struct IConnectionPointContainer;

// Advise hands back a cookie, and Unadvise takes that same cookie to end the connection. A sink
// without the connection interface gives CONNECT_E_CANNOTCONNECT.
struct IConnectionPoint : public IUnknown
{
    STDMETHOD(GetConnectionInterface)(IID* iid) PURE;
    STDMETHOD(GetConnectionPointContainer)(IConnectionPointContainer** container) PURE;
    STDMETHOD(Advise)(IUnknown* sink, DWORD* cookie) PURE;
    STDMETHOD(Unadvise)(DWORD cookie) PURE;
    STDMETHOD(EnumConnections)(IEnumConnections** connections) PURE;
};

struct IConnectionPointContainer : public IUnknown
{
    STDMETHOD(EnumConnectionPoints)(IEnumConnectionPoints** points) PURE;
    // riid is the outgoing event interface. An unsupported one gives CONNECT_E_NOCONNECTION.
    STDMETHOD(FindConnectionPoint)(REFIID riid, IConnectionPoint** point) PURE;
};

// Streams and HGLOBAL memory.
#define GMEM_FIXED 0x0000
// A moveable block has to be locked with GlobalLock to get a pointer. GHND combines 0x0002 and
// 0x0040 into 0x0042: moveable and zero-filled.
#define GMEM_MOVEABLE 0x0002
#define GMEM_ZEROINIT 0x0040
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
KELM_WIN32_API HGLOBAL WINAPI GlobalAlloc(UINT flags, SIZE_T bytes);
// Lock calls nest, so each GlobalLock needs one GlobalUnlock before the pointer it returned stops
// being valid.
KELM_WIN32_API LPVOID WINAPI GlobalLock(HGLOBAL memory);
KELM_WIN32_API BOOL WINAPI GlobalUnlock(HGLOBAL memory);
KELM_WIN32_API SIZE_T WINAPI GlobalSize(HGLOBAL memory);
KELM_WIN32_API HGLOBAL WINAPI GlobalFree(HGLOBAL memory);

// Origins for IStream::Seek. For example, Seek with a move of 0 and STREAM_SEEK_END writes the
// stream's size into position.
#define STREAM_SEEK_SET 0
#define STREAM_SEEK_CUR 1
#define STREAM_SEEK_END 2
// With STATFLAG_DEFAULT, Stat allocates pwcsName and the caller frees it with CoTaskMemFree.
// STATFLAG_NONAME leaves the name out.
struct STATSTG
{
    LPOLESTR pwcsName;
    DWORD type;
    ULARGE_INTEGER cbSize;
    FILETIME mtime;
    FILETIME ctime;
    FILETIME atime;
    DWORD grfMode;
    DWORD grfLocksSupported;
    CLSID clsid;
    DWORD grfStateBits;
    DWORD reserved;
};
#define STATFLAG_DEFAULT 0
#define STATFLAG_NONAME 1

struct ISequentialStream : public IUnknown
{
    // Can read fewer bytes than size at the end of the data, so the count written to read, not the
    // HRESULT alone, shows how much arrived.
    STDMETHOD(Read)(void* buffer, ULONG size, ULONG* read) PURE;
    STDMETHOD(Write)(const void* buffer, ULONG size, ULONG* written) PURE;
};

struct IStream : public ISequentialStream
{
    // move is a signed offset from origin, and position receives the new absolute offset.
    STDMETHOD(Seek)(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) PURE;
    STDMETHOD(SetSize)(ULARGE_INTEGER size) PURE;
    STDMETHOD(CopyTo)
    (IStream* target, ULARGE_INTEGER size, ULARGE_INTEGER* read, ULARGE_INTEGER* written) PURE;
    STDMETHOD(Commit)(DWORD flags) PURE;
    STDMETHOD(Revert)() PURE;
    STDMETHOD(LockRegion)(ULARGE_INTEGER offset, ULARGE_INTEGER size, DWORD type) PURE;
    STDMETHOD(UnlockRegion)(ULARGE_INTEGER offset, ULARGE_INTEGER size, DWORD type) PURE;
    STDMETHOD(Stat)(STATSTG* stat, DWORD flags) PURE;
    STDMETHOD(Clone)(IStream** clone) PURE;
};
typedef IStream* LPSTREAM;

// A null memory makes the stream allocate its own block. If deleteOnRelease is TRUE, the HGLOBAL
// is freed when the stream's last reference goes, so GetHGlobalFromStream's handle must not
// outlive the stream in that case.
STDAPI CreateStreamOnHGlobal(HGLOBAL memory, BOOL deleteOnRelease, LPSTREAM* stream);
STDAPI GetHGlobalFromStream(LPSTREAM stream, HGLOBAL* memory);

// Monikers and binding.
struct IBindCtx;
struct IEnumMoniker;
struct IRunningObjectTable;
struct IEnumString;
struct BIND_OPTS
{
    // The caller sets cbStruct to the structure's size before GetBindOptions or SetBindOptions.
    DWORD cbStruct;
    DWORD grfFlags;
    DWORD grfMode;
    DWORD dwTickCountDeadline;
};

struct IPersist : public IUnknown
{
    STDMETHOD(GetClassID)(CLSID* clsid) PURE;
};

struct IPersistStream : public IPersist
{
    STDMETHOD(IsDirty)() PURE;
    STDMETHOD(Load)(IStream* stream) PURE;
    STDMETHOD(Save)(IStream* stream, BOOL clearDirty) PURE;
    STDMETHOD(GetSizeMax)(ULARGE_INTEGER* size) PURE;
};

// Derives from IPersistStream, so BindToObject's slot comes right after GetSizeMax, and every
// IPersist and IUnknown slot comes before it.
struct IMoniker : public IPersistStream
{
    STDMETHOD(BindToObject)(IBindCtx* context, IMoniker* left, REFIID riid, void** result) PURE;
    STDMETHOD(BindToStorage)(IBindCtx* context, IMoniker* left, REFIID riid, void** object) PURE;
    STDMETHOD(Reduce)(IBindCtx* context, DWORD howFar, IMoniker** left, IMoniker** reduced) PURE;
    STDMETHOD(ComposeWith)(IMoniker* right, BOOL onlyIfNotGeneric, IMoniker** composite) PURE;
    STDMETHOD(Enum)(BOOL forward, IEnumMoniker** monikers) PURE;
    STDMETHOD(IsEqual)(IMoniker* other) PURE;
    STDMETHOD(Hash)(DWORD* hash) PURE;
    STDMETHOD(IsRunning)(IBindCtx* context, IMoniker* left, IMoniker* newlyRunning) PURE;
    STDMETHOD(GetTimeOfLastChange)(IBindCtx* context, IMoniker* left, FILETIME* time) PURE;
    STDMETHOD(Inverse)(IMoniker** inverse) PURE;
    STDMETHOD(CommonPrefixWith)(IMoniker* other, IMoniker** prefix) PURE;
    STDMETHOD(RelativePathTo)(IMoniker* other, IMoniker** relative) PURE;
    STDMETHOD(GetDisplayName)(IBindCtx* context, IMoniker* left, LPOLESTR* name) PURE;
    STDMETHOD(ParseDisplayName)
    (IBindCtx* context, IMoniker* left, LPOLESTR name, ULONG* eaten, IMoniker** out) PURE;
    STDMETHOD(IsSystemMoniker)(DWORD* kind) PURE;
};

struct IBindCtx : public IUnknown
{
    STDMETHOD(RegisterObjectBound)(IUnknown* object) PURE;
    STDMETHOD(RevokeObjectBound)(IUnknown* object) PURE;
    STDMETHOD(ReleaseBoundObjects)() PURE;
    STDMETHOD(SetBindOptions)(BIND_OPTS* options) PURE;
    STDMETHOD(GetBindOptions)(BIND_OPTS* options) PURE;
    STDMETHOD(GetRunningObjectTable)(IRunningObjectTable** table) PURE;
    // Objects are stored under a string key, later read back with GetObjectParam and removed with
    // RevokeObjectParam.
    STDMETHOD(RegisterObjectParam)(LPOLESTR key, IUnknown* object) PURE;
    STDMETHOD(GetObjectParam)(LPOLESTR key, IUnknown** object) PURE;
    STDMETHOD(EnumObjectParam)(IEnumString** keys) PURE;
    STDMETHOD(RevokeObjectParam)(LPOLESTR key) PURE;
};
typedef IBindCtx* LPBC;

// The reserved argument is 0 by COM rule.
STDAPI CreateBindCtx(DWORD reserved, LPBC* context);

struct IBinding : public IUnknown
{
    // The IBinding handed to OnStartBinding is the handle used to cancel or throttle a bind that
    // is still running.
    STDMETHOD(Abort)() PURE;
    STDMETHOD(Suspend)() PURE;
    STDMETHOD(Resume)() PURE;
    STDMETHOD(SetPriority)(LONG priority) PURE;
    STDMETHOD(GetPriority)(LONG* priority) PURE;
    STDMETHOD(GetBindResult)(CLSID* protocol, DWORD* result, LPOLESTR* text, DWORD* reserved) PURE;
};

struct DVTARGETDEVICE;
struct FORMATETC
{
    CLIPFORMAT cfFormat;
    DVTARGETDEVICE* ptd;
    DWORD dwAspect;
    LONG lindex;
    DWORD tymed;
};
#define TYMED_HGLOBAL 1
#define TYMED_ISTREAM 4
// tymed selects which union member is valid, so TYMED_HGLOBAL means hGlobal and TYMED_ISTREAM
// means pstm. pUnkForRelease, when set, is the object to Release in place of freeing the medium
// directly.
struct STGMEDIUM
{
    DWORD tymed;
    union {
        HGLOBAL hGlobal;
        IStream* pstm;
        void* pstg;
    };
    IUnknown* pUnkForRelease;
};
struct BINDINFO
{
    // Is set to the structure's size so the bind code knows how many fields it may fill.
    ULONG cbSize;
    LPWSTR szExtraInfo;
    STGMEDIUM stgmedData;
    DWORD grfBindInfoF;
    DWORD dwBindVerb;
    LPWSTR szCustomVerb;
    DWORD cbstgmedData;
    DWORD dwOptions;
    DWORD dwOptionsFlags;
    DWORD dwCodePage;
    BYTE securityAttributes[24];
    IID iid;
    IUnknown* pUnk;
    DWORD dwReserved;
};
// Are returned through GetBindInfo's flags. Asking for BINDF_ASYNCHRONOUS with BINDF_ASYNCSTORAGE
// makes a bind return at once, often with MK_S_ASYNCHRONOUS, and feed data through OnDataAvailable
// later.
#define BINDF_ASYNCHRONOUS 0x00000001
#define BINDF_ASYNCSTORAGE 0x00000002
#define BINDF_PULLDATA 0x00000080
// Are passed in OnDataAvailable's flags. BSCF_LASTDATANOTIFICATION marks the final data call of a
// bind.
#define BSCF_FIRSTDATANOTIFICATION 0x00000001
#define BSCF_INTERMEDIATEDATANOTIFICATION 0x00000002
#define BSCF_LASTDATANOTIFICATION 0x00000004
#define BSCF_DATAFULLYAVAILABLE 0x00000008

struct IBindStatusCallback : public IUnknown
{
    // Is handed the IBinding for the bind that is starting; a callback that keeps it must AddRef
    // it.
    STDMETHOD(OnStartBinding)(DWORD reserved, IBinding* binding) PURE;
    STDMETHOD(GetPriority)(LONG* priority) PURE;
    STDMETHOD(OnLowResource)(DWORD reserved) PURE;
    STDMETHOD(OnProgress)(ULONG progress, ULONG progressMax, ULONG statusCode, LPCWSTR statusText) PURE;
    // Ends every bind, successful or not, with the final HRESULT in result. A callback that kept
    // the IBinding from OnStartBinding releases it here.
    STDMETHOD(OnStopBinding)(HRESULT result, LPCWSTR error) PURE;
    STDMETHOD(GetBindInfo)(DWORD* flags, BINDINFO* info) PURE;
    STDMETHOD(OnDataAvailable)(DWORD flags, DWORD size, FORMATETC* format, STGMEDIUM* medium) PURE;
    STDMETHOD(OnObjectAvailable)(REFIID riid, IUnknown* object) PURE;
};

struct IHttpNegotiate : public IUnknown
{
    // Any extra request headers go back through additional, allocated with CoTaskMemAlloc, with
    // each header line ending in a carriage return and line feed.
    STDMETHOD(BeginningTransaction)(LPCWSTR url, LPCWSTR headers, DWORD reserved, LPWSTR* additional) PURE;
    STDMETHOD(OnResponse)
    (DWORD code, LPCWSTR responseHeaders, LPCWSTR requestHeaders, LPWSTR* additional) PURE;
};

STDAPI CreateURLMoniker(IMoniker* context, LPCWSTR url, IMoniker** moniker);
// Attaches callback to a bind context before BindToStorage or BindToObject runs on it; previous
// receives any callback that was already registered.
STDAPI RegisterBindStatusCallback(LPBC context, IBindStatusCallback* callback, IBindStatusCallback** previous,
                                  DWORD reserved);
