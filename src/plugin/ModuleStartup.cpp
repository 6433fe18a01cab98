// Module start-up: a line at load, a line at unload (or at exit while still loaded).
#include <cstdio>

#include "MsffExport.h"

extern "C" void* __dso_handle;
extern "C" int __cxa_atexit(void (*)(void*), void*, void*);

// FFmpeg 5.1 and later register codecs and formats by themselves; kept for hosts that call it.
MSFF_EXPORT void ff_register_all() {}

namespace {

void finalizer(void*) {
    std::puts("tovan_codecs finalizer()\r");
    std::fflush(stdout);
}

__attribute__((constructor)) void initializer() {
    std::puts("tovan_codecs initializer()\r");
    std::fflush(stdout);
    // Tied to this library: runs when it is unloaded, or at process exit if it stays loaded.
    __cxa_atexit(finalizer, nullptr, &__dso_handle);
}

}  // namespace
