// What every benchmark program shares: the corpus folder, the corpora loaded once, and the
// plug-in loaded as a host loads it (through the host kit).
#pragma once

#include <string>

#include "Corpus.h"
#include "FormatTable.h"

namespace bench {

// $MSFF_BENCH_CORPUS, or /dev/shm/msff-bench (tmpfs: the floor is the CPU, not a disk).
std::string CorpusDir();
// CorpusDir()/NAME.mp4, read once; exits with a message when it is missing.
Corpus& LoadCorpus(const std::string& name);
// The plug-in loaded with dlopen, as a host loads it; its first format's function table.
const MULTISTREAM_FUNCS& PluginFuncs();
// What a host knows of its audio from the start: the AudioSpecificConfig, for stream 1.
void HandOverAudioConfig(void* muxer, const Corpus& corpus);

}  // namespace bench
