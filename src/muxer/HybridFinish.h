// Hybrid MP4/MOV: recorded as fragments, finished at the close as a regular file.
//
// While recording, the file is exactly the crash-safe file (ftyp, a moov with mvex and no
// samples, then moof+mdat fragments, each in the file as soon as it is complete), so a kill
// keeps every whole fragment. Beside it runs a second mov/mp4 muxer of FFmpeg's in its standard
// mode, whose output is thrown away as it comes: only its moov is kept, at its trailer. Fed the
// same packets (the sample data costs no copy), that moov is what FFmpeg writes for a standard
// file of these packets (sample sizes, times, composition offsets, sync samples, edit lists,
// durations), so it is also what standard mode would have written; only its chunk tables
// (stsc, stco/co64) point into that other layout. The close swaps them for tables of where the
// samples lie in this file, read from the fragments' own moof/trun boxes (the sizes are checked
// against the moov's stsz, sample by sample). Where the output's own fragment writer records the
// samples (UseRecords), that muxer takes no packet while recording: at the close it gets one
// stand-in sample per track, and every sample-derived part of its moov is written from the
// records as it would write it for them all (RecordedMoov.h), the sizes checked against the
// fragments' the same way. The fragments' boxes are read as the output writes them
// (WatchNewFile), so the close needs no read of the file; when the writes did not come in file
// order, it reads them back from the file.
//
// The close, in an order that leaves a readable file at every moment:
//   0. FFmpeg's trailer finishes the fragmented file (last fragment, mfra): a complete
//      crash-safe file. Everything below writes only with pwrite on the file's descriptor.
//   1. Behind the end E of the file: a `free` box whose size says "to the end of the file",
//      holding the new moov. A fragment reader skips a trailing free box, also a cut one.
//   2. Its size field becomes the real size (a 4-byte write), then fdatasync: the new moov is
//      on the disk before anything refers to it.
//   3. One write of 8 bytes (16 when the span passes 4 GiB) over the header of the fragmented
//      moov at P turns it into the header of an mdat that runs from P to E + 8: the old moov,
//      every moof and mdat, the mfra and the free box's header all become that mdat's payload,
//      and the new moov at E + 8 is the only index a reader finds. Before this write the file is
//      the fragmented one; after it, the regular one: ftyp, mdat, moov.
// A reader never sees two index boxes and never a moof beside a regular moov. (FFmpeg 8's own
// movflags +hybrid_fragmented makes the same final layout, but overwrites the moov's header
// before it writes the new moov, so a crash between the two leaves no index at all: it is not
// used.) When anything does not add up, the close logs why and leaves the crash-safe file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "muxer/SampleRecord.h"

extern "C" {
#include <libavformat/avformat.h>
}

// The steps of the close, for a test seam (TOVAN_MSFF_HYBRID_STOP) that ends the finish after
// one of them: the file then stays as a crash at that moment leaves it.
enum class HybridStep { Trailer = 1, HalfIndex = 2, Index = 3, Sized = 4, Done = 5 };

class HybridIndex {
public:
    HybridIndex();
    ~HybridIndex();
    HybridIndex(const HybridIndex&) = delete;
    HybridIndex& operator=(const HybridIndex&) = delete;

    // After the fragmented header of main was written: opens the standard muxer beside it with
    // the same streams, their time bases and the integrator's options that are not about
    // fragments. False (logged) when it cannot: the file then stays fragmented.
    bool Start(const AVFormatContext* main, const AVDictionary* integratorOptions);
    // After Start, once per output: whether the output's own fragment writer will record every
    // sample for the close (true when its streams are ones whose standard index the records
    // describe fully). Then the muxer beside takes no packet while recording: at the close it
    // gets one stand-in sample per track, and its moov's sample-derived parts are written from
    // the records (RecordedMoov.h).
    bool UseRecords(const AVFormatContext* main);
    bool FromRecords() const { return m_fromRecords; }
    // The fragment writer's records, before Finish; kept false when some could not be kept.
    void SetRecords(std::vector<RecordedTrack> records, bool kept);
    // A packet the fragmenting muxer took. Nothing is logged here; a refusal shows at the close.
    void Add(const AVPacket* packet) {
        if (m_ctx && !m_fromRecords) AddToMuxer(packet);
    }
    // The main muxer's trailer is written and every byte is in the file behind fd: makes it a
    // regular file (see above). Logs what it did or why the file stays fragmented.
    void Finish(int fd);
    // Drops the muxer beside and what was seen of the file (a failed output, or after Finish).
    void Reset();

    // The file's own writes, as they reach it (FileSink's watcher), from a new empty file on: the
    // fragments' index boxes are read as they pass, so that the close need not read them back
    // from the file. Anything but writes in file order (a patch, a gap) ends the watch, and the
    // close reads the file instead.
    void WatchNewFile();
    static void Watched(void* opaque, int64_t at, const uint8_t* bytes, std::size_t size);
    bool Active() const { return m_ctx != nullptr; }

    // The byte-level part of Finish, apart for tests: rebuilds the captured moov for the samples
    // of the fragmented file behind fd, false with *why on any mismatch.
    static bool BuildRegularMoov(int fd, const std::vector<uint8_t>& standardMoov, std::vector<uint8_t>* moov,
                                 uint64_t* fragmentedMoovAt, uint64_t* fileEnd, std::string* why);
    // Whether the close took the fragments' index from the watched writes (for tests).
    bool LastFinishWatched() const { return m_lastFinishWatched; }

private:
    struct Watch;
    void AddToMuxer(const AVPacket* packet);
    // One stand-in sample for each track with records: the muxer beside then writes every
    // sample-independent box of those tracks as for the recording.
    bool FeedStandIns();
    void DropMuxer();
    void DropRecords();
    void Seen(int64_t at, const uint8_t* bytes, std::size_t size);
    bool BuildRegularMoov(int fd, const std::vector<uint8_t>& standardMoov, std::vector<uint8_t>* moov,
                          uint64_t* fragmentedMoovAt, uint64_t* fileEnd, bool* watched, std::string* why);
    static bool BuildRegularMoov(int fd, const std::vector<uint8_t>& standardMoov,
                                 const std::vector<RecordedTrack>* records, std::vector<uint8_t>* moov,
                                 uint64_t* fragmentedMoovAt, uint64_t* fileEnd, std::string* why);

    static int WritePacket(void* opaque, const uint8_t* buf, int size);
    static int WritePacketMutable(void* opaque, uint8_t* buf, int size);
    static int64_t Seek(void* opaque, int64_t offset, int whence);

    AVFormatContext* m_ctx = nullptr;
    int64_t m_position = 0;        // where the muxer beside believes it writes
    int64_t m_size = 0;            // and how long it believes its file is
    int64_t m_captureFrom = -1;    // at its trailer: the bytes from here on are its moov
    std::vector<uint8_t> m_captured;
    int64_t m_samples = 0;
    bool m_refused = false;        // it refused a packet the fragmenting muxer took
    bool m_fromRecords = false;    // decided at UseRecords: no packet goes to the muxer beside
    bool m_recordsKept = false;
    std::vector<RecordedTrack> m_records;
    std::unique_ptr<Watch> m_watch;  // what the file's writes said, while they came in order
    bool m_lastFinishWatched = false;
};
