// Audio size lists against payload sizes on a real Matroska muxer: nothing is read outside the
// payload or the list, and the result never exceeds the payload.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "muxer/MultiStreamFFMuxer.h"

namespace {

MultiStreamFFMuxer* OpenMuxer() {
    auto* muxer = new MultiStreamFFMuxer();
    auto param = std::make_unique<EncodeParam>();
    std::memset(param.get(), 0, sizeof(EncodeParam));
    param->Audio.dwFourCC = MakeFourCC("AAC ");
    param->Audio.nSampleRate = 48000;
    param->Audio.nChannels = 2;
    param->Audio.nBitrate = 128000;
    muxer->AddEncodeStreamInfo(STREAM_TYPE_AUDIO, 0, 0, 0, *param);
    if (!muxer->InitMediaFile(L"/dev/null", MakeFourCC("MSKV"), 1)) std::abort();
    return muxer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static MultiStreamFFMuxer* muxer = OpenMuxer();
    static int64_t clock = 0;
    if (size < 2) return 0;
    // First byte: packet count (0 = no list); then 2-byte sizes; the rest is the payload.
    int count = data[0] % 12;
    std::size_t pos = 1;
    std::vector<int> list;
    if (count) {
        list.push_back(data[1] & 0x80 ? -count : count);
        ++pos;
        for (int k = 0; k < count && pos + 2 <= size; ++k, pos += 2)
            list.push_back(int(int16_t(uint16_t(data[pos]) << 8 | data[pos + 1])));
        count = int(list.size()) - 1;
        if (list[0] > 0) list[0] = count;
    }
    std::vector<uint8_t> payload(data + pos, data + size);
    MEDIA_FRAME frame;
    std::memset(&frame, 0, sizeof(frame));
    frame.pAudioData = payload.empty() ? nullptr : payload.data();
    frame.nAudioSize = int(payload.size());
    frame.nDuration = 213333 * (count ? count : 1);
    frame.llPts = frame.llDts = clock;
    clock += frame.nDuration + 1;
    int result = muxer->WriteEncodePacket(0, &frame, list.empty() ? nullptr : list.data());
    if (result < 0 || result > frame.nAudioSize) std::abort();
    return 0;
}
