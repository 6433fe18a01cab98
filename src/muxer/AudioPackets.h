// The packets of one host audio frame: its size list (count first; none: one packet of the whole
// payload) lays them out back to back in the payload. One walk of the list serves the writer,
// which sends each packet, and the holding path, which reports before the drain what the writer
// will take.
#pragma once

#include <cstdint>

// Calls visit(k, offset, size) for each packet k that lies inside the payload, in order; an empty
// packet keeps its slot k (its time) but is not visited. The walk stops at the first packet that
// passes the payload's end: its index is returned, or -1 when every packet fits.
template <class Visit>
int ForEachAudioPacket(const int* sizes, int audioSize, Visit&& visit) {
    const int count = sizes ? sizes[0] : 1;
    int64_t offset = 0;
    for (int k = 0; k < count; ++k) {
        const int size = sizes ? sizes[k + 1] : audioSize;
        if (size <= 0) continue;
        if (offset + size > audioSize) return k;
        visit(k, offset, size);
        offset += size;
    }
    return -1;
}

// The bytes of the packets the walk visits: what the writer takes of the frame when the
// container accepts every packet.
inline int AudioBytesInPayload(const int* sizes, int audioSize) {
    int64_t taken = 0;
    ForEachAudioPacket(sizes, audioSize, [&taken](int, int64_t, int size) { taken += size; });
    return int(taken);
}
