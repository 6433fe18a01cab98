// Hybrid MP4/MOV: the close that turns the fragmented recording into a regular file; the order of
// its writes and why each moment is readable is described in HybridFinish.h.
#include "muxer/HybridFinish.h"
#include "muxer/BoxBytes.h"
#include "muxer/FragmentWriter.h"
#include "muxer/RecordedMoov.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavutil/mem.h>
}

#include "platform/KelvoLogApi.h"

namespace {

constexpr int kIoBufferSize = 32 * 1024;
constexpr uint64_t kMaxMoofSize = 64u << 20;  // a fragment's index, not its media

using boxbytes::Be32;
using boxbytes::Be64;
using boxbytes::Box;
using boxbytes::Children;
using boxbytes::Find;
using boxbytes::IsType;
using boxbytes::Put32;
using boxbytes::Put64;
using boxbytes::PutType;

// Reads exactly size bytes at offset.
bool ReadAt(int fd, uint64_t offset, uint8_t* to, std::size_t size) {
    while (size > 0) {
        ssize_t n = pread(fd, to, size, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        to += n;
        size -= std::size_t(n);
        offset += uint64_t(n);
    }
    return true;
}

bool WriteAt(int fd, uint64_t offset, const uint8_t* from, std::size_t size) {
    while (size > 0) {
        ssize_t n = pwrite(fd, from, size, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        from += n;
        size -= std::size_t(n);
        offset += uint64_t(n);
    }
    return true;
}

using Sample = hybridmoov::PlacedSample;
using hybridmoov::ChunkTables;
using hybridmoov::Chunks;

// Default sample sizes of the fragmented moov's mvex/trex, per track.
std::map<uint32_t, uint32_t> TrexSizes(const std::vector<uint8_t>& moov) {
    std::map<uint32_t, uint32_t> sizes;
    std::vector<Box> top, inside, extends;
    if (!Children(moov.data(), moov.size(), &top) || top.empty()) return sizes;
    if (!Children(top[0].Payload(), top[0].PayloadSize(), &inside)) return sizes;
    const Box* mvex = Find(inside, "mvex");
    if (!mvex || !Children(mvex->Payload(), mvex->PayloadSize(), &extends)) return sizes;
    for (const Box& b : extends)
        if (IsType(b.Type(), "trex") && b.PayloadSize() >= 24) sizes[Be32(b.Payload() + 4)] = Be32(b.Payload() + 16);
    return sizes;
}

// The samples of one moof, appended per track: where each lies in the file and its size.
bool ReadMoof(const uint8_t* moof, std::size_t size, uint64_t moofAt, const std::map<uint32_t, uint32_t>& trex,
              std::map<uint32_t, std::vector<Sample>>* tracks, std::string* why) {
    std::vector<Box> inside;
    if (!Children(moof, size, &inside)) return *why = "a moof does not parse", false;
    uint64_t previousEnd = moofAt;
    for (const Box& traf : inside) {
        if (!IsType(traf.Type(), "traf")) continue;
        std::vector<Box> parts;
        if (!Children(traf.Payload(), traf.PayloadSize(), &parts)) return *why = "a traf does not parse", false;
        const Box* tfhd = Find(parts, "tfhd");
        if (!tfhd || tfhd->PayloadSize() < 8) return *why = "a traf without tfhd", false;
        const uint8_t* p = tfhd->Payload();
        const std::size_t n = tfhd->PayloadSize();
        const uint32_t flags = Be32(p) & 0xFFFFFF;
        const uint32_t trackId = Be32(p + 4);
        std::size_t at = 8;
        uint64_t base = (flags & 0x20000) ? moofAt : previousEnd;
        if (flags & 0x1) {
            if (n < at + 8) return *why = "a short tfhd", false;
            base = Be64(p + at);
            at += 8;
        }
        if (flags & 0x2) at += 4;
        if (flags & 0x8) at += 4;
        auto known = trex.find(trackId);
        uint32_t defaultSize = known == trex.end() ? 0 : known->second;
        if (flags & 0x10) {
            if (n < at + 4) return *why = "a short tfhd", false;
            defaultSize = Be32(p + at);
        }
        std::vector<Sample>& samples = (*tracks)[trackId];
        uint64_t next = base;
        for (const Box& trun : parts) {
            if (!IsType(trun.Type(), "trun")) continue;
            const uint8_t* r = trun.Payload();
            const std::size_t rn = trun.PayloadSize();
            if (rn < 8) return *why = "a short trun", false;
            const uint32_t rflags = Be32(r) & 0xFFFFFF;
            const uint32_t count = Be32(r + 4);
            std::size_t ra = 8;
            if (rflags & 0x1) {
                if (rn < ra + 4) return *why = "a short trun", false;
                next = base + uint64_t(int64_t(int32_t(Be32(r + ra))));
                ra += 4;
            }
            if (rflags & 0x4) ra += 4;
            const std::size_t each = 4u * ((rflags & 0x100 ? 1 : 0) + (rflags & 0x200 ? 1 : 0) + (rflags & 0x400 ? 1 : 0) +
                                           (rflags & 0x800 ? 1 : 0));
            if (rn < ra || (each && (rn - ra) / each < count)) return *why = "a short trun", false;
            for (uint32_t i = 0; i < count; ++i) {
                const uint8_t* s = r + ra + std::size_t(i) * each;
                if (rflags & 0x100) s += 4;
                const uint32_t sampleSize = (rflags & 0x200) ? Be32(s) : defaultSize;
                samples.push_back({next, sampleSize});
                next += sampleSize;
            }
        }
        previousEnd = next;
    }
    return true;
}

// Reads a file in windows of kWindow bytes, so that a fragment's moof and the header of the mdat
// behind it usually come with one system call.
class Window {
public:
    static constexpr std::size_t kWindow = 4 * 1024;
    Window(int fd, uint64_t end) : m_fd(fd), m_end(end) {}
    // [at, at + size), valid until the next call; null when the file cannot give it.
    const uint8_t* Get(uint64_t at, std::size_t size) {
        if (at >= m_at && size <= m_length && at - m_at <= m_length - size) return m_bytes.data() + (at - m_at);
        if (at > m_end || size > m_end - at) return nullptr;
        const std::size_t length = std::size_t(std::min<uint64_t>(std::max(size, kWindow), m_end - at));
        if (m_bytes.size() < length) m_bytes.resize(length);
        if (!ReadAt(m_fd, at, m_bytes.data(), length)) {
            m_length = 0;
            return nullptr;
        }
        m_at = at;
        m_length = length;
        return m_bytes.data();
    }

private:
    int m_fd;
    uint64_t m_end;
    std::vector<uint8_t> m_bytes;
    uint64_t m_at = 0;
    std::size_t m_length = 0;
};

// The fragmented file's index boxes, in the order of the file: its moov (where it lies, and its
// default sample sizes), then every moof's samples.
struct FragmentIndex {
    uint64_t moovAt = 0;
    std::vector<uint8_t> moov;
    std::map<uint32_t, uint32_t> trex;
    std::map<uint32_t, std::vector<Sample>> tracks;
    bool haveMoov = false, haveMoof = false;

    // A top-level moov or moof at `at`, whole (header included).
    bool Take(uint64_t at, const uint8_t* box, std::size_t size, std::size_t headerSize, std::string* why) {
        if (IsType(box + 4, "moov")) {
            if (haveMoov) return *why = "the file has two moov boxes", false;
            if (haveMoof) return *why = "the moov follows the fragments", false;
            haveMoov = true;
            moovAt = at;
            moov.assign(box, box + size);
            trex = TrexSizes(moov);
            if (trex.empty()) return *why = "the moov is not a fragmented one", false;
            return true;
        }
        if (!haveMoov) return *why = "a fragment before the moov", false;
        haveMoof = true;
        return ReadMoof(box + headerSize, size - headerSize, at, trex, &tracks, why);
    }
};

// The fragmented file behind fd, read back: its index boxes and its end.
bool ReadFragments(int fd, FragmentIndex* index, uint64_t* end, std::string* why) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return *why = "the file cannot be measured", false;
    *end = uint64_t(st.st_size);
    uint64_t at = 0;
    Window file(fd, *end);
    while (at < *end) {
        if (*end - at < 8) return *why = "a top-level box is cut", false;
        const uint8_t* header = file.Get(at, 8);
        if (!header) return *why = "the file cannot be read back", false;
        uint64_t size = Be32(header);
        std::size_t headerSize = 8;
        if (size == 1) {
            if (*end - at < 16 || !(header = file.Get(at, 16))) return *why = "a top-level box is cut", false;
            size = Be64(header + 8);
            headerSize = 16;
        } else if (size == 0) {
            size = *end - at;
        }
        if (size < headerSize || size > *end - at) return *why = "a top-level box is cut", false;
        if (IsType(header + 4, "moov") || IsType(header + 4, "moof")) {
            if (IsType(header + 4, "moov") && index->haveMoov) return *why = "the file has two moov boxes", false;
            if (size > kMaxMoofSize) return *why = "an index box is too large", false;
            const uint8_t* body = file.Get(at, std::size_t(size));
            if (!body) return *why = "an index box cannot be read", false;
            if (!index->Take(at, body, std::size_t(size), headerSize, why)) return false;
        }
        at += size;
    }
    if (!index->haveMoov) return *why = "the file has no moov", false;
    return true;
}

// A text track (mov_text: 'tx3g' in MP4, 'text' in MOV): the fragmenting muxer closes it with an
// empty sample (2 bytes, no text) in every fragment that follows a cue, where the standard muxer
// writes one only at the end; the regular index leaves those extra empty samples out.
bool IsTextTrack(const std::vector<Box>& stbl) {
    const Box* stsd = Find(stbl, "stsd");
    if (!stsd || stsd->PayloadSize() < 16) return false;
    const uint8_t* format = stsd->Payload() + 12;
    return IsType(format, "tx3g") || IsType(format, "text");
}
constexpr uint32_t kEmptyTextSample = 2;

// The fragments' samples that the standard moov's stsz indexes, in order: all of them, the same
// sizes one by one (a text track may skip empty samples). False with *why when they differ.
bool MatchSamples(const Box& stsz, const std::vector<Sample>& samples, bool text, Chunks* chunks, std::string* why) {
    if (stsz.PayloadSize() < 12) return *why = "a short stsz", false;
    const uint8_t* p = stsz.Payload();
    const uint32_t fixed = Be32(p + 4), count = Be32(p + 8);
    if (!fixed && (stsz.PayloadSize() - 12) / 4 < count) return *why = "a short stsz", false;
    if (count > samples.size()) return *why = "a track's moov holds more samples than its fragments", false;
    std::size_t next = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t size = fixed ? fixed : Be32(p + 12 + 4 * std::size_t(i));
        while (text && next < samples.size() && samples[next].size != size && samples[next].size == kEmptyTextSample &&
               samples.size() - next > count - i)
            ++next;
        if (next >= samples.size() || samples[next].size != size)
            return *why = "a sample's size differs from its fragment's", false;
        chunks->Add(samples[next++]);
    }
    for (; next < samples.size(); ++next)
        if (!text || samples[next].size != kEmptyTextSample)
            return *why = "a track's sample count differs from its fragments'", false;
    return true;
}

// Room for each track's samples, by the counts of the standard moov's stsz boxes, so that the
// fragments' samples are collected without growing the lists.
void ReserveSamples(const Box& moov, std::map<uint32_t, std::vector<Sample>>* tracks) {
    std::vector<Box> traks;
    if (!Children(moov.Payload(), moov.PayloadSize(), &traks)) return;
    for (const Box& trak : traks) {
        if (!IsType(trak.Type(), "trak")) continue;
        std::vector<Box> level;
        if (!Children(trak.Payload(), trak.PayloadSize(), &level)) continue;
        const Box* tkhd = Find(level, "tkhd");
        if (!tkhd || tkhd->PayloadSize() < 24) continue;
        const uint32_t trackId = Be32(tkhd->Payload() + (tkhd->Payload()[0] == 1 ? 20 : 12));
        const Box* mdia = Find(level, "mdia");
        if (!mdia) continue;
        Box box = *mdia;  // points into the moov itself, not into the lists below
        bool found = true;
        for (const char* inner : {"minf", "stbl", "stsz"}) {
            std::vector<Box> children;
            const Box* child = Children(box.Payload(), box.PayloadSize(), &children) ? Find(children, inner) : nullptr;
            if (!child) {
                found = false;
                break;
            }
            box = *child;
        }
        if (!found || box.PayloadSize() < 12) continue;
        try {
            (*tracks)[trackId].reserve(Be32(box.Payload() + 8));
        } catch (const std::exception&) {  // only a hint: the lists grow as they must
        }
    }
}

struct Rebuild {
    const std::map<uint32_t, std::vector<Sample>>* tracks;
    std::string* why;
    uint32_t trackId = 0;
    std::size_t tracksDone = 0;

    bool Container(const Box& box, std::vector<uint8_t>& out) {
        const std::size_t at = out.size();
        Put32(out, 0);
        out.insert(out.end(), box.Type(), box.Type() + 4);
        std::vector<Box> children;
        if (!Children(box.Payload(), box.PayloadSize(), &children)) return *why = "the standard moov does not parse", false;
        if (IsType(box.Type(), "stbl") && !Table(children, out)) return false;
        if (!IsType(box.Type(), "stbl"))
            for (const Box& child : children)
                if (!Any(child, out)) return false;
        const std::size_t size = out.size() - at;
        if (size > UINT32_MAX) return *why = "the moov passes 4 GiB", false;
        out[at] = uint8_t(size >> 24), out[at + 1] = uint8_t(size >> 16), out[at + 2] = uint8_t(size >> 8),
        out[at + 3] = uint8_t(size);
        return true;
    }

    bool Any(const Box& box, std::vector<uint8_t>& out) {
        if (IsType(box.Type(), "trak")) {
            trackId = 0;
            ++tracksDone;
        }
        if (IsType(box.Type(), "tkhd") && box.PayloadSize() >= 16) {
            const bool v1 = box.Payload()[0] == 1;
            if (box.PayloadSize() >= (v1 ? 24u : 16u)) trackId = Be32(box.Payload() + (v1 ? 20 : 12));
        }
        if (IsType(box.Type(), "moov") || IsType(box.Type(), "trak") || IsType(box.Type(), "mdia") ||
            IsType(box.Type(), "minf") || IsType(box.Type(), "stbl"))
            return Container(box, out);
        out.insert(out.end(), box.start, box.start + box.size);
        return true;
    }

    // A sample table: stsz checked, stsc and stco/co64 replaced where they stood.
    bool Table(const std::vector<Box>& children, std::vector<uint8_t>& out) {
        auto found = tracks->find(trackId);
        static const std::vector<Sample> kNone;
        const std::vector<Sample>& samples = found == tracks->end() ? kNone : found->second;
        const Box* stsz = Find(children, "stsz");
        if (!stsz) return *why = "a track without stsz", false;
        Chunks chunks;
        if (!MatchSamples(*stsz, samples, IsTextTrack(children), &chunks, why)) return false;
        uint32_t descriptionIndex = 1;
        if (const Box* stsc = Find(children, "stsc"); stsc && stsc->PayloadSize() >= 20 && Be32(stsc->Payload() + 4) > 0)
            descriptionIndex = Be32(stsc->Payload() + 16);
        std::vector<uint8_t> stscNew, stcoNew;
        ChunkTables(chunks, descriptionIndex, &stscNew, &stcoNew);
        for (const Box& child : children) {
            if (IsType(child.Type(), "stsc"))
                out.insert(out.end(), stscNew.begin(), stscNew.end());
            else if (IsType(child.Type(), "stco") || IsType(child.Type(), "co64"))
                out.insert(out.end(), stcoNew.begin(), stcoNew.end());
            else
                out.insert(out.end(), child.start, child.start + child.size);
        }
        return true;
    }
};

// TOVAN_MSFF_HYBRID_STOP: a test seam that ends the finish after the given step.
int StopAfter() {
    const char* value = std::getenv("TOVAN_MSFF_HYBRID_STOP");
    return value && *value ? std::atoi(value) : 0;
}

bool Stops(int stopAfter, HybridStep step) {
    if (stopAfter != int(step)) return false;
    KelvoLogEx(L"MultiStreamFFMuxer::CloseMediaFile hybrid stopped after step %d (TOVAN_MSFF_HYBRID_STOP) \n", stopAfter);
    return true;
}

// The integrator's movflags without those that fragment the file or move its index ("" when none
// is left): the rest (colr, metadata tags, ...) shapes the standard moov as in standard mode.
std::string IndexMovflags(const char* value) {
    static const char* const kLayout[] = {"frag_keyframe", "empty_moov", "default_base_moof", "faststart",
                                          "frag_custom", "frag_every_frame", "separate_moof", "dash", "cmaf", "isml",
                                          "delay_moov", "global_sidx", "hybrid_fragmented", "omit_tfhd_offset",
                                          "frag_discont", "skip_sidx", "skip_trailer", "rtphint"};
    std::string kept, token;
    char sign = 0;
    auto flush = [&] {
        bool layout = false;
        for (const char* name : kLayout) layout |= token == name;
        if (!token.empty() && !layout) kept += std::string(1, sign ? sign : '+') + token;
        token.clear();
    };
    for (const char* p = value; *p; ++p) {
        if (*p == '+' || *p == '-') {
            flush();
            sign = *p;
        } else {
            token += *p;
        }
    }
    flush();
    return kept;
}

void Stays(const char* why) {
    KelvoLogEx(L"MultiStreamFFMuxer::CloseMediaFile hybrid: %S ,the file stays fragmented \n", why);
}

}  // namespace

// The file's top-level boxes as its writes pass: each moov and moof is gathered whole and read.
struct HybridIndex::Watch {
    FragmentIndex index;
    uint64_t at = 0;        // where the next write must land
    uint64_t boxAt = 0;     // the top-level box the writes are in
    uint64_t boxEnd = 0;    // its end; 0 while its header is still coming
    uint8_t header[16] = {};
    std::size_t headerHave = 0;
    bool gather = false;    // a moov or moof: its bytes are kept until it is whole
    std::vector<uint8_t> box;
    bool lost = false;

    // Whether every byte of the file came by and ended a box.
    bool Whole(uint64_t fileEnd) const { return !lost && boxEnd == 0 && headerHave == 0 && at == fileEnd; }
    void Lose() {
        lost = true;
        index = FragmentIndex();
        std::vector<uint8_t>().swap(box);
    }
    void Take(const uint8_t* bytes, std::size_t size) {
        std::string why;
        while (size > 0 && !lost) {
            if (boxEnd == 0) {
                // The header: 8 bytes, 16 when its size field is 1 (a 64-bit size follows the type).
                const std::size_t want = headerHave >= 8 && Be32(header) == 1 ? 16 : 8;
                const std::size_t n = std::min(size, want - headerHave);
                std::memcpy(header + headerHave, bytes, n);
                headerHave += n;
                bytes += n;
                size -= n;
                if (headerHave < want || (headerHave == 8 && Be32(header) == 1)) continue;
                const uint64_t length = want == 16 ? Be64(header + 8) : Be32(header);
                if (length < want) return Lose();  // 0 (to the end of the file) is not known yet
                boxEnd = boxAt + length;
                bodySeen = 0;
                gather = IsType(header + 4, "moov") || IsType(header + 4, "moof");
                if (gather && length > kMaxMoofSize) return Lose();
                if (gather) {
                    box.reserve(std::size_t(length));
                    box.assign(header, header + want);
                }
                if (length == want) Next(&why);
                continue;
            }
            const uint64_t bodyLeft = boxEnd - boxAt - headerHave - bodySeen;
            const std::size_t n = std::size_t(std::min<uint64_t>(size, bodyLeft));
            if (gather) box.insert(box.end(), bytes, bytes + n);
            bodySeen += n;
            bytes += n;
            size -= n;
            if (n == bodyLeft) Next(&why);
        }
    }
    uint64_t bodySeen = 0;  // of the current box, after its header
    // The current box is whole: read it when it is an index box, then on to the next one.
    void Next(std::string* why) {
        if (gather && !index.Take(boxAt, box.data(), box.size(), headerHave, why)) return Lose();
        boxAt = boxEnd;
        boxEnd = 0;
        headerHave = 0;
        bodySeen = 0;
        gather = false;
        box.clear();
    }
};

HybridIndex::HybridIndex() = default;
HybridIndex::~HybridIndex() { Reset(); }

void HybridIndex::WatchNewFile() {
    m_watch.reset(new (std::nothrow) Watch());
}

void HybridIndex::Watched(void* opaque, int64_t at, const uint8_t* bytes, std::size_t size) {
    static_cast<HybridIndex*>(opaque)->Seen(at, bytes, size);
}

void HybridIndex::Seen(int64_t at, const uint8_t* bytes, std::size_t size) {
    Watch* watch = m_watch.get();
    if (!watch || watch->lost || size == 0) return;
    if (at < 0 || uint64_t(at) != watch->at) return watch->Lose();  // a patch or a gap
    watch->at += size;
    try {
        watch->Take(bytes, size);
    } catch (const std::exception&) {  // no memory: the close reads the file back
        watch->Lose();
    }
}

bool HybridIndex::Start(const AVFormatContext* main, const AVDictionary* integratorOptions) {
    DropMuxer();
    DropRecords();
    if (avformat_alloc_output_context2(&m_ctx, main->oformat, nullptr, nullptr) < 0 || !m_ctx) {
        m_ctx = nullptr;
        Stays("no memory for the index");
        return false;
    }
    m_ctx->flags |= AVFMT_FLAG_CUSTOM_IO | (main->flags & AVFMT_FLAG_BITEXACT);
    m_ctx->strict_std_compliance = main->strict_std_compliance;
    bool ok = av_dict_copy(&m_ctx->metadata, main->metadata, 0) >= 0;
    for (unsigned i = 0; ok && i < main->nb_streams; ++i) {
        const AVStream* from = main->streams[i];
        AVStream* to = avformat_new_stream(m_ctx, nullptr);
        ok = to && avcodec_parameters_copy(to->codecpar, from->codecpar) >= 0 &&
             av_dict_copy(&to->metadata, from->metadata, 0) >= 0;
        if (!ok) break;
        to->time_base = from->time_base;
        to->avg_frame_rate = from->avg_frame_rate;
        to->r_frame_rate = from->r_frame_rate;
        to->sample_aspect_ratio = from->sample_aspect_ratio;
        to->disposition = from->disposition;
    }
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
    if (ok && buffer) {
#if LIBAVFORMAT_VERSION_MAJOR >= 61
        m_ctx->pb = avio_alloc_context(buffer, kIoBufferSize, 1, this, nullptr, &WritePacket, &Seek);
#else
        m_ctx->pb = avio_alloc_context(buffer, kIoBufferSize, 1, this, nullptr, &WritePacketMutable, &Seek);
#endif
    }
    if (!ok || !m_ctx->pb) {
        if (!m_ctx->pb) av_free(buffer);
        Reset();
        Stays("no memory for the index");
        return false;
    }
    m_ctx->pb->direct = 1;  // the samples reach WritePacket from the packet itself and are dropped
    // The integrator's options, but none that fragments or moves the index.
    AVDictionary* options = nullptr;
    av_dict_copy(&options, integratorOptions, 0);
    for (const char* key : {"frag_duration", "frag_size", "min_frag_duration", "frag_interleave", "fragment_index",
                            "moov_size"})
        av_dict_set(&options, key, nullptr, 0);
    if (const AVDictionaryEntry* flags = av_dict_get(options, "movflags", nullptr, 0)) {
        const std::string kept = IndexMovflags(flags->value);
        av_dict_set(&options, "movflags", kept.empty() ? nullptr : kept.c_str(), 0);
    }
    const int ret = avformat_write_header(m_ctx, &options);
    av_dict_free(&options);
    bool same = ret >= 0;
    for (unsigned i = 0; same && i < main->nb_streams; ++i)
        same = av_cmp_q(m_ctx->streams[i]->time_base, main->streams[i]->time_base) == 0;
    if (!same) {
        Reset();
        Stays(ret < 0 ? "the standard muxer refused the streams" : "the standard muxer chose other time bases");
        return false;
    }
    return true;
}

void HybridIndex::AddToMuxer(const AVPacket* packet) {
    if (m_refused || !packet) return;
    // av_write_frame leaves the caller's packet as it is, so the fragmenting muxer's one serves.
    if (av_write_frame(m_ctx, const_cast<AVPacket*>(packet)) < 0)
        m_refused = true;
    else
        ++m_samples;
}

bool HybridIndex::UseRecords(const AVFormatContext* main) {
    m_fromRecords = false;
    // The sample-derived boxes are written as libavformat 59's standard mov muxer writes them.
    if (!FragmentWriter::KnowsThisLibavformat()) return false;
    if (!m_ctx || !main || main->nb_streams != m_ctx->nb_streams) return false;
    const bool mov = std::strcmp(main->oformat->name, "mov") == 0;
    for (unsigned i = 0; i < main->nb_streams; ++i) {
        const AVStream* st = main->streams[i];
        const AVCodecParameters* par = st->codecpar;
        if (st->time_base.num != 1 || st->time_base.den <= 0) return false;
        if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
            // Audio of one sample a frame is indexed by its byte count, and a MOV sample entry
            // above 65535 Hz states the samples per packet: neither is modelled.
            if (par->frame_size == 1 || (mov && par->sample_rate > UINT16_MAX)) return false;
        } else if (par->codec_type != AVMEDIA_TYPE_VIDEO) {
            return false;
        }
    }
    m_fromRecords = true;
    return true;
}

void HybridIndex::SetRecords(std::vector<RecordedTrack> records, bool kept) {
    m_records = std::move(records);
    m_recordsKept = kept;
}

bool HybridIndex::FeedStandIns() {
    // Any bytes serve: the muxer copies them as they are and their size is replaced.
    static uint8_t standIn[8] = {0, 0, 0, 1, 0x26, 0x01, 0xaf, 0x00};
    AVPacket* packet = av_packet_alloc();
    if (!packet) return false;
    bool ok = true;
    for (std::size_t i = 0; ok && i < m_records.size() && i < m_ctx->nb_streams; ++i) {
        if (m_records[i].samples.empty()) continue;
        packet->data = standIn;
        packet->size = int(sizeof(standIn));
        packet->stream_index = int(i);
        packet->pts = packet->dts = 0;
        packet->duration = 1;
        packet->flags = AV_PKT_FLAG_KEY;
        ok = av_write_frame(m_ctx, packet) >= 0;
        m_samples += int64_t(m_records[i].samples.size());
    }
    packet->data = nullptr;
    packet->size = 0;
    av_packet_free(&packet);
    return ok;
}

void HybridIndex::Reset() {
    DropMuxer();
    DropRecords();
    m_watch.reset();
}

void HybridIndex::DropMuxer() {
    if (!m_ctx) return;
    if (m_ctx->pb) {
        av_freep(&m_ctx->pb->buffer);
        avio_context_free(&m_ctx->pb);
    }
    avformat_free_context(m_ctx);
    m_ctx = nullptr;
    m_position = m_size = 0;
    m_captureFrom = -1;
    m_captured.clear();
    m_captured.shrink_to_fit();
    m_samples = 0;
    m_refused = false;
}

void HybridIndex::DropRecords() {
    m_fromRecords = false;
    m_recordsKept = false;
    std::vector<RecordedTrack>().swap(m_records);
}

int HybridIndex::WritePacket(void* opaque, const uint8_t* buf, int size) {
    auto* self = static_cast<HybridIndex*>(opaque);
    if (size <= 0) return 0;
    if (self->m_captureFrom >= 0 && self->m_position + size > self->m_captureFrom) {
        const int64_t from = std::max(self->m_position, self->m_captureFrom);
        const std::size_t at = std::size_t(from - self->m_captureFrom);
        const std::size_t skip = std::size_t(from - self->m_position);
        try {
            if (self->m_captured.size() < at + (std::size_t(size) - skip)) self->m_captured.resize(at + (std::size_t(size) - skip));
        } catch (const std::bad_alloc&) {
            return AVERROR(ENOMEM);
        }
        std::memcpy(self->m_captured.data() + at, buf + skip, std::size_t(size) - skip);
    }
    self->m_position += size;
    self->m_size = std::max(self->m_size, self->m_position);
    return size;
}

int HybridIndex::WritePacketMutable(void* opaque, uint8_t* buf, int size) { return WritePacket(opaque, buf, size); }

int64_t HybridIndex::Seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<HybridIndex*>(opaque);
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
        return self->m_size;
    case SEEK_SET:
        self->m_position = offset;
        break;
    case SEEK_CUR:
        self->m_position += offset;
        break;
    case SEEK_END:
        self->m_position = self->m_size + offset;
        break;
    default:
        return AVERROR(EINVAL);
    }
    return self->m_position < 0 ? AVERROR(EINVAL) : self->m_position;
}

namespace {
// The regular moov: the standard one with chunk tables of where the fragments put each sample.
bool Assemble(const std::vector<uint8_t>& standardMoov, const FragmentIndex& fragments,
              const std::vector<RecordedTrack>* records, std::vector<uint8_t>* moov, std::string* why) {
    std::vector<Box> top;
    if (!Children(standardMoov.data(), standardMoov.size(), &top) || top.size() != 1 || !IsType(top[0].Type(), "moov"))
        return *why = "the standard muxer wrote no moov", false;
    const std::map<uint32_t, std::vector<Sample>>& tracks = fragments.tracks;
    if (records) return hybridmoov::FromRecords(top[0], *records, tracks, moov, why);
    Rebuild rebuild{&tracks, why};
    moov->clear();
    moov->reserve(standardMoov.size() + 4096);
    if (!rebuild.Any(top[0], *moov)) return false;
    std::size_t withSamples = 0;
    for (const auto& track : tracks) withSamples += track.second.empty() ? 0 : 1;
    if (rebuild.tracksDone < withSamples) return *why = "the fragments hold a track the moov lacks", false;
    return true;
}
}  // namespace

bool HybridIndex::BuildRegularMoov(int fd, const std::vector<uint8_t>& standardMoov, std::vector<uint8_t>* moov,
                                   uint64_t* fragmentedMoovAt, uint64_t* fileEnd, std::string* why) {
    return BuildRegularMoov(fd, standardMoov, nullptr, moov, fragmentedMoovAt, fileEnd, why);
}

bool HybridIndex::BuildRegularMoov(int fd, const std::vector<uint8_t>& standardMoov,
                                   const std::vector<RecordedTrack>* records, std::vector<uint8_t>* moov,
                                   uint64_t* fragmentedMoovAt, uint64_t* fileEnd, std::string* why) {
    std::vector<Box> top;
    if (!Children(standardMoov.data(), standardMoov.size(), &top) || top.size() != 1 || !IsType(top[0].Type(), "moov"))
        return *why = "the standard muxer wrote no moov", false;
    FragmentIndex read;
    if (records) {
        for (std::size_t i = 0; i < records->size(); ++i)
            if (!(*records)[i].samples.empty()) read.tracks[uint32_t(i + 1)].reserve((*records)[i].samples.size());
    } else {
        ReserveSamples(top[0], &read.tracks);
    }
    if (!ReadFragments(fd, &read, fileEnd, why)) return false;
    *fragmentedMoovAt = read.moovAt;
    return Assemble(standardMoov, read, records, moov, why);
}

bool HybridIndex::BuildRegularMoov(int fd, const std::vector<uint8_t>& standardMoov, std::vector<uint8_t>* moov,
                                   uint64_t* fragmentedMoovAt, uint64_t* fileEnd, bool* watched, std::string* why) {
    *watched = false;
    const std::vector<RecordedTrack>* records = m_fromRecords ? &m_records : nullptr;
    struct stat st {};
    // Every byte of the file came by in order: its index boxes are known without reading it.
    if (m_watch && fstat(fd, &st) == 0 && m_watch->Whole(uint64_t(st.st_size)) && m_watch->index.haveMoov) {
        *watched = true;
        *fileEnd = uint64_t(st.st_size);
        *fragmentedMoovAt = m_watch->index.moovAt;
        return Assemble(standardMoov, m_watch->index, records, moov, why);
    }
    return BuildRegularMoov(fd, standardMoov, records, moov, fragmentedMoovAt, fileEnd, why);
}

void HybridIndex::Finish(int fd) {
    m_lastFinishWatched = false;
    if (!m_ctx) return;
    const int stopAfter = StopAfter();
    if (m_refused) {
        Reset();
        return Stays("the standard muxer refused a packet");
    }
    if (m_fromRecords && !m_recordsKept) {
        Reset();
        return Stays("the samples' records are incomplete");
    }
    if (m_fromRecords && !FeedStandIns()) {
        Reset();
        return Stays("the standard muxer refused a packet");
    }
    avio_flush(m_ctx->pb);
    m_captureFrom = m_size;
    const int ret = av_write_trailer(m_ctx);
    avio_flush(m_ctx->pb);
    std::vector<uint8_t> standardMoov;
    standardMoov.swap(m_captured);
    const long long samples = m_samples;
    DropMuxer();
    if (ret < 0) return Stays("the standard muxer's trailer failed");
    if (Stops(stopAfter, HybridStep::Trailer)) return;

    std::vector<uint8_t> moov;
    uint64_t moovAt = 0, end = 0;
    std::string why;
    if (!BuildRegularMoov(fd, standardMoov, &moov, &moovAt, &end, &m_lastFinishWatched, &why))
        return Stays(why.c_str());

    // 1. The new moov behind the end, in a free box that runs to the end of the file.
    std::vector<uint8_t> tail;
    tail.reserve(8 + moov.size());
    Put32(tail, 0);
    PutType(tail, "free");
    tail.insert(tail.end(), moov.begin(), moov.end());
    if (stopAfter == int(HybridStep::HalfIndex)) {
        WriteAt(fd, end, tail.data(), tail.size() / 2);
        Stops(stopAfter, HybridStep::HalfIndex);
        return;
    }
    if (!WriteAt(fd, end, tail.data(), tail.size())) return Stays("the index cannot be written");
    if (Stops(stopAfter, HybridStep::Index)) return;
    // 2. Its real size, and the disk holds it before anything points at it.
    std::vector<uint8_t> size;
    Put32(size, uint32_t(tail.size() > UINT32_MAX ? 0 : tail.size()));
    if (!WriteAt(fd, end, size.data(), size.size())) return Stays("the index cannot be written");
    if (fdatasync(fd) != 0 && errno != EINVAL && errno != EROFS) return Stays("the index does not reach the disk");
    if (Stops(stopAfter, HybridStep::Sized)) return;
    // 3. The fragmented moov's header becomes that of one mdat up to the new moov.
    const uint64_t span = end + 8 - moovAt;
    std::vector<uint8_t> header;
    if (span <= UINT32_MAX) {
        Put32(header, uint32_t(span));
        PutType(header, "mdat");
    } else {
        Put32(header, 1);
        PutType(header, "mdat");
        Put64(header, span);
    }
    if (!WriteAt(fd, moovAt, header.data(), header.size())) return Stays("the switch to the regular index failed");
    KelvoLogEx(L"MultiStreamFFMuxer::CloseMediaFile hybrid: the file is a regular one, %lld samples indexed \n",
               samples);
}
