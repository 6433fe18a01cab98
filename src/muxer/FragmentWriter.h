// The fragments of a crash-safe (and hybrid) MP4/MOV, written by the output itself.
//
// FFmpeg's fragmenting mov muxer copies every sample into a growing buffer per track (in 1 KiB
// steps, with a copy at every growth) and writes it out when the fragment ends. This writer does
// the same job with one copy into a buffer that is reused from fragment to fragment, and writes
// the very bytes FFmpeg writes: FFmpeg still writes the header (ftyp and the moov with mvex), then
// every packet goes here, and each fragment (moof: mfhd, a traf per track with samples: tfhd,
// tfdt, trun; then the mdat) reaches the file in one go as soon as it is complete, cut by the
// rules FFmpeg's muxer applies with frag_keyframe, frag_size (a byte bound on the fragment's
// samples, all tracks together) and frag_duration (when there is no video). The
// close writes the last fragment and the fragments' index (mfra: a tfra per track, mfro) as
// FFmpeg's trailer does.
//
// Byte identity depends on the timestamp rules of libavformat's generic layer and of movenc, as
// libavformat 59 has them; the writer takes an output only where they are known (Takes): that
// libavformat, H.264 behind avcC, HEVC, AAC, the mode's own flags. Anything else stays with
// FFmpeg.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "muxer/SampleRecord.h"

extern "C" {
#include <libavformat/avformat.h>
}

class FragmentWriter {
public:
    // Whether the fragments of this output (its header written by FFmpeg with the crash-safe
    // flags and nothing else) can be written here byte for byte as FFmpeg would write them.
    // *why says what is not modelled when not.
    static bool Takes(const AVFormatContext* ctx, const char** why);
    // Whether the libavformat in use is the one whose packet and mov muxer rules this writer and
    // the hybrid close's sample records follow (59, FFmpeg 5.1), built against and running.
    static bool KnowsThisLibavformat();

    // From the header on: ctx keeps its header and its AVIO, which this writes through.
    void Start(AVFormatContext* ctx);
    bool Active() const { return m_ctx != nullptr; }
    // As av_write_frame would take the packet (packet stays unchanged): 0, or an error.
    int Write(const AVPacket* packet);
    // Room for a payload of up to size bytes of stream's next packet, where its sample will lie
    // in the fragment: a packet written from there costs no copy. Valid until the next call.
    uint8_t* Room(int stream, std::size_t size);
    // The last fragment and the index, as av_write_trailer writes them. 0 or the AVIO's error.
    int Finish();
    void Reset();

    // From now on (after Start, before the first packet) every sample written is also recorded
    // as the standard muxer would index it, for the whole recording (the hybrid close).
    void Record();
    // The records, moved out; false when none were kept or one could not be (no memory).
    bool TakeRecords(std::vector<RecordedTrack>* records);

private:
    struct Sample {
        int64_t dts;
        int64_t cts;
        uint32_t size;
        bool sync;
    };
    struct FragmentEntry {
        int64_t time;
        int64_t offset;
    };
    struct Track {
        AVStream* st = nullptr;
        uint32_t id = 0;
        bool video = false;
        bool intraOnly = false;
        bool aac = false;
        bool annexB = false;  // HEVC under an Annex B header: each frame's units get lengths
        // libavformat's generic layer
        int64_t curDts = 0;
        int64_t ptsVal = 0, ptsNum = 0, ptsDen = 0;  // its made-up pts when a packet has none
        int pendingSize = -1;     // audio: the size whose step ptsVal has still to take
        bool wholeSteps = false;
        int64_t muxOffset = 0;                        // the shift that keeps times non-negative
        int64_t frames = 0;
        // movenc's track
        int64_t startDts = AV_NOPTS_VALUE;
        int64_t trackDuration = 0;
        int64_t endPts = AV_NOPTS_VALUE;
        int64_t fragStart = 0;
        bool ctts = false;
        std::vector<Sample> samples;  // of the fragment being gathered
        std::unique_ptr<uint8_t[]> bytes;
        std::size_t begin = 0, fill = 0, capacity = 0;  // the fragment's bytes: [begin, fill)
        bool staged = false;  // Room was given at fill: the bytes there stay through a cut
        std::vector<FragmentEntry> fragments;
        // Per fragment, as the tfhd states them.
        uint32_t defaultDuration = 0, defaultSize = 0, defaultFlags = 0, trunFlags = 0;
    };

    int64_t ClusterDuration(const Track& t, std::size_t i) const;
    // Brings an audio track's made-up time up to date (libavformat advances it every packet).
    static void SettleMadeUpTime(Track& t);
    static uint32_t SampleFlags(const Sample& s);
    // movenc's check of a packet's times against the track; false when it refuses the packet.
    bool CheckTimes(const Track& t, int64_t* dts, int64_t* pts, int64_t duration) const;
    int Flush(bool force);
    // The fragment's defaults and trun flags per track, and the moof's size.
    uint32_t PlanMoof();
    // The moof as PlanMoof sized it, at p.
    void WriteMoof(uint8_t* p, uint32_t moofSize) const;
    int Append(Track& t, const uint8_t* data, std::size_t size);

    // At least size bytes free behind fill; false when there is no memory.
    static bool Reserve(Track& t, std::size_t size);

    AVFormatContext* m_ctx = nullptr;
    std::vector<Track> m_tracks;
    bool m_offsetKnown = false;
    bool m_hasVideo = false;
    int64_t m_maxFragmentDuration = 0;  // microseconds; 0: none
    int64_t m_maxFragmentSize = 0;      // bytes; 0: none
    int64_t m_mdatSize = 0;             // the samples' bytes in the fragment being gathered, all tracks
    uint32_t m_sequence = 1;
    std::vector<uint8_t> m_box;  // the moof (or mfra) being built
    bool m_recording = false;
    bool m_recordLost = false;
    std::vector<RecordedTrack> m_records;
};
