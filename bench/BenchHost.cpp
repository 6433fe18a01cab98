#include "BenchHost.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "PluginLoader.h"

namespace bench {

std::string CorpusDir() {
    const char* dir = std::getenv("MSFF_BENCH_CORPUS");
    return dir && *dir ? dir : "/dev/shm/msff-bench";
}

Corpus& LoadCorpus(const std::string& name) {
    static std::map<std::string, std::unique_ptr<Corpus>> loaded;
    auto& slot = loaded[name];
    if (!slot) {
        slot = std::make_unique<Corpus>();
        if (!slot->Load(CorpusDir() + "/" + name + ".mp4")) {
            std::fprintf(stderr, "bench: cannot read %s/%s.mp4 (run bench/make-corpus.sh)\n", CorpusDir().c_str(),
                         name.c_str());
            std::exit(2);
        }
    }
    return *slot;
}

const MULTISTREAM_FUNCS& PluginFuncs() {
    static hostkit::PluginLibrary plugin;
    static const MULTISTREAM_FUNCS* funcs = [] {
        std::string error;
        if (!plugin.Load(MSFF_PLUGIN_PATH, error)) {
            std::fprintf(stderr, "bench: %s\n", error.c_str());
            std::exit(2);
        }
        plugin.StayLoaded();
        return &plugin.Formats()->Funcs;
    }();
    return *funcs;
}

void HandOverAudioConfig(void* muxer, const Corpus& corpus) {
    std::vector<uint8_t> config = corpus.hostAudioExtraData;  // the entry point takes a writable buffer
    PluginFuncs().pfnWriteExtraData(muxer, 1, config.data(), int(config.size()));
}

}  // namespace bench
