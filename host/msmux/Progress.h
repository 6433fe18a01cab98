// One updating line on a terminal, as ffmpeg shows it: media time, size written, speed and the
// time left. Nothing at all when standard error is not a terminal or when asked to be quiet.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace msmux {

class Progress {
public:
    // duration: the input's length in microseconds (0 when unknown: no time left shown).
    // sizePath: the file whose size is shown.
    Progress(bool enabled, int64_t duration, std::string sizePath);
    // position: media time reached, in microseconds. Redraws at most a few times a second.
    void Update(int64_t position);
    // Ends the line when one was drawn.
    void Finish();

private:
    void Draw(int64_t position);

    bool m_enabled;
    int64_t m_duration;
    std::string m_sizePath;
    std::chrono::steady_clock::time_point m_start, m_last;
    bool m_drawn = false;
    int64_t m_position = 0;
};

}  // namespace msmux
