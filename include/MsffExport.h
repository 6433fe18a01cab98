// Symbol visibility for the plug-in. The library is built with hidden visibility by default;
// only what a host may look up carries MSFF_EXPORT.
#pragma once

#if defined(_WIN32)
#define MSFF_EXPORT __declspec(dllexport)
#define MSFF_HIDDEN
#else
#define MSFF_EXPORT __attribute__((visibility("default")))
#define MSFF_HIDDEN __attribute__((visibility("hidden")))
#endif
