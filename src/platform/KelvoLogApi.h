// What the plug-in imports from the host's logging library Kelvo_Log.
#pragma once

#include <cwchar>

extern "C" {
void KelvoLog(const wchar_t* pszText);
void KelvoLogEx(const wchar_t* pszFormat, ...);
}
