// Stand-in for the host's logging library Kelvo_Log. The plug-in imports KelvoLog and KelvoLogEx;
// the sink hook and the file destination are this stand-in's own.
//
// Where lines go:
//   - to the file named by the environment variable KELVO_LOG_FILE (appended, UTF-8), if set;
//   - to a sink installed with KelvoLogSetSink, which receives every line exactly as rendered.
#pragma once

#include <cwchar>

#if defined(_WIN32)
#define KELVO_LOG_API __declspec(dllexport)
#else
#define KELVO_LOG_API __attribute__((visibility("default")))
#endif

extern "C" {
// Records one wide text as it stands (no conversions are interpreted).
KELVO_LOG_API void KelvoLog(const wchar_t* pszText);
// Records the wide text built printf-style. %S takes an 8-bit (UTF-8) string, as in the host's
// platform convention; %ls a wide string; the usual integer, double, char and pointer
// conversions are supported.
KELVO_LOG_API void KelvoLogEx(const wchar_t* pszFormat, ...);

typedef void (*KelvoLogSink)(const wchar_t* pszLine, void* pUser);
// Installs (or, with null, removes) the in-process sink. Calls into the sink are serialised.
KELVO_LOG_API void KelvoLogSetSink(KelvoLogSink pfnSink, void* pUser);
// Sends lines to a file from now on (null or "" stops); overrides KELVO_LOG_FILE.
KELVO_LOG_API void KelvoLogSetFile(const char* pszPath);
}
