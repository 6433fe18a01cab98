/*
 * Checks the conversion of wide text to UTF-8 in a fixed area: the encoding of each length,
 * replacement of values past U+10FFFF, and the cut at 2047 bytes. Convert runs one text and checks
 * the area's tail; the last test covers the returned flag.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/TextConversion.h"

namespace {
std::string Convert(const std::u32string& text, bool null = false) {
    // Filled with 'x' so that the zeros found below must have been written by the conversion.
    std::vector<char> area(kUtf8AreaSize, 'x');
    std::wstring wide(text.begin(), text.end());
    WideToUTF8(null ? nullptr : wide.c_str(), area.data());
    for (std::size_t i = kUtf8Limit; i < kUtf8AreaSize; ++i) EXPECT_EQ(area[i], 0) << "area is zeroed";
    return std::string(area.data());
}
}  // namespace

TEST(WideToUTF8, Cases) {
    struct Case {
        std::u32string in;
        std::string out;
    };
    // A character is never split. 1024 two-byte characters need 2048 bytes, so 1023 remain; after
    // 682 three-byte ones (2046 bytes) the next needs two, and the 'a' behind it is dropped too.
    const Case cases[] = {
        {U"", ""},
        {U"abc", "abc"},
        {U"\u00e9", "\xC3\xA9"},
        {U"\u20ac", "\xE2\x82\xAC"},
        {U"\U0001F600", "\xF0\x9F\x98\x80"},
        {std::u32string(1, char32_t(0xD800)), "\xED\xA0\x80"},
        {std::u32string(1, char32_t(0x110000)), "\xEF\xBF\xBD"},
        {std::u32string(1, char32_t(0xFFFFFFFF)), "\xEF\xBF\xBD"},
        {std::u32string(2047, U'a'), std::string(2047, 'a')},
        {std::u32string(2048, U'a'), std::string(2047, 'a')},
        {std::u32string(1024, U'\u00e9'), [] { std::string s; for (int i = 0; i < 1023; ++i) s += "\xC3\xA9"; return s; }()},
        {std::u32string(682, U'\u20ac') + U"\u00e9a", [] { std::string s; for (int i = 0; i < 682; ++i) s += "\xE2\x82\xAC"; return s; }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.size());
        EXPECT_EQ(Convert(c.in), c.out);
    }
    EXPECT_EQ(Convert(U"ignored", true), "");
}

TEST(WideToUTF8, ReportsWhetherTheTextWasCut) {
    std::vector<char> area(kUtf8AreaSize);
    std::wstring fits(2047, L'a'), cut(2048, L'a');
    EXPECT_TRUE(ConvertWideToUTF8(fits.c_str(), area.data()));
    EXPECT_FALSE(ConvertWideToUTF8(cut.c_str(), area.data()));
    EXPECT_TRUE(ConvertWideToUTF8(nullptr, area.data()));
}
