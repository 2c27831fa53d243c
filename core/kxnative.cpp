/*
 * Gives the program link-time definitions of kxnative's exports that are filled in at run time.
 * KX_IMPORTS lists each export's slot, mangled name and fallback. KX_IMPORT turns each entry into
 * a data slot that starts out holding the fallback's address, plus a stub under the mangled name
 * that jumps through that slot. bindNativeImports runs once the library is loaded and overwrites
 * each slot with the address nativeSymbol finds; a slot whose symbol is missing keeps its
 * fallback.
 */
#include "core/kxnative.h"

#include "core/nativeloader.h"

#include <cstring>

// Linux has no delay-loaded imports. Each export of kxnative the program uses
// gets a stub under the export's own name that jumps through a slot, like an
// import thunk. Until the library is loaded the slots hold harmless
// fallbacks (nothing, false, 0, an empty text); callers still ask
// ensureNativeLoaded() first.

extern "C" {
__attribute__((used, visibility("hidden"))) void kx_fallback_nothing() {}
__attribute__((used, visibility("hidden"))) int kx_fallback_zero()
{
    return 0;
}
// Stands in for exports that return QString, so their callers get an empty text.
__attribute__((used, visibility("hidden"))) QString kx_fallback_empty_text()
{
    return QString();
}
// The performance mode is only built once the library is loaded; without it
// the object stays inactive and every member call does nothing.
__attribute__((used, visibility("hidden"))) void kx_fallback_zero_object(void* self)
{
    // The constructor stub passes the object's address, and the fallback clears the object's bytes
    // in place, in storage the caller owns.
    std::memset(self, 0, sizeof(kelm::GamePerformanceMode));
}
}

// The slot is an 8-byte-aligned quad in .data. The stub is a global but hidden function whose only
// instruction is an indirect jmp through the slot, relative to rip, so the caller's arguments and
// return value pass through untouched. The extern declaration lets C++ code take the slot's
// address.
#define KX_IMPORT(slot, symbol, fallback)                                                                    \
    asm(".pushsection .data\n.p2align 3\n.globl " #slot "\n.hidden " #slot "\n" #slot ":\n.quad " #fallback  \
        "\n.popsection\n.pushsection .text\n.p2align 4\n.globl " symbol "\n.hidden " symbol                  \
        "\n.type " symbol ",@function\n" symbol ":\n\tjmp *" #slot "(%rip)\n.size " symbol ", .-" symbol     \
        "\n.popsection\n");                                                                                  \
    extern "C" void* slot;

// clang-format off
#define KX_IMPORTS(X) \
    X(kx_slot_setLogPath, "_ZN4kelm11crashreport10setLogPathERK7QString", kx_fallback_nothing) \
    X(kx_slot_install, "_ZN4kelm11crashreport7installENS0_4RoleE", kx_fallback_zero) \
    X(kx_slot_makeBallastResident, "_ZN4kelm11crashreport19makeBallastResidentEv", kx_fallback_nothing) \
    X(kx_slot_directory, "_ZN4kelm11crashreport9directoryEv", kx_fallback_empty_text) \
    X(kx_slot_dumpCount, "_ZN4kelm11crashreport9dumpCountEv", kx_fallback_zero) \
    X(kx_slot_noteGameEntered, "_ZN4kelm11crashreport15noteGameEnteredEv", kx_fallback_nothing) \
    X(kx_slot_noteSwfCommand, "_ZN4kelm11crashreport14noteSwfCommandERK7QString", kx_fallback_nothing) \
    X(kx_slot_writeDumpNow, "_ZN4kelm11crashreport12writeDumpNowERK7QString", kx_fallback_empty_text) \
    X(kx_slot_memoryReport, "_ZN4kelm11crashreport12memoryReportEv", kx_fallback_empty_text) \
    X(kx_slot_oomDumpCount, "_ZN4kelm11crashreport12oomDumpCountEv", kx_fallback_zero) \
    X(kx_slot_writeOomDump, "_ZN4kelm11crashreport12writeOomDumpERK7QStringS3_", kx_fallback_empty_text) \
    X(kx_slot_firstChanceInstalled, "_ZN4kelm11crashreport20firstChanceInstalledEv", kx_fallback_zero) \
    X(kx_slot_vehJitSelfTest, "_ZN4kelm11crashreport14vehJitSelfTestEv", kx_fallback_zero) \
    X(kx_slot_perfCtor, "_ZN4kelm19GamePerformanceModeC1Ev", kx_fallback_zero_object) \
    X(kx_slot_perfDtor, "_ZN4kelm19GamePerformanceModeD1Ev", kx_fallback_nothing) \
    X(kx_slot_perfEnter, "_ZN4kelm19GamePerformanceMode5enterEv", kx_fallback_nothing) \
    X(kx_slot_perfLeave, "_ZN4kelm19GamePerformanceMode5leaveEv", kx_fallback_nothing) \
    X(kx_slot_perfSuspend, "_ZN4kelm19GamePerformanceMode17suspendFrameTimerEv", kx_fallback_nothing) \
    X(kx_slot_perfResume, "_ZN4kelm19GamePerformanceMode16resumeFrameTimerEv", kx_fallback_nothing) \
    X(kx_slot_flashfixSetActive, "_ZN4kelm8flashfix9setActiveEby", kx_fallback_nothing) \
    X(kx_slot_flashfixIsActive, "_ZN4kelm8flashfix8isActiveEv", kx_fallback_zero) \
    X(kx_slot_flashfixResyncNow, "_ZN4kelm8flashfix9resyncNowEy", kx_fallback_nothing) \
    X(kx_slot_installDnsHooks, "_ZN4kelm8kxnative15installDnsHooksEPFiPKcEPFiS2_PmE", kx_fallback_zero) \
    X(kx_slot_uninstallDnsHooks, "_ZN4kelm8kxnative17uninstallDnsHooksEv", kx_fallback_nothing) \
    X(kx_slot_setDnsHookBypass, "_ZN4kelm8kxnative32setDnsHookBypassForCurrentThreadEi", kx_fallback_nothing)
// clang-format on

KX_IMPORTS(KX_IMPORT)

namespace kelm {

void bindNativeImports()
{
    struct Import
    {
        void** slot;
        const char* symbol;
    };
#define KX_IMPORT_ENTRY(slot, symbol, fallback) {&slot, symbol},
    // The same list expands a second time, now into pairs of slot address and symbol, so this
    // table and the stubs cannot drift apart.
    static const Import kImports[] = {KX_IMPORTS(KX_IMPORT_ENTRY)};
#undef KX_IMPORT_ENTRY
    for (const Import& i : kImports) {
        // A symbol that is not found leaves its slot at the fallback.
        if (void* fn = nativeSymbol(i.symbol))
            *i.slot = fn;
    }
}

} // namespace kelm
