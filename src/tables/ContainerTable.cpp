// Container FourCC -> FFmpeg muxer short name and MIME type.
#include "tables/ContainerTable.h"

extern "C" const FF_FORMAT_ENTRY FFFormatList[7] = {
    {MakeFourCC("MSOV"), 0, "mov", "mp4 format", "QuickTime / MOV", "mov", 1, 0},
    {MakeFourCC("MSP4"), 0, "mp4", "mp4 format", "application/mp4", "mp4", 1, 0},
    {MakeFourCC("MSKV"), 0, "matroska", "mkv format", "video/x-matroska", "mkv", 1, 0},
    {MakeFourCC("ASS "), 0, "ass", "substation alpha subtitle", "text/x-ass", "ass", 1, 0},
    {MakeFourCC("SSA "), 0, "ssa", "substation alpha subtitle", "text/x-ass", "ass", 1, 0},
    {MakeFourCC("SRT "), 0, "srt", "subrip subtitle", "application/x-subrip", "srt", 1, 0},
    {0, 0, nullptr, nullptr, nullptr, nullptr, 0, 0},
};

// The loop covers the closing row as well, so 0 yields a non-null row whose strings are all null,
// while an unknown code yields null. A caller that uses the strings has to tell these cases apart.
// The pointer refers to the static table and is not to be freed.
const FF_FORMAT_ENTRY* GetFFOutputFormat(unsigned int dwFourCC) {
    for (const FF_FORMAT_ENTRY& row : FFFormatList)
        if (row.dwFourCC == dwFourCC) return &row;
    return nullptr;
}
