// The file an output writes: a plain file descriptor behind an AVIO of our own, so that the bytes
// of the container reach the file with one copy, not two.
//
// FFmpeg's file AVIO copies every byte the muxer writes into its buffer and writes that out in
// 256 KiB blocks. This AVIO runs in FFmpeg's direct mode: every avio_write arrives here at once,
// with the muxer's own pointer, and the sink gathers up to 256 KiB for one system call. That
// lets it
//   - take large writes (a Matroska cluster, a block that faststart moves) straight to the file,
//     with no copy at all;
//   - hand out room at the end of the batch (Stage) where a payload can be built in place, such
//     as an H.264 frame rewritten to length prefixes while it is read. When the muxer then writes
//     exactly those bytes, as MP4 and MOV do with a sample, they are already where they belong.
//     If it copies them elsewhere first, they are scratch and nothing is lost;
//   - leave bytes whose owner keeps them (Lend: held frames in their arena) where they are, and
//     write them with the batch (writev).
// Byte order and file positions are as with FFmpeg's file AVIO: every seek and every size query
// writes the batch out first, except, once KeepSeeksInBatch allows it, a seek to a position whose
// bytes still wait in the batch (a box's size patched right after the box, as a fragment's moof
// is written: FFmpeg's direct mode takes every seek to the sink), which moves inside the batch
// with no system call.
//
// A full disk (ENOSPC, EDQUOT) stalls the sink instead of failing it: the bytes that did not fit,
// and any the muxer writes after them, are kept in order in memory, so the muxer's idea of the
// file stays true, and Resume writes them once the disk takes bytes again. A seek while stalled,
// or any other error, fails the sink for good.
//
// A FIFO is written through the AVIO's buffer (not direct): the muxers patch box and element sizes
// by seeking back inside that buffer, which is all a non-seekable output allows. Its writes run
// with SIGPIPE blocked on the calling thread, so a reader that leaves makes them fail with EPIPE
// instead of ending the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <sys/uio.h>

extern "C" {
#include <libavformat/avio.h>
}

class FileSink {
public:
    FileSink() = default;
    ~FileSink() { Close(); }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    // Creates or truncates path for writing (and reading, when readable and path is no FIFO:
    // a close that rewrites the file reads it back through Descriptor). 0, or FFmpeg's error
    // code. A FIFO without a reader is waited for up to kReaderWaitMs, then refused with
    // AVERROR(ENXIO) (NoReader() is true).
    int Open(const char* path, bool readable = false);
    bool NoReader() const { return m_noReader; }
    bool IsPipe() const { return m_pipe; }
    AVIOContext* Io() const { return m_io; }
    int Descriptor() const { return m_fd; }

    // Room for at least size bytes at the end of the batch, to build a payload in before it is
    // handed to the muxer; null when the sink cannot give it (too large, or the file failed).
    // The room stays the payload's until EndStage.
    uint8_t* Stage(std::size_t size);
    void EndStage() {
        m_stage = nullptr;
        m_lent = nullptr;
    }
    // The next write may leave [bytes, bytes + size) where it is, queued for the file instead of
    // copied: the caller keeps them unchanged until Flush (ended, like Stage, by EndStage).
    void Lend(const uint8_t* bytes, std::size_t size) {
        m_lent = bytes;
        m_lentSize = size;
    }
    // Whether lent bytes still wait for the file.
    bool HoldsLent() const { return m_pending > m_fill; }

    // Seeks into bytes still in the batch stay there (see above). Only for a muxer that never
    // reads the file back through another handle before the close (Matroska's cue move does).
    void KeepSeeksInBatch(bool yes) { m_seeksInBatch = yes; }

    // Called with every byte that reaches a regular file, where it landed, once it is there
    // (until the close).
    using Watcher = void (*)(void* opaque, int64_t at, const uint8_t* bytes, std::size_t size);
    void Watch(Watcher watcher, void* opaque) {
        m_watcher = watcher;
        m_watcherOpaque = opaque;
    }

    // Writes the batch to the file. 0, or the error of the write (also left in the AVIO).
    int Flush();
    // Flushes the AVIO and the batch and closes the file: the first error that this brought, or 0
    // (a write that failed before left its error in the AVIO). Bytes a full disk still holds back
    // are given up (HeldBack() says how many, until the next Open).
    int Close();

    // From DeferWrites on, writes and seeks only build the file's end and its patches in memory;
    // ApplyDeferred writes the new end first, then the patches before it (a trailer's size fields),
    // so that a process killed in between leaves the file as it was before, plus bytes no reader
    // reaches until those size fields are set. 0, or the error of the writes (the sink has failed);
    // AVERROR(ESPIPE) for anything but a regular file (nothing is deferred then).
    int DeferWrites();
    int ApplyDeferred();

    // The full disk's error while bytes wait for room (see above), else 0.
    int Stalled() const { return m_stalled; }
    // Writes what a full disk held back; true when nothing waits any more.
    bool Resume();
    // Bytes waiting for room on a stalled sink, or given up by the close.
    std::size_t HeldBack() const { return m_held.size() - m_heldDone; }

    // The batch is written out before it would pass kBlock bytes. Writes of kStraight bytes or
    // more go to the file as they are, after the batch: a copy costs more than the system call.
    static constexpr std::size_t kBlock = 256 * 1024;
    static constexpr std::size_t kStraight = 64 * 1024;
    // Spans a batch may queue (its copied bytes and lent ones), written out with one writev.
    static constexpr std::size_t kMaxParts = 64;
    // How long an open waits for a FIFO's reader.
    static constexpr int kReaderWaitMs = 2000;

private:
    static int WritePacket(void* opaque, const uint8_t* buf, int size);
    static int WritePacketMutable(void* opaque, uint8_t* buf, int size);
    static int64_t Seek(void* opaque, int64_t offset, int whence);

    int Take(const uint8_t* bytes, std::size_t size);
    // Prefetches [bytes, bytes + size) into the caches.
    static void Warm(const uint8_t* bytes, std::size_t size);
    void QueueBatch(std::size_t size);
    void Queue(const uint8_t* bytes, std::size_t size);
    int WriteOut(const uint8_t* bytes, std::size_t size);
    int Fail(int error);
    // A write that failed with error after the first `done` bytes of what was queued: a full disk
    // keeps the rest (and stalls), anything else fails the sink.
    int Failed(int error, const iovec* parts, std::size_t count);
    int Hold(const uint8_t* bytes, std::size_t size);
    ssize_t SysWritev(const iovec* parts, int count);


    // Writes the queued parts; the file offset is then the batch's end.
    int WriteParts();
    // A seek that stays inside the batch: true when it did (see above).
    bool SeekInBatch(int64_t to);

    int m_fd = -1;
    int64_t m_fileAt = 0;        // the descriptor's offset: where the batch's first byte goes
    bool m_seeksInBatch = false;
    Watcher m_watcher = nullptr;
    void* m_watcherOpaque = nullptr;
    void Watched(int64_t at, const iovec* parts, int count, std::size_t written);
    bool m_inBatch = false;      // the AVIO's position is m_fileAt + m_cursor, inside the batch
    std::size_t m_cursor = 0;
    AVIOContext* m_io = nullptr;
    uint8_t* m_batch = nullptr;  // kBlock
    std::size_t m_fill = 0;      // bytes of the batch in use
    std::vector<iovec> m_parts;  // what waits for the file, in order
    std::size_t m_pending = 0;   // bytes in m_parts: the batch's and lent ones
    const uint8_t* m_stage = nullptr;
    const uint8_t* m_lent = nullptr;
    std::size_t m_lentSize = 0;
    int m_error = 0;
    bool m_pipe = false;
    bool m_regular = false;  // a regular file: its writes copy every byte
    bool m_noReader = false;
    bool m_deferring = false;
    int64_t m_deferBase = 0;        // where the file ended at DeferWrites
    int64_t m_deferAt = 0;          // the AVIO's position while deferring
    std::vector<uint8_t> m_deferTail;  // the file from m_deferBase on
    struct Patch {
        int64_t at;
        std::vector<uint8_t> bytes;
    };
    std::vector<Patch> m_deferPatches;  // writes before m_deferBase, in order
    int TakeDeferred(const uint8_t* bytes, std::size_t size);
    int64_t SeekDeferred(int64_t offset, int whence);
    int WriteAt(int64_t at, const uint8_t* bytes, std::size_t size);
    int m_stalled = 0;              // ENOSPC / EDQUOT while m_held waits
    std::vector<uint8_t> m_held;    // bytes a full disk held back, in file order
    std::size_t m_heldDone = 0;     // of m_held, already written
};
