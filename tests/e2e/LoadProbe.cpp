// Loads the plug-in the way a host does and reports to standard output, for the start-up test:
//   msff_load_probe PLUGIN unload   loads, calls GetFileMultiStreamFormats, unloads
//   msff_load_probe PLUGIN exit     loads and exits with the library still loaded
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::printf("dlopen failed: %s\n", dlerror());
        return 1;
    }
    std::printf("loaded\n");
    using GetFormats = const void* (*)();
    auto get = reinterpret_cast<GetFormats>(dlsym(lib, "GetFileMultiStreamFormats"));
    std::printf("formats %s\n", get && get() ? "found" : "missing");
    std::fflush(stdout);
    if (std::strcmp(argv[2], "unload") == 0) {
        dlclose(lib);
        std::printf("unloaded\n");
    }
    return 0;
}
