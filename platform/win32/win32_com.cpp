/*
 * Implements a subset of COM and OLE automation: BSTR strings with a hidden length prefix, VARIANT
 * clearing, copying and conversion, per-thread COM initialization counts, HGLOBAL blocks with an
 * IStream over them, a bind context with keyed object parameters, and type libraries read from a
 * text TYPELIB resource whose ITypeInfo::Invoke calls members through the object's vtable. COM
 * classes derive from ComObject and list their interfaces in answers(). One global mutex guards
 * every HGLOBAL block's bytes and lock count for GlobalLock, GlobalUnlock and the streams.
 */
#include "platform/win32/win32_com.h"
#include "platform/win32/win32_comobject.h"
#include "platform/win32/win32_internal.h"
#include "platform/win32/win32_modules.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

// Each GUID is an extern "C" constant, so code built against the header links to one shared object
// by an unmangled name.
#define KELM_DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)                                    \
    extern "C" const GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

KELM_DEFINE_GUID(IID_NULL, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
KELM_DEFINE_GUID(IID_IUnknown, 0x00000000, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
KELM_DEFINE_GUID(IID_IClassFactory, 0x00000001, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
KELM_DEFINE_GUID(IID_IDispatch, 0x00020400, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
KELM_DEFINE_GUID(IID_ITypeInfo, 0x00020401, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
KELM_DEFINE_GUID(IID_ITypeLib, 0x00020402, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
KELM_DEFINE_GUID(IID_IOleObject, 0x00000112, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
KELM_DEFINE_GUID(IID_IOleInPlaceObject, 0x00000113, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
KELM_DEFINE_GUID(IID_IOleWindow, 0x00000114, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
KELM_DEFINE_GUID(IID_IOleInPlaceUIWindow, 0x00000115, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
KELM_DEFINE_GUID(IID_IOleInPlaceFrame, 0x00000116, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
KELM_DEFINE_GUID(IID_IOleInPlaceActiveObject, 0x00000117, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
KELM_DEFINE_GUID(IID_IOleClientSite, 0x00000118, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
KELM_DEFINE_GUID(IID_IOleInPlaceSite, 0x00000119, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
KELM_DEFINE_GUID(IID_IOleControlSite, 0xB196B289, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D,
                 0x07);
KELM_DEFINE_GUID(IID_IConnectionPointContainer, 0xB196B284, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00,
                 0x34, 0x1D, 0x07);
KELM_DEFINE_GUID(IID_IConnectionPoint, 0xB196B286, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D,
                 0x07);
KELM_DEFINE_GUID(IID_IServiceProvider, 0x6D5140C1, 0x7436, 0x11CE, 0x80, 0x34, 0x00, 0xAA, 0x00, 0x60, 0x09,
                 0xFA);
KELM_DEFINE_GUID(IID_IPersist, 0x0000010C, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
KELM_DEFINE_GUID(IID_IPersistStream, 0x00000109, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
KELM_DEFINE_GUID(IID_IMoniker, 0x0000000F, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
KELM_DEFINE_GUID(IID_IBindCtx, 0x0000000E, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
KELM_DEFINE_GUID(IID_IStream, 0x0000000C, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
KELM_DEFINE_GUID(IID_ISequentialStream, 0x0C733A30, 0x2A1C, 0x11CE, 0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77,
                 0x3D);
KELM_DEFINE_GUID(IID_IBinding, 0x79EAC9C0, 0xBAF9, 0x11CE, 0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B);
KELM_DEFINE_GUID(IID_IBindStatusCallback, 0x79EAC9C1, 0xBAF9, 0x11CE, 0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B,
                 0xA9, 0x0B);
KELM_DEFINE_GUID(IID_IHttpNegotiate, 0x79EAC9D2, 0xBAF9, 0x11CE, 0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9,
                 0x0B);

// BSTR: a 4-byte byte count before the text, a terminating zero after it.
BSTR WINAPI SysAllocStringLen(const OLECHAR* text, UINT length)
{
    // The 8 bytes before the text keep it 8-byte aligned, with the byte count in the last 4 of
    // them; e.g. length 3 allocates 8 + 4 * 4 = 24 bytes and stores 12.
    auto* block = static_cast<std::uint8_t*>(std::malloc(8 + (std::size_t(length) + 1) * sizeof(OLECHAR)));
    if (!block)
        return nullptr;
    // The prefix counts bytes, not characters, and excludes the terminating zero.
    const std::uint32_t bytes = std::uint32_t(length * sizeof(OLECHAR));
    std::memcpy(block + 4, &bytes, 4);
    auto* s = reinterpret_cast<BSTR>(block + 8);
    // A null text gives a zero-filled string of the requested length.
    if (text)
        std::wmemcpy(s, text, length);
    else
        std::wmemset(s, 0, length);
    // The terminating zero is always written, so the result also works as a C wide string.
    s[length] = 0;
    return s;
}

BSTR WINAPI SysAllocString(const OLECHAR* text)
{
    // The length comes from wcslen, so an embedded zero ends the copy; null in gives null out.
    return text ? SysAllocStringLen(text, UINT(std::wcslen(text))) : nullptr;
}

void WINAPI SysFreeString(BSTR text)
{
    // Steps back over the 8-byte prefix to the block malloc returned, so only pointers from
    // SysAllocString or SysAllocStringLen may be passed.
    if (text)
        std::free(reinterpret_cast<std::uint8_t*>(text) - 8);
}

UINT WINAPI SysStringByteLen(BSTR text)
{
    if (!text)
        return 0;
    std::uint32_t bytes;
    // memcpy reads the prefix without a cast to a 32-bit pointer, so no alignment or aliasing rule
    // comes into play.
    std::memcpy(&bytes, reinterpret_cast<std::uint8_t*>(text) - 4, 4);
    return bytes;
}

UINT WINAPI SysStringLen(BSTR text)
{
    // Bytes divided by character size, e.g. a prefix of 12 gives 3; null gives 0.
    return SysStringByteLen(text) / sizeof(OLECHAR);
}

void WINAPI VariantInit(VARIANTARG* v)
{
    // Zeroes the whole variant so any member read afterwards is 0, then marks it empty.
    std::memset(v, 0, sizeof *v);
    v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANTARG* v)
{
    if (!v)
        return E_INVALIDARG;
    // A BYREF variant points at storage it does not own, so nothing is freed for it.
    if (!(v->vt & VT_BYREF)) {
        // Only BSTR, IUnknown and IDispatch values own something; other types are just reset.
        switch (v->vt) {
        case VT_BSTR:
            SysFreeString(v->bstrVal);
            break;
        case VT_UNKNOWN:
        case VT_DISPATCH:
            if (v->punkVal)
                v->punkVal->Release();
            break;
        }
    }
    // The variant is VT_EMPTY afterwards in every case, so a second clear frees nothing.
    VariantInit(v);
    return S_OK;
}

HRESULT VariantCopy(VARIANTARG* destination, const VARIANTARG* source)
{
    if (!destination || !source)
        return E_INVALIDARG;
    // The copy is built before destination is cleared, so an allocation failure leaves destination
    // intact, and destination == source works because the copy gets its own BSTR or reference
    // first.
    VARIANT copy = *source;
    if (!(source->vt & VT_BYREF)) {
        if (source->vt == VT_BSTR && source->bstrVal) {
            copy.bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
            if (!copy.bstrVal)
                return E_OUTOFMEMORY;
        } else if ((source->vt == VT_UNKNOWN || source->vt == VT_DISPATCH) && source->punkVal) {
            // The copy shares the interface pointer, so it takes its own reference.
            source->punkVal->AddRef();
        }
    }
    VariantClear(destination);
    *destination = copy;
    return S_OK;
}

namespace {

// Reads numeric, bool, empty and string variants as a double and returns false for any other type.
bool asDouble(const VARIANT& v, double& out)
{
    switch (v.vt) {
    case VT_EMPTY:
        out = 0;
        return true;
    case VT_I2:
        out = v.iVal;
        return true;
    case VT_I4:
    case VT_INT:
        out = v.lVal;
        return true;
    case VT_UI4:
    case VT_UINT:
        out = v.ulVal;
        return true;
    case VT_I8:
        out = double(v.llVal);
        return true;
    case VT_R4:
        out = v.fltVal;
        return true;
    case VT_R8:
        out = v.dblVal;
        return true;
    case VT_BOOL:
        // True becomes -1, the automation value of true.
        out = v.boolVal ? -1 : 0;
        return true;
    case VT_BSTR: {
        std::wstring s = v.bstrVal ? std::wstring(v.bstrVal, SysStringLen(v.bstrVal)) : std::wstring();
        wchar_t* end = nullptr;
        // A string converts only when it is non-empty and wcstod used everything up to trailing
        // white space: " 12 " gives 12, while "12a" and "" fail.
        out = std::wcstod(s.c_str(), &end);
        while (end && *end && std::iswspace(*end))
            ++end;
        return !s.empty() && end && *end == 0;
    }
    }
    return false;
}

// Renders bool as True or False, floats with up to 15 significant digits, and other types as a
// whole number truncated toward zero, e.g. VT_I4 42 gives "42".
std::wstring asText(const VARIANT& v)
{
    if (v.vt == VT_BOOL)
        return v.boolVal ? L"True" : L"False";
    if (v.vt == VT_R4 || v.vt == VT_R8) {
        std::wostringstream s;
        // 15 significant digits print 0.1 as "0.1" rather than its longer binary expansion.
        s.precision(15);
        s << (v.vt == VT_R4 ? double(v.fltVal) : v.dblVal);
        return s.str();
    }
    double d = 0;
    asDouble(v, d);
    return std::to_wstring(static_cast<long long>(d));
}

} // namespace

// Builds the result in a fresh variant and replaces destination only on success, so any failure
// leaves destination untouched. Equal types copy; VT_BSTR targets use asText; a BSTR of "true" or
// "false" in any case reads as a word for VT_BOOL; everything else goes through a double. The
// flags argument is ignored.
HRESULT VariantChangeType(VARIANTARG* destination, const VARIANTARG* source, USHORT, VARTYPE vt)
{
    if (!destination || !source)
        return E_INVALIDARG;
    VARIANT out;
    VariantInit(&out);
    out.vt = vt;
    // Same type: a plain copy that duplicates a BSTR or adds a reference to an interface.
    if (source->vt == vt)
        return VariantCopy(destination, source);
    if (vt == VT_BSTR) {
        // Empty becomes the empty string rather than "0".
        if (source->vt == VT_EMPTY) {
            out.bstrVal = SysAllocString(L"");
        } else {
            double ignored;
            // Types asDouble cannot read are refused; readable values are formatted, e.g. VT_R8
            // 2.5 gives "2.5" and VT_I4 -3 gives "-3".
            if (source->vt != VT_BOOL && !asDouble(*source, ignored))
                return DISP_E_TYPEMISMATCH;
            out.bstrVal = SysAllocString(asText(*source).c_str());
        }
    } else if (vt == VT_BOOL && source->vt == VT_BSTR && source->bstrVal &&
               (wcscasecmp(source->bstrVal, L"true") == 0 || wcscasecmp(source->bstrVal, L"false") == 0)) {
        out.boolVal = wcscasecmp(source->bstrVal, L"true") == 0 ? VARIANT_TRUE : VARIANT_FALSE;
    } else {
        double d = 0;
        if (!asDouble(*source, d))
            return DISP_E_TYPEMISMATCH;
        // Under the default rounding mode halves go to the even neighbour: 2.5 gives 2, 3.5 gives
        // 4.
        const double r = std::nearbyint(d); // banker's rounding, as automation does
        switch (vt) {
        case VT_BOOL:
            // Bool uses the unrounded value, so 0.4 gives VARIANT_TRUE while VT_I4 would give 0.
            out.boolVal = d != 0 ? VARIANT_TRUE : VARIANT_FALSE;
            break;
        case VT_I2:
            // The range test applies to the rounded value: 32767.4 gives 32767, while 32767.5
            // rounds to 32768 and overflows.
            if (r < -32768 || r > 32767)
                return DISP_E_OVERFLOW;
            out.iVal = SHORT(r);
            break;
        case VT_I4:
        case VT_INT:
            if (r < -2147483648.0 || r > 2147483647.0)
                return DISP_E_OVERFLOW;
            out.lVal = LONG(r);
            break;
        case VT_R8:
            out.dblVal = d;
            break;
        case VT_R4:
            out.fltVal = FLOAT(d);
            break;
        default:
            // Targets other than BOOL, I2, I4, INT, R8, R4 and BSTR are refused.
            return DISP_E_BADVARTYPE;
        }
    }
    // The inputs to SysAllocString here are never null, so a null BSTR means allocation failed.
    if (vt == VT_BSTR && !out.bstrVal)
        return E_OUTOFMEMORY;
    // Converting in place clears the old value through a copy of it, then overwrites the variant
    // with the new one.
    if (destination == source) {
        VARIANT old = *destination;
        VariantClear(&old);
    } else {
        VariantClear(destination);
    }
    *destination = out;
    return S_OK;
}

LPVOID WINAPI CoTaskMemAlloc(SIZE_T bytes)
{
    // A request for zero bytes still gets a non-null one-byte block.
    return std::malloc(bytes ? bytes : 1);
}

void WINAPI CoTaskMemFree(LPVOID memory)
{
    std::free(memory);
}

namespace {
// Each thread keeps its own initialization count and the flags of its first initialization.
thread_local int t_comInits = 0;
thread_local DWORD t_comMode = 0;
} // namespace

HRESULT CoInitializeEx(LPVOID, DWORD flags)
{
    // Different flags while initialized give RPC_E_CHANGED_MODE without counting; matching calls
    // count, e.g. three calls give S_OK, S_FALSE, S_FALSE and need three CoUninitialize calls.
    if (t_comInits > 0 && t_comMode != flags)
        return RPC_E_CHANGED_MODE;
    t_comMode = flags;
    return t_comInits++ == 0 ? S_OK : S_FALSE;
}

void WINAPI CoUninitialize()
{
    // Calls beyond the count are ignored; once it reaches 0 the next CoInitializeEx may pick a new
    // mode.
    if (t_comInits > 0)
        --t_comInits;
}

HRESULT OleInitialize(LPVOID)
{
    // Requests apartment-threaded mode, so on a thread already initialized as multithreaded it
    // fails with RPC_E_CHANGED_MODE.
    return CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
}

void WINAPI OleUninitialize()
{
    CoUninitialize();
}

// HGLOBAL: a handle to a block of known size; locking gives the block.
namespace {

// The HGLOBAL handle is the GlobalBlock pointer itself; bytes hold the contents and locks counts
// GlobalLock calls not yet undone by GlobalUnlock.
struct GlobalBlock
{
    std::vector<std::uint8_t> bytes;
    int locks = 0;
};

// One mutex for all blocks guards lock counts and the byte vectors that streams read, write and
// resize.
std::mutex g_globalMutex;

GlobalBlock* block(HGLOBAL h)
{
    return static_cast<GlobalBlock*>(h);
}

} // namespace

HGLOBAL WINAPI GlobalAlloc(UINT, SIZE_T bytes)
{
    // The flags are ignored and the contents start zero-filled.
    auto* b = new (std::nothrow) GlobalBlock;
    if (!b)
        return nullptr;
    b->bytes.assign(bytes, 0);
    return b;
}

LPVOID WINAPI GlobalLock(HGLOBAL memory)
{
    if (!memory)
        return nullptr;
    std::lock_guard<std::mutex> lock(g_globalMutex);
    ++block(memory)->locks;
    // A zero-size block has no data pointer to give, so the handle itself is returned, keeping the
    // result non-null.
    return block(memory)->bytes.empty() ? static_cast<void*>(block(memory)) : block(memory)->bytes.data();
}

BOOL WINAPI GlobalUnlock(HGLOBAL memory)
{
    if (!memory)
        return FALSE;
    std::lock_guard<std::mutex> lock(g_globalMutex);
    if (block(memory)->locks > 0)
        --block(memory)->locks;
    // The last error is cleared, so FALSE with error 0 means the block is now unlocked; TRUE means
    // locks remain.
    SetLastError(0);
    return block(memory)->locks > 0 ? TRUE : FALSE;
}

SIZE_T WINAPI GlobalSize(HGLOBAL memory)
{
    // The current byte count, which grows when a stream writes past the end.
    return memory ? block(memory)->bytes.size() : 0;
}

HGLOBAL WINAPI GlobalFree(HGLOBAL memory)
{
    // Deleting null does nothing; null is returned in every case.
    delete block(memory);
    return nullptr;
}

namespace {

using kelm::win32::ComObject;

// IStream over an HGLOBAL block with its own read and write position; several streams may share
// one block, each keeping its own position, and the one created with owns set frees the block when
// destroyed.
class HGlobalStream : public ComObject<IStream>
{
public:
    HGlobalStream(HGLOBAL memory, bool owns) : m_memory(memory), m_owns(owns) {}
    ~HGlobalStream() override
    {
        if (m_owns)
            GlobalFree(m_memory);
    }
    HGLOBAL memory() const { return m_memory; }

    HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG size, ULONG* read) override
    {
        std::lock_guard<std::mutex> lock(g_globalMutex);
        auto& bytes = block(m_memory)->bytes;
        // Reads at most what lies after the position, so a position at or past the end reads
        // nothing; fewer bytes than asked give S_FALSE, e.g. 10 asked with 4 left gives 4 and
        // S_FALSE.
        const std::size_t n =
            m_position < bytes.size() ? std::min<std::size_t>(size, bytes.size() - m_position) : 0;
        if (n)
            std::memcpy(buffer, bytes.data() + m_position, n);
        m_position += n;
        if (read)
            *read = ULONG(n);
        return n < size ? S_FALSE : S_OK;
    }
    HRESULT STDMETHODCALLTYPE Write(const void* buffer, ULONG size, ULONG* written) override
    {
        std::lock_guard<std::mutex> lock(g_globalMutex);
        auto& bytes = block(m_memory)->bytes;
        // Writing past the end grows the block and zero-fills any gap, e.g. writing 2 bytes at
        // position 10 of a 4-byte block gives 12 bytes with bytes 4 to 9 zero.
        if (m_position + size > bytes.size())
            bytes.resize(m_position + size);
        std::memcpy(bytes.data() + m_position, buffer, size);
        m_position += size;
        if (written)
            *written = size;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override
    {
        // SET, CUR and END count from 0, the current position or the block's size; the target may
        // lie past the end, which Read treats as no data and Write fills with zeros.
        const std::int64_t base = origin == STREAM_SEEK_SET   ? 0
                                  : origin == STREAM_SEEK_CUR ? std::int64_t(m_position)
                                                              : std::int64_t(GlobalSize(m_memory));
        if (origin > STREAM_SEEK_END)
            return STG_E_INVALIDFUNCTION;
        // A target before 0 is refused and the position stays, e.g. CUR at 3 with a move of -5.
        if (base + move.QuadPart < 0)
            return STG_E_INVALIDFUNCTION;
        m_position = std::size_t(base + move.QuadPart);
        if (position)
            position->QuadPart = m_position;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER size) override
    {
        std::lock_guard<std::mutex> lock(g_globalMutex);
        // Truncates or zero-extends the block; the position is left as it is.
        block(m_memory)->bytes.resize(std::size_t(size.QuadPart));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override
    {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override
    {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override
    {
        if (!stat)
            return STG_E_INVALIDPOINTER;
        std::memset(stat, 0, sizeof *stat);
        stat->type = 2; // STGTY_STREAM
        // Only the type and size are filled in; all other fields stay zero.
        stat->cbSize.QuadPart = GlobalSize(m_memory);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }

protected:
    // IStream extends ISequentialStream, so both are answered along with IUnknown.
    bool answers(REFIID riid) const override
    {
        return riid == IID_IUnknown || riid == IID_ISequentialStream || riid == IID_IStream;
    }

private:
    HGLOBAL m_memory;
    bool m_owns;
    std::size_t m_position = 0;
};

} // namespace

// *stream is set to null first, so it is null after any failure past the first check. A null
// handle gets a fresh empty block that grows as the stream writes.
HRESULT CreateStreamOnHGlobal(HGLOBAL memory, BOOL deleteOnRelease, LPSTREAM* stream)
{
    if (!stream)
        return E_INVALIDARG;
    *stream = nullptr;
    if (!memory)
        memory = GlobalAlloc(GMEM_MOVEABLE, 0);
    if (!memory)
        return E_OUTOFMEMORY;
    *stream = new HGlobalStream(memory, deleteOnRelease != FALSE);
    return S_OK;
}

HRESULT GetHGlobalFromStream(LPSTREAM stream, HGLOBAL* memory)
{
    // dynamic_cast gives null for any stream not made by CreateStreamOnHGlobal, including a null
    // stream, which is refused with E_INVALIDARG.
    auto* s = dynamic_cast<HGlobalStream*>(stream);
    if (!s || !memory)
        return E_INVALIDARG;
    *memory = s->memory();
    return S_OK;
}

namespace {

// Bind context that keeps keyed object parameters and a list of bound objects, holding one
// reference to each; m_mutex guards both containers.
class BindContext : public ComObject<IBindCtx>
{
public:
    ~BindContext() override
    {
        // The destructor releases each parameter and each object still bound.
        for (auto& p : m_params)
            p.second->Release();
        ReleaseBoundObjects();
    }
    HRESULT STDMETHODCALLTYPE RegisterObjectBound(IUnknown* object) override
    {
        if (!object)
            return E_INVALIDARG;
        // The reference is taken before the object enters the list; an object registered twice
        // needs two revokes.
        object->AddRef();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bound.push_back(object);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RevokeObjectBound(IUnknown* object) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Removes only the first match and releases the one reference it held.
        for (auto it = m_bound.begin(); it != m_bound.end(); ++it) {
            if (*it == object) {
                (*it)->Release();
                m_bound.erase(it);
                return S_OK;
            }
        }
        return MK_E_NOTBOUND;
    }
    HRESULT STDMETHODCALLTYPE ReleaseBoundObjects() override
    {
        // The list is swapped out under the lock and released after it, so no Release runs with
        // the mutex held.
        std::vector<IUnknown*> bound;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            bound.swap(m_bound);
        }
        for (IUnknown* o : bound)
            o->Release();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetBindOptions(BIND_OPTS* options) override
    {
        if (!options)
            return E_INVALIDARG;
        // The whole struct is copied as given; its cbStruct field is not examined.
        m_options = *options;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBindOptions(BIND_OPTS* options) override
    {
        if (!options)
            return E_INVALIDARG;
        *options = m_options;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetRunningObjectTable(IRunningObjectTable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RegisterObjectParam(LPOLESTR key, IUnknown* object) override
    {
        if (!key || !object)
            return E_INVALIDARG;
        object->AddRef();
        // A key already present has its object replaced; the old object is released after the lock
        // is dropped.
        IUnknown* old = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            IUnknown*& slot = m_params[key];
            old = slot;
            slot = object;
        }
        if (old)
            old->Release();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetObjectParam(LPOLESTR key, IUnknown** object) override
    {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        std::lock_guard<std::mutex> lock(m_mutex);
        // A null key matches nothing and gives E_FAIL.
        auto it = key ? m_params.find(key) : m_params.end();
        if (it == m_params.end())
            return E_FAIL;
        // The caller receives its own reference and must release it.
        it->second->AddRef();
        *object = it->second;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EnumObjectParam(IEnumString**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RevokeObjectParam(LPOLESTR key) override
    {
        IUnknown* old = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = key ? m_params.find(key) : m_params.end();
            if (it == m_params.end())
                return E_FAIL;
            old = it->second;
            m_params.erase(it);
        }
        // The reference the map held is released after unlocking.
        old->Release();
        return S_OK;
    }

protected:
    bool answers(REFIID riid) const override { return riid == IID_IUnknown || riid == IID_IBindCtx; }

private:
    static constexpr HRESULT MK_E_NOTBOUND = HRESULT(0x800401E9u);
    std::mutex m_mutex;
    std::map<std::wstring, IUnknown*> m_params;
    std::vector<IUnknown*> m_bound;
    // Starts with cbStruct set to the struct's size.
    BIND_OPTS m_options{sizeof(BIND_OPTS), 0, 2, 0};
};

} // namespace

HRESULT CreateBindCtx(DWORD reserved, LPBC* context)
{
    if (!context)
        return E_INVALIDARG;
    *context = nullptr;
    // A nonzero reserved value is refused after *context was cleared, so the output is null on
    // every failure.
    if (reserved)
        return E_INVALIDARG;
    *context = new BindContext;
    return S_OK;
}

HRESULT RegisterBindStatusCallback(LPBC context, IBindStatusCallback* callback,
                                   IBindStatusCallback** previous, DWORD)
{
    if (!context || !callback)
        return E_INVALIDARG;
    // The callback is stored as an object parameter under this fixed key, so a later registration
    // replaces it; the key is a writable array because the parameter calls take a non-const
    // LPOLESTR.
    wchar_t key[] = L"_BSCB_Holder_";
    if (previous) {
        *previous = nullptr;
        IUnknown* old = nullptr;
        // previous gets the earlier callback only if it answers IID_IBindStatusCallback;
        // QueryInterface adds the reference the caller then owns, and the one from GetObjectParam
        // is dropped.
        if (SUCCEEDED(context->GetObjectParam(key, &old)) && old) {
            old->QueryInterface(IID_IBindStatusCallback, reinterpret_cast<void**>(previous));
            old->Release();
        }
    }
    return context->RegisterObjectParam(key, callback);
}

// Type libraries. The stand-in's type library resource is text, one record
// a line:
//   interface {IID} Name
//   member <dispid> <method|get|put> <vtable slot> <Name> [i4|bool|bstr ...] [ret:i4|ret:bool|ret:bstr]
namespace {

// One member record: dispid, access kind, the index into the object's vtable that Invoke calls,
// the name, parameter types in call order and the result type, VT_EMPTY when nothing is returned.
struct Member
{
    DISPID id;
    WORD kind; // DISPATCH_METHOD, DISPATCH_PROPERTYGET or DISPATCH_PROPERTYPUT
    int slot;
    std::wstring name;
    std::vector<VARTYPE> params;
    VARTYPE ret = VT_EMPTY;
};

struct InterfaceDesc
{
    IID iid{};
    std::wstring name;
    std::vector<Member> members;
};

bool parseGuid(const std::string& text, GUID& g)
{
    unsigned d1, d2, d3, b[8];
    // All 11 fields must convert; since sscanf counts conversions only, nothing after the last
    // byte pair is checked.
    if (std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &b[0], &b[1],
                    &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]) != 11)
        return false;
    g.Data1 = d1;
    g.Data2 = WORD(d2);
    g.Data3 = WORD(d3);
    for (int i = 0; i < 8; ++i)
        g.Data4[i] = BYTE(b[i]);
    return true;
}

VARTYPE typeOf(const std::string& t)
{
    // Only i4, bool and bstr are known; any other word maps to VT_EMPTY.
    return t == "i4" ? VT_I4 : t == "bool" ? VT_BOOL : t == "bstr" ? VT_BSTR : VT_EMPTY;
}

// A member line belongs to the latest interface line; member lines before any interface, unknown
// records and blank lines are skipped. One bad GUID fails the whole library, and success needs at
// least one interface. E.g. "member 3 get 7 Count ret:i4" adds dispid 3, a property get at vtable
// index 7 with no parameters, returning VT_I4.
bool parseTypeLibrary(const std::string& text, std::vector<InterfaceDesc>& out)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string what;
        words >> what;
        if (what == "interface") {
            std::string guid, name;
            words >> guid >> name;
            InterfaceDesc d;
            if (!parseGuid(guid, d.iid))
                return false;
            d.name = kelm::win32::fromUtf8(name);
            out.push_back(d);
        } else if (what == "member" && !out.empty()) {
            Member m;
            std::string kind, name, type;
            words >> m.id >> kind >> m.slot >> name;
            m.kind = kind == "get"   ? DISPATCH_PROPERTYGET
                     : kind == "put" ? DISPATCH_PROPERTYPUT
                                     : DISPATCH_METHOD;
            m.name = kelm::win32::fromUtf8(name);
            while (words >> type) {
                // ret: words may appear anywhere among the types; the last one wins.
                if (type.rfind("ret:", 0) == 0)
                    m.ret = typeOf(type.substr(4));
                else
                    m.params.push_back(typeOf(type));
            }
            out.back().members.push_back(m);
        }
    }
    return !out.empty();
}

class TypeLibrary;

// Dispatch type information for one interface: a copy of its description plus a reference to the
// library, kept for GetContainingTypeLib.
class TypeInfo : public ComObject<ITypeInfo>
{
public:
    TypeInfo(TypeLibrary* library, const InterfaceDesc& desc, UINT index);
    ~TypeInfo() override;

    HRESULT STDMETHODCALLTYPE GetTypeAttr(TYPEATTR**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetFuncDesc(UINT, FUNCDESC**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetVarDesc(UINT, VARDESC**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetNames(MEMBERID id, BSTR* names, UINT maxNames, UINT* count) override
    {
        if (!names || !count)
            return E_INVALIDARG;
        *count = 0;
        for (const Member& m : m_desc.members) {
            // Gives only the member's own name, never parameter names; when several members share
            // a dispid, such as a get and a put, the first listed is used.
            if (m.id == id && maxNames > 0) {
                names[0] = SysAllocString(m.name.c_str());
                *count = 1;
                return S_OK;
            }
        }
        return TYPE_E_ELEMENTNOTFOUND;
    }
    HRESULT STDMETHODCALLTYPE GetRefTypeOfImplType(UINT, HREFTYPE*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetImplTypeFlags(UINT, INT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override
    {
        if (!names || !ids || count == 0)
            return E_INVALIDARG;
        // Every slot is filled with DISPID_UNKNOWN first, so the output is defined even on
        // failure.
        for (UINT i = 0; i < count; ++i)
            ids[i] = DISPID_UNKNOWN;
        for (const Member& m : m_desc.members) {
            // Names compare without regard to case, as automation names do; only names[0] is
            // looked up.
            if (names[0] && wcscasecmp(m.name.c_str(), names[0]) == 0) {
                ids[0] = m.id;
                return count == 1 ? S_OK : DISP_E_UNKNOWNNAME; // no parameter names are kept
            }
        }
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT STDMETHODCALLTYPE Invoke(PVOID instance, MEMBERID id, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO* exception, UINT* argError) override;
    HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID id, BSTR* name, BSTR* doc, DWORD* helpContext,
                                               BSTR* helpFile) override
    {
        if (doc)
            *doc = nullptr;
        if (helpContext)
            *helpContext = 0;
        if (helpFile)
            *helpFile = nullptr;
        // -1 (MEMBERID_NIL) asks about the interface itself, so its name is returned.
        if (id == -1) {
            if (name)
                *name = SysAllocString(m_desc.name.c_str());
            return S_OK;
        }
        for (const Member& m : m_desc.members) {
            if (m.id == id) {
                if (name)
                    *name = SysAllocString(m.name.c_str());
                return S_OK;
            }
        }
        return TYPE_E_ELEMENTNOTFOUND;
    }
    HRESULT STDMETHODCALLTYPE GetDllEntry(MEMBERID, INVOKEKIND, BSTR*, BSTR*, WORD*) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetRefTypeInfo(HREFTYPE, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AddressOfMember(MEMBERID, INVOKEKIND, PVOID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID, PVOID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetMops(MEMBERID, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetContainingTypeLib(ITypeLib** lib, UINT* index) override;
    void STDMETHODCALLTYPE ReleaseTypeAttr(TYPEATTR*) override {}
    void STDMETHODCALLTYPE ReleaseFuncDesc(FUNCDESC*) override {}
    void STDMETHODCALLTYPE ReleaseVarDesc(VARDESC*) override {}

protected:
    bool answers(REFIID riid) const override { return riid == IID_IUnknown || riid == IID_ITypeInfo; }

private:
    TypeLibrary* m_library;
    InterfaceDesc m_desc;
    UINT m_index;
};

// Owns the parsed interface list; each GetTypeInfo call creates a new TypeInfo with a copy of one
// description, so two calls give distinct objects.
class TypeLibrary : public ComObject<ITypeLib>
{
public:
    explicit TypeLibrary(std::vector<InterfaceDesc> interfaces) : m_interfaces(std::move(interfaces)) {}

    UINT STDMETHODCALLTYPE GetTypeInfoCount() override { return UINT(m_interfaces.size()); }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, ITypeInfo** info) override
    {
        if (!info)
            return E_INVALIDARG;
        *info = nullptr;
        if (index >= m_interfaces.size())
            return TYPE_E_ELEMENTNOTFOUND;
        *info = new TypeInfo(this, m_interfaces[index], index);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoType(UINT index, TYPEKIND* kind) override
    {
        if (!kind)
            return E_INVALIDARG;
        if (index >= m_interfaces.size())
            return TYPE_E_ELEMENTNOTFOUND;
        *kind = TKIND_DISPATCH;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) override
    {
        if (!info)
            return E_INVALIDARG;
        *info = nullptr;
        for (UINT i = 0; i < m_interfaces.size(); ++i) {
            // The first interface whose IID matches is returned.
            if (m_interfaces[i].iid == guid)
                return GetTypeInfo(i, info);
        }
        return TYPE_E_ELEMENTNOTFOUND;
    }
    HRESULT STDMETHODCALLTYPE GetLibAttr(TLIBATTR**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDocumentation(INT, BSTR*, BSTR*, DWORD*, BSTR*) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE IsName(LPOLESTR, ULONG, BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE FindName(LPOLESTR, ULONG, ITypeInfo**, MEMBERID*, USHORT*) override
    {
        return E_NOTIMPL;
    }
    void STDMETHODCALLTYPE ReleaseTLibAttr(TLIBATTR*) override {}

protected:
    bool answers(REFIID riid) const override { return riid == IID_IUnknown || riid == IID_ITypeLib; }

private:
    std::vector<InterfaceDesc> m_interfaces;
};

TypeInfo::TypeInfo(TypeLibrary* library, const InterfaceDesc& desc, UINT index)
    : m_library(library), m_desc(desc), m_index(index)
{
    // Each TypeInfo holds a reference to its library, so the library outlives every TypeInfo made
    // from it.
    m_library->AddRef();
}

TypeInfo::~TypeInfo()
{
    m_library->Release();
}

HRESULT TypeInfo::GetContainingTypeLib(ITypeLib** lib, UINT* index)
{
    if (!lib)
        return E_INVALIDARG;
    // The caller gets its own reference to the library.
    m_library->AddRef();
    *lib = m_library;
    if (index)
        *index = m_index;
    return S_OK;
}

// Calls the member through the instance's vtable, as automation does for
// dual interfaces: each argument converted to the declared type, all of
// them integer-class, so they travel in registers.
HRESULT TypeInfo::Invoke(PVOID instance, MEMBERID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                         EXCEPINFO* exception, UINT* argError)
{
    // The object pointer and parameters are required; result, exception and argError may be null.
    if (!instance || !params)
        return E_INVALIDARG;
    const Member* member = nullptr;
    for (const Member& m : m_desc.members) {
        // A member matches when its kind shares a bit with flags; with several matches the last
        // listed wins, e.g. flags METHOD | PROPERTYGET picks whichever of the two comes later.
        if (m.id == id && (m.kind & flags))
            member = &m;
    }
    if (!member)
        return DISP_E_MEMBERNOTFOUND;
    // A put takes its value as the single named argument DISPID_PROPERTYPUT; other kinds take
    // positional arguments only.
    const UINT named = member->kind == DISPATCH_PROPERTYPUT ? 1 : 0;
    // The argument count must equal the declared parameters exactly and be at most 4, leaving
    // args[4] free for the result pointer.
    if (params->cArgs != member->params.size() || params->cNamedArgs != named ||
        (named && params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT) || member->params.size() > 4)
        return params->cNamedArgs != named ? DISP_E_PARAMNOTFOUND : DISP_E_BADPARAMCOUNT;
    std::vector<VARIANT> converted(member->params.size());
    std::uintptr_t args[5] = {};
    HRESULT hr = S_OK;
    for (std::size_t i = 0; i < member->params.size(); ++i) {
        VariantInit(&converted[i]);
        // DISPPARAMS holds arguments in reverse order, so declared parameter i is rgvarg[cArgs - 1
        // - i]: with 3 arguments, the first is rgvarg[2].
        const UINT position = params->cArgs - 1 - UINT(i);
        hr = VariantChangeType(&converted[i], &params->rgvarg[position], 0, member->params[i]);
        if (FAILED(hr)) {
            if (argError)
                *argError = position;
            break;
        }
        const VARIANT& v = converted[i];
        // Each value travels as a pointer-sized integer: a BSTR as its pointer, bool and int
        // sign-extended, so VARIANT_TRUE arrives as -1. Converted BSTRs stay owned by converted
        // and are freed after the call.
        args[i] = v.vt == VT_BSTR   ? reinterpret_cast<std::uintptr_t>(v.bstrVal)
                  : v.vt == VT_BOOL ? std::uintptr_t(std::int64_t(v.boolVal))
                                    : std::uintptr_t(std::int64_t(v.lVal));
    }
    VARIANT ret;
    VariantInit(&ret);
    if (SUCCEEDED(hr)) {
        if (member->ret != VT_EMPTY)
            args[member->params.size()] = reinterpret_cast<std::uintptr_t>(&ret.llVal);
        using Fn = HRESULT (*)(void*, std::uintptr_t, std::uintptr_t, std::uintptr_t, std::uintptr_t,
                               std::uintptr_t);
        // The object's first pointer-sized word points to its vtable, and slot picks the function
        // pointer from it.
        Fn fn = (*reinterpret_cast<Fn**>(instance))[member->slot];
        hr = fn(instance, args[0], args[1], args[2], args[3], args[4]);
        if (FAILED(hr)) {
            if (exception) {
                std::memset(exception, 0, sizeof *exception);
                // The member's failing HRESULT goes to exception->scode, and the call reports
                // DISP_E_EXCEPTION.
                exception->scode = hr;
            }
            hr = DISP_E_EXCEPTION;
        } else if (member->ret != VT_EMPTY) {
            // The result type is set only after success, so a failed call leaves nothing in ret to
            // clear.
            ret.vt = member->ret;
            if (result) {
                // result's old contents are released before the member's value replaces them;
                // without result, the value is cleared here, freeing a returned BSTR.
                VariantClear(result);
                *result = ret;
            } else {
                VariantClear(&ret);
            }
        }
    }
    // Converted arguments are cleared on every path, including a conversion that failed part way
    // through.
    for (VARIANT& v : converted)
        VariantClear(&v);
    return hr;
}

} // namespace

// Asks readResource for the TYPELIB resource of the named file and parses it; a null file, a
// nonzero return from readResource or a parse failure gives TYPE_E_CANTLOADLIBRARY, with *lib left
// null. The registration kind is ignored.
HRESULT LoadTypeLibEx(LPCOLESTR file, REGKIND, ITypeLib** lib)
{
    if (!lib)
        return E_INVALIDARG;
    *lib = nullptr;
    std::vector<std::uint8_t> data;
    std::vector<InterfaceDesc> interfaces;
    if (!file || kelm::win32::internal::readResource(kelm::win32::toUtf8(file), 0, "TYPELIB", data) != 0 ||
        !parseTypeLibrary(std::string(data.begin(), data.end()), interfaces))
        return TYPE_E_CANTLOADLIBRARY;
    *lib = new TypeLibrary(std::move(interfaces));
    return S_OK;
}

// Each line pairs a function with the Windows library name given for it.
KELM_WIN32_EXPORT("ole32.dll", CoTaskMemAlloc);
KELM_WIN32_EXPORT("ole32.dll", CoTaskMemFree);
KELM_WIN32_EXPORT("ole32.dll", CreateBindCtx);
KELM_WIN32_EXPORT("ole32.dll", CreateStreamOnHGlobal);
KELM_WIN32_EXPORT("ole32.dll", OleInitialize);
KELM_WIN32_EXPORT("oleaut32.dll", SysAllocString);
KELM_WIN32_EXPORT("oleaut32.dll", SysFreeString);
KELM_WIN32_EXPORT("oleaut32.dll", VariantClear);
KELM_WIN32_EXPORT("oleaut32.dll", LoadTypeLibEx);
KELM_WIN32_EXPORT("urlmon.dll", RegisterBindStatusCallback);
KELM_WIN32_EXPORT("kernel32.dll", GlobalAlloc);
KELM_WIN32_EXPORT("kernel32.dll", GlobalLock);
KELM_WIN32_EXPORT("kernel32.dll", GlobalUnlock);
KELM_WIN32_EXPORT("kernel32.dll", GlobalFree);
KELM_WIN32_EXPORT("oleaut32.dll", SysAllocStringLen);
KELM_WIN32_EXPORT("oleaut32.dll", SysStringLen);
KELM_WIN32_EXPORT("oleaut32.dll", VariantInit);
KELM_WIN32_EXPORT("oleaut32.dll", VariantChangeType);
