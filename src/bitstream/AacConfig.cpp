#include "bitstream/AacConfig.h"

#include <cstring>

namespace aac {

namespace {

constexpr int kSampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

// MSB-first bit writer over a buffer the caller sized.
class BitWriter {
public:
    explicit BitWriter(uint8_t* out) : m_out(out) {}
    void Put(unsigned bits, uint32_t value) {
        for (unsigned i = bits; i-- > 0;) {
            const std::size_t byte = m_pos >> 3;
            if ((m_pos & 7) == 0) m_out[byte] = 0;
            if (value >> i & 1) m_out[byte] = uint8_t(m_out[byte] | 0x80 >> (m_pos & 7));
            ++m_pos;
        }
    }
    void Align() {
        while (m_pos & 7) Put(1, 0);
    }
    std::size_t Bytes() const { return (m_pos + 7) >> 3; }

private:
    uint8_t* m_out;
    std::size_t m_pos = 0;
};

// A program config element's channel elements: per group (front, side, back, LFE) the
// elements, each a channel pair or not (LFE elements have no such bit) and its instance tag.
struct Element {
    bool pair;
    uint8_t tag;
};
struct ProgramConfig {
    uint8_t count[4];
    Element elements[4][3];
};

// The layouts among FFmpeg's defaults that no channel configuration describes, laid out as its
// encoder lays them out.
constexpr ProgramConfig k2Point1 = {{1, 0, 0, 1}, {{{true, 0}}, {}, {}, {{false, 0}}}};
constexpr ProgramConfig k6Point1 = {{2, 1, 2, 0}, {{{true, 0}, {false, 0}}, {{false, 1}}, {{true, 1}, {false, 2}}, {}}};

void PutProgramConfig(BitWriter& w, const ProgramConfig& pce, int rateIndex, const char* comment) {
    w.Put(4, 0);               // element_instance_tag
    w.Put(2, 1);               // object_type: the profile, AAC LC
    w.Put(4, uint32_t(rateIndex));
    w.Put(4, pce.count[0]);    // front elements
    w.Put(4, pce.count[1]);    // side elements
    w.Put(4, pce.count[2]);    // back elements
    w.Put(2, pce.count[3]);    // LFE elements
    w.Put(3, 0);               // associated data elements
    w.Put(4, 0);               // coupling channel elements
    w.Put(1, 0);               // no mono mixdown
    w.Put(1, 0);               // no stereo mixdown
    w.Put(1, 0);               // no matrix mixdown
    for (int group = 0; group < 4; ++group)
        for (int k = 0; k < pce.count[group]; ++k) {
            if (group < 3) w.Put(1, pce.elements[group][k].pair ? 1 : 0);
            w.Put(4, pce.elements[group][k].tag);
        }
    w.Align();
    std::size_t length = comment ? std::strlen(comment) : 0;
    if (length > 255) length = 255;
    w.Put(8, uint32_t(length));  // comment_field_bytes
    for (std::size_t i = 0; i < length; ++i) w.Put(8, uint8_t(comment[i]));
}

}  // namespace

int SampleRateIndex(int rate) {
    for (int i = 0; i < int(sizeof(kSampleRates) / sizeof(kSampleRates[0])); ++i)
        if (kSampleRates[i] == rate) return i;
    return -1;
}

std::size_t AacLcConfig(int rate, int channels, const char* pceComment, uint8_t* out) {
    const int rateIndex = SampleRateIndex(rate);
    if (rateIndex < 0 || channels < 1 || channels > 8 || !out) return 0;
    const ProgramConfig* pce = channels == 3 ? &k2Point1 : channels == 7 ? &k6Point1 : nullptr;
    BitWriter w(out);
    w.Put(5, 2);  // audioObjectType: AAC LC
    w.Put(4, uint32_t(rateIndex));
    w.Put(4, pce ? 0 : uint32_t(channels == 8 ? 7 : channels));  // channelConfiguration
    w.Put(1, 0);  // frameLengthFlag: 1,024 samples
    w.Put(1, 0);  // dependsOnCoreCoder
    w.Put(1, 0);  // extensionFlag
    if (pce) PutProgramConfig(w, *pce, rateIndex, pceComment);
    w.Put(11, 0x2b7);  // syncExtensionType
    w.Put(5, 5);       // extensionAudioObjectType: SBR
    w.Put(1, 0);       // sbrPresentFlag: none
    return w.Bytes();
}

}  // namespace aac
