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
// writes the batch out first.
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
    // a close that rewrites the file reads it back through Descriptor). 0, or FFmpeg's error code.
    int Open(const char* path, bool readable = false);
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

    // Writes the batch to the file. 0, or the error of the write (also left in the AVIO).
    int Flush();
    // Flushes the AVIO and the batch and closes the file: the first error that this brought, or 0
    // (a write that failed before left its error in the AVIO).
    int Close();

    // The batch is written out before it would pass kBlock bytes. Writes of kStraight bytes or
    // more go to the file as they are, after the batch: a copy costs more than the system call.
    static constexpr std::size_t kBlock = 256 * 1024;
    static constexpr std::size_t kStraight = 64 * 1024;
    // Spans a batch may queue (its copied bytes and lent ones), written out with one writev.
    static constexpr std::size_t kMaxParts = 64;

private:
    static int WritePacket(void* opaque, const uint8_t* buf, int size);
    static int WritePacketMutable(void* opaque, uint8_t* buf, int size);
    static int64_t Seek(void* opaque, int64_t offset, int whence);

    int Take(const uint8_t* bytes, std::size_t size);
    void QueueBatch(std::size_t size);
    void Queue(const uint8_t* bytes, std::size_t size);
    int WriteOut(const uint8_t* bytes, std::size_t size);
    int Fail(int error);

    int m_fd = -1;
    AVIOContext* m_io = nullptr;
    uint8_t* m_batch = nullptr;  // kBlock
    std::size_t m_fill = 0;      // bytes of the batch in use
    std::vector<iovec> m_parts;  // what waits for the file, in order
    std::size_t m_pending = 0;   // bytes in m_parts: the batch's and lent ones
    const uint8_t* m_stage = nullptr;
    const uint8_t* m_lent = nullptr;
    std::size_t m_lentSize = 0;
    int m_error = 0;
};
