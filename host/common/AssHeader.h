// The script header a host gives a subtitle stream that brings none of its own: one Default style.
#pragma once

namespace hostkit {

inline constexpr char kDefaultAssHeader[] =
    "[Script Info]\r\nScriptType: v4.00+\r\n\r\n[V4+ Styles]\r\nFormat: Name, Fontname, Fontsize, PrimaryColour, "
    "SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, BorderStyle, Outline, Shadow, Alignment, "
    "MarginL, MarginR, MarginV, AlphaLevel, Encoding\r\nStyle: "
    "Default,Arial,16,&Hffffff,&Hffffff,&H0,&H0,0,0,0,1,1,0,2,10,10,10,0,0\r\n\r\n[Events]\r\nFormat: Layer, Start, "
    "End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\r\n";

}  // namespace hostkit
