/*
 * Draws a status line on standard error and redraws it in place. Update stores the position and
 * limits the redraw rate, Draw computes the figures, and Finish draws once more from the stored
 * position so that the last line shows the end state.
 */
#include "Progress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace msmux {
namespace {

std::string Clock(double seconds) {
    if (seconds < 0) seconds = 0;
    // Rounded to whole hundredths first, so that the fields carry correctly: 3725.5 seconds is
    // 372550, shown as 01:02:05.50.
    long long centis = (long long)(seconds * 100 + 0.5);
    char text[32];
    std::snprintf(text, sizeof(text), "%02lld:%02lld:%02lld.%02lld", centis / 360000, centis / 6000 % 60,
                  centis / 100 % 60, centis % 100);
    return text;
}

}  // namespace

Progress::Progress(bool enabled, int64_t duration, std::string sizePath)
    : m_enabled(enabled && isatty(2)), m_duration(duration), m_sizePath(std::move(sizePath)),
      m_start(std::chrono::steady_clock::now()), m_last(m_start) {}

void Progress::Update(int64_t position) {
    if (!m_enabled) return;
    m_position = position;
    auto now = std::chrono::steady_clock::now();
    // The first call draws at once. A skipped call has already stored its position for Finish.
    if (m_drawn && now - m_last < std::chrono::milliseconds(250)) return;
    m_last = now;
    Draw(position);
}

void Progress::Draw(int64_t position) {
    struct stat st {};
    long long kb = stat(m_sizePath.c_str(), &st) == 0 ? (long long)(st.st_size / 1024) : 0;
    double media = position > 0 ? double(position) / 1e6 : 0.0;  // B-frames start before zero
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    double speed = wall > 0 ? media / wall : 0;
    std::string eta;
    // With 60 s of input, 20 s done and a speed of 4, 40 / 4 leaves 10 s; the cut to eight
    // characters drops the hundredths.
    if (m_duration > 0 && speed > 0) eta = " ETA " + Clock((double(m_duration) / 1e6 - media) / speed).substr(0, 8);
    std::fprintf(stderr, "\rsize=%10lldkB time=%s speed=%6.2fx%s   ", kb, Clock(media).c_str(), speed, eta.c_str());
    std::fflush(stderr);
    m_drawn = true;
}

void Progress::Finish() {
    if (!m_enabled || !m_drawn) return;
    Draw(m_position);
    std::fputc('\n', stderr);
}

}  // namespace msmux
