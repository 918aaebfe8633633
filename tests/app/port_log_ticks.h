// Reads a port log (one "<clock> <port> <value>" line per port write) as the
// MPU-401 writes in it, each with the tick on which it was made.
#pragma once

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace port_log {

struct MpuWrite {
    unsigned tick; // ends of interrupt seen before the write
    unsigned port;
    unsigned value;
    bool operator==(const MpuWrite&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const MpuWrite& w) {
    return os << "{tick " << w.tick << ", " << std::hex << w.port << " " << w.value << std::dec
              << "}";
}

// Every tick ends with one end of interrupt (0x20 to port 0x20), so counting
// them numbers the ticks.
inline std::vector<MpuWrite> mpu_writes(const std::string& log) {
    std::vector<MpuWrite> out;
    std::istringstream in(log);
    unsigned long long clock = 0;
    unsigned port = 0, value = 0, eois = 0;
    while (in >> std::dec >> clock >> std::hex >> port >> value) {
        if (port == 0x20 && value == 0x20) ++eois;
        if (port == 0x330 || port == 0x331) out.push_back({eois, port, value});
    }
    return out;
}

} // namespace port_log
