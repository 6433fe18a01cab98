// Relay of FFmpeg's own log lines to the host log. A host installs av_log_user1_callback with
// av_log_set_callback; the plug-in never does.
#pragma once

#include <cstdarg>

#include "MsffExport.h"

extern "C" {
// Highest FFmpeg log level relayed (AV_LOG_INFO at load); a host may change it at any time.
MSFF_EXPORT extern int av_log_level;
}

MSFF_EXPORT void av_log_user1_callback(void* ptr, int level, const char* fmt, va_list vl);
