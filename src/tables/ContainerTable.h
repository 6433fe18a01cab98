// The container table the entry points and the open check a container FourCC against.
#pragma once

#include "FormatTable.h"
#include "MsffExport.h"

// The FFFormatList row for a container FourCC (the all-zero closing row for 0), or null.
MSFF_EXPORT const FF_FORMAT_ENTRY* GetFFOutputFormat(unsigned int dwFourCC);
