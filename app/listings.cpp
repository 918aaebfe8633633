#include "app/listings.h"

#include "app/keyboard.h"

#include "backends/midi_port.h"
#include "backends/sdl2.h"

#include <sstream>
#include <stdexcept>
#include <string>

namespace app {

int list_midi_ports(std::ostream& out, std::ostream& err) {
    std::ostringstream problems;
    const bool any = outputs::write_midi_port_list(out, problems, StopSignals::requested);
    std::istringstream lines(problems.str());
    for (std::string line; std::getline(lines, line);) err << "kestravon: " << line << '\n';
    return any ? 0 : 1;
}

int list_audio_devices(std::ostream& out, std::ostream& err) {
    outputs::PlaybackDevices devices;
    try {
        devices = outputs::AudioDevice::playback_devices();
    } catch (const std::runtime_error& e) {
        err << "kestravon: no audio playback devices: " << e.what() << '\n';
        return 1;
    }
    if (devices.names.empty()) {
        err << "kestravon: no audio playback devices: SDL's " << devices.driver
            << " driver offers none\n";
        return 1;
    }
    for (const std::string& name : devices.names) out << name << '\n';
    out.flush();
    return out ? 0 : 1;
}

} // namespace app
