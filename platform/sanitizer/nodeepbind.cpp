// Linked into the programs of the sanitizer build only. WebKit loads every
// library of its plug-in folder with RTLD_DEEPBIND, which AddressSanitizer
// refuses (a library bound to itself would bypass the checked allocator), so
// the flag is dropped before the sanitizer's own dlopen sees it.
#include <dlfcn.h>

extern "C" void* dlopen(const char* file, int mode)
{
    using Open = void* (*)(const char*, int);
    static const Open next = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "dlopen"));
    return next(file, mode & ~RTLD_DEEPBIND);
}
