#include <atomic>
#include <cstdlib>
#include <unistd.h>

// Code of a fake Flash Player module: the companion of a generated
// "NPSWF64_....dll" image, so that its faults happen inside that module.
extern "C" __attribute__((visibility("default"))) void NpswfTouch(void* address)
{
    *static_cast<volatile int*>(address) = 1;
}

// Writes to address with its stack pointer pointing nowhere, as player code
// that borrows the register does; its unwind data still says the return
// address is on the stack.
asm(R"(
    .text
    .globl NpswfBrokenStack
    .type NpswfBrokenStack, @function
NpswfBrokenStack:
    .cfi_startproc
    movq %rsp, %rax
    movq $16, %rsp
    movl $1, (%rdi)
    movq %rax, %rsp
    ret
    .cfi_endproc
    .size NpswfBrokenStack, .-NpswfBrokenStack
)");

// With FAKE_NPSWF_HOLD_LOADER set, the module's entry never returns, so the
// thread loading it keeps the loader busy.
extern "C" __attribute__((visibility("default"))) std::atomic<int> NpswfInEntry{0};

extern "C" __attribute__((visibility("default"))) int DllMain(void*, unsigned reason, void*)
{
    if (reason == 1 && std::getenv("FAKE_NPSWF_HOLD_LOADER")) {
        NpswfInEntry = 1;
        for (;;)
            pause();
    }
    return 1;
}
