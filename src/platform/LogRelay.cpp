#include "platform/LogRelay.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

#include "platform/KelvoLogApi.h"

int av_log_level = AV_LOG_INFO;

namespace {
// FFmpeg encoders log from their own threads; the prefix flag and the last line are shared.
std::mutex g_relayLock;
int print_prefix = 1;
char prev[1024];
}  // namespace

void av_log_user1_callback(void* ptr, int level, const char* fmt, va_list vl) {
    if (level > __atomic_load_n(&av_log_level, __ATOMIC_RELAXED)) return;
    std::lock_guard<std::mutex> guard(g_relayLock);
    char line[1024];
    av_log_format_line(ptr, level, fmt, vl, line, sizeof(line), &print_prefix);
    std::memcpy(prev, line, sizeof(prev));
    prev[sizeof(prev) - 1] = '\0';
    std::printf("tovan_msffcodec : info = %s \n", prev);
    KelvoLogEx(L"lossless info = %S \n", prev);
}
