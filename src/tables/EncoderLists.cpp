// The codec FourCC lists each format offers a host, in the order hosts have always read them.
#include "FormatTable.h"

namespace {
constexpr ENCODER_ENTRY E(const char (&code)[5]) { return ENCODER_ENTRY{MakeFourCC(code), 0}; }
constexpr ENCODER_ENTRY kEnd{0, 0};
}  // namespace

// "VA1 " is what hosts send for AV1; the codec table maps it as well as "AV1 ".
extern "C" const ENCODER_ENTRY FF_MSVideoEncoders[43] = {
    E("VA1 "), E("AVHD"), E("K265"), E("HEVC"), E("A265"), E("I265"), E("E265"), E("Xvid"), E("HAVC"),
    E("h264"), E("K264"), E("H264"), E("B264"), E("I264"), E("A264"), E("AAVC"), E("NB24"), E("AB24"),
    E("IB24"), E("EB24"), E("IXBX"), E("QMP4"), E("VT64"), E("PS3H"), E("PAVC"), E("PM4V"), E("IAVC"),
    E("IM4V"), E("VAVC"), E("VM4V"), E("EAAC"), E("MP4V"), E("M264"), E("IPON"), E("MPON"), E("IPAN"),
    E("MPAN"), E("apco"), E("apcs"), E("apcn"), E("apch"), E("ap4h"), kEnd,
};
extern "C" const ENCODER_ENTRY FF_MSAudioEncoders[5] = {E("AAC "), E("KAAC"), E("MAAC"), E("AC3 "), kEnd};
extern "C" const ENCODER_ENTRY FF_MSMOVSubpciEncoders[2] = {E("MTEX"), kEnd};
extern "C" const ENCODER_ENTRY FF_MSMKVSubpciEncoders[5] = {E("SSA "), E("ASS "), E("SRT "), E("TXET"), kEnd};
extern "C" const ENCODER_ENTRY FF_MSSubpciEncoders[4] = {E("SSA "), E("ASS "), E("SRT "), kEnd};
