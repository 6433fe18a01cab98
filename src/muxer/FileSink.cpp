#include "muxer/FileSink.h"

#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

namespace {
constexpr int kIoBufferSize = 32 * 1024;  // the AVIO's own, for the muxers' byte-by-byte writes
}

int FileSink::Open(const char* path, bool readable) {
    Close();
    struct stat before {};
    if (readable && stat(path, &before) == 0 && S_ISFIFO(before.st_mode)) readable = false;
    m_fd = readable ? open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666) : -1;
    if (m_fd < 0) m_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (m_fd < 0) return AVERROR(errno);
    struct stat st {};
    const bool pipe = fstat(m_fd, &st) == 0 && S_ISFIFO(st.st_mode);
    m_batch = static_cast<uint8_t*>(av_malloc(kBlock));
    try {
        m_parts.reserve(kMaxParts);
    } catch (const std::bad_alloc&) {
        Close();
        return AVERROR(ENOMEM);
    }
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
    if (m_batch && buffer) {
#if LIBAVFORMAT_VERSION_MAJOR >= 61
        m_io = avio_alloc_context(buffer, kIoBufferSize, 1, this, nullptr, &WritePacket, &Seek);
#else
        m_io = avio_alloc_context(buffer, kIoBufferSize, 1, this, nullptr, &WritePacketMutable, &Seek);
#endif
    }
    if (!m_io) {
        av_free(buffer);
        Close();
        return AVERROR(ENOMEM);
    }
    m_io->direct = 1;  // every avio_write reaches Take at once, with the muxer's own pointer
    if (pipe) m_io->seekable = 0;
    return 0;
}

uint8_t* FileSink::Stage(std::size_t size) {
    if (!m_io || m_error || size > kBlock) return nullptr;
    if (m_fill + size > kBlock && Flush() != 0) return nullptr;
    m_stage = m_batch + m_fill;
    return m_batch + m_fill;
}

int FileSink::WritePacket(void* opaque, const uint8_t* buf, int size) {
    return static_cast<FileSink*>(opaque)->Take(buf, size > 0 ? std::size_t(size) : 0);
}

int FileSink::WritePacketMutable(void* opaque, uint8_t* buf, int size) { return WritePacket(opaque, buf, size); }

int64_t FileSink::Seek(void* opaque, int64_t offset, int whence) {
    auto* sink = static_cast<FileSink*>(opaque);
    if (int error = sink->Flush()) return error;
    if (whence == AVSEEK_SIZE) {
        struct stat st {};
        if (fstat(sink->m_fd, &st) != 0) return AVERROR(errno);
        return S_ISFIFO(st.st_mode) ? 0 : int64_t(st.st_size);
    }
    off_t position = lseek(sink->m_fd, off_t(offset), whence & ~AVSEEK_FORCE);
    return position < 0 ? AVERROR(errno) : int64_t(position);
}

int FileSink::Take(const uint8_t* bytes, std::size_t size) {
    if (m_error) return m_error;
    if (size == 0) return 0;
    if (m_lent && bytes >= m_lent && size <= m_lentSize && std::size_t(bytes - m_lent) <= m_lentSize - size) {
        Queue(bytes, size);  // stays where it is until the batch goes out
        return m_pending >= kBlock || m_parts.size() >= kMaxParts ? Flush() : 0;
    }
    if (m_stage) {
        if (bytes == m_stage && m_stage == m_batch + m_fill) {  // built in place: already there
            m_stage = nullptr;
            QueueBatch(size);
            return m_pending >= kBlock || m_parts.size() >= kMaxParts ? Flush() : 0;
        }
        // Other bytes first: the staged payload may still be read, so they must not land on it.
        if (m_batch + m_fill + size > m_stage) {
            if (int error = Flush()) return error;
            return WriteOut(bytes, size);
        }
    } else if (size >= kStraight) {
        if (int error = Flush()) return error;
        return WriteOut(bytes, size);
    }
    if (m_fill + size > kBlock) {
        if (int error = Flush()) return error;
    }
    std::memmove(m_batch + m_fill, bytes, size);  // bytes may be staged room the muxer moved on from
    QueueBatch(size);
    return m_pending >= kBlock || m_parts.size() >= kMaxParts ? Flush() : 0;
}

void FileSink::QueueBatch(std::size_t size) {
    uint8_t* at = m_batch + m_fill;
    m_fill += size;
    if (!m_parts.empty() && static_cast<uint8_t*>(m_parts.back().iov_base) + m_parts.back().iov_len == at) {
        m_parts.back().iov_len += size;
        m_pending += size;
        return;
    }
    Queue(at, size);
}

void FileSink::Queue(const uint8_t* bytes, std::size_t size) {
    m_parts.push_back(iovec{const_cast<uint8_t*>(bytes), size});  // reserved to kMaxParts at the open
    m_pending += size;
}

int FileSink::Flush() {
    if (m_error) return m_error;
    if (m_parts.empty()) return 0;
    int result = 0;
    iovec* part = m_parts.data();
    std::size_t left = m_parts.size();
    while (left > 0) {
        ssize_t written = writev(m_fd, part, int(left));
        if (written < 0) {
            if (errno == EINTR) continue;
            result = Fail(AVERROR(errno));
            break;
        }
        if (written == 0) {
            result = Fail(AVERROR(EIO));
            break;
        }
        std::size_t done = std::size_t(written);
        while (left > 0 && done >= part->iov_len) {
            done -= part->iov_len;
            ++part;
            --left;
        }
        if (left > 0) {
            part->iov_base = static_cast<uint8_t*>(part->iov_base) + done;
            part->iov_len -= done;
        }
    }
    m_parts.clear();
    m_pending = 0;
    m_fill = 0;
    return result;
}

int FileSink::WriteOut(const uint8_t* bytes, std::size_t size) {
    while (size > 0) {
        ssize_t written = write(m_fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return Fail(AVERROR(errno));
        }
        if (written == 0) return Fail(AVERROR(EIO));
        bytes += written;
        size -= std::size_t(written);
    }
    return 0;
}

int FileSink::Fail(int error) {
    m_error = error;
    m_fill = 0;
    m_pending = 0;
    m_parts.clear();
    if (m_io && m_io->error >= 0) m_io->error = error;
    return error;
}

int FileSink::Close() {
    // A failure the AVIO already carries has been seen by the muxer; report only new ones.
    const bool failedBefore = m_error != 0;
    if (m_io) avio_flush(m_io);
    Flush();
    int result = failedBefore ? 0 : m_error;
    if (m_io) {
        av_freep(&m_io->buffer);
        avio_context_free(&m_io);
    }
    av_freep(&m_batch);
    if (m_fd >= 0) {
        if (close(m_fd) != 0 && !result) result = AVERROR(errno);
        m_fd = -1;
    }
    m_fill = 0;
    m_pending = 0;
    m_parts.clear();
    m_stage = nullptr;
    m_lent = nullptr;
    m_lentSize = 0;
    m_error = 0;
    return result;
}
