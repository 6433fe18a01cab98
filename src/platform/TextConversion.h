// UTF-32 host text to UTF-8 for FFmpeg (paths, language codes).
#pragma once

#include <cstddef>

constexpr std::size_t kUtf8AreaSize = 8192;  // the caller's output area
constexpr std::size_t kUtf8Limit = 2047;     // bytes the converted text may take, NUL included

// Converts pszWide (may be null) into pszOut, an area of kUtf8AreaSize bytes, which is zeroed
// first. Stops before the first code point whose sequence would pass kUtf8Limit bytes. Returns
// true when every character of the string was converted (false when the text was cut).
bool ConvertWideToUTF8(const wchar_t* pszWide, char* pszOut);

// The same conversion without the result.
void WideToUTF8(const wchar_t* pszWide, char* pszOut);
