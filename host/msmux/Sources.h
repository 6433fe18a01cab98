// Packet sources for the pump: a file read with libavformat, and the demo clip encoded in memory.
#pragma once

#include <memory>
#include <string>

#include "Pump.h"

namespace msmux {

// Opens a file for reading; null with a message in error when FFmpeg cannot read it.
std::unique_ptr<PacketSource> OpenFileSource(const std::string& path, std::string& error);

// A short clip made here: a moving test pattern (libx264), a tone (aac), three subtitle cues
// (ASS). Rewind() starts it over for the next output.
class DemoSource : public PacketSource {
public:
    static std::unique_ptr<DemoSource> Make(std::string& error);
    virtual void Rewind() = 0;
};

}  // namespace msmux
