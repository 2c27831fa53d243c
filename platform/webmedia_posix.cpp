#include "platform/webmedia.h"

#include <dlfcn.h>

namespace kelm::platform {

bool prepareWebMedia()
{
    // Only the copy the web engine is linked against: never a second one.
    void* lib = ::dlopen("libgstreamer-1.0.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (!lib)
        return false;
    using InitCheck = int (*)(int*, char***, void**);
    const auto init = reinterpret_cast<InitCheck>(::dlsym(lib, "gst_init_check"));
    const bool ok = init && init(nullptr, nullptr, nullptr) != 0;
    ::dlclose(lib);
    return ok;
}

} // namespace kelm::platform
