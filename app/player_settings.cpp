#include "app/player_settings.h"

#include <cmath>
#include <filesystem>

namespace app {

// Choice: a render asked for a Roland run is worthless without the
// synthesiser, so that stops the run before it starts; otherwise the run
// goes on without the Roland's sound and says so in one line.
player::PlayerSettings player_settings(const Options& options) {
    player::PlayerSettings s;
    s.song = std::filesystem::path(options.song_path);
    if (!options.fx_path.empty()) s.fx = std::filesystem::path(options.fx_path);
    const SoundOptions& sound = options.sound;
    s.rate_hz = sound.rate_hz;
    s.emulator = sound.emulator;
    s.opl_output = sound.opl_output;
    s.gain = std::pow(10.0, sound.gain_db / 20.0);
    if (!sound.soundfont_path.empty()) s.soundfont_path = sound.soundfont_path;
    s.synth_map = sound.synth_map;
    s.opl_heard = sound.opl_heard;
    s.muted_midi_channels = sound.muted_midi_channels;
    const bool roland_on_synth = options.midi_port.name.empty();
    s.roland_sound = roland_on_synth;
    s.synth_required = roland_on_synth && options.board == 'r' &&
                       (!options.outputs.render_path.empty() || !options.outputs.stems_dir.empty());
    return s;
}

} // namespace app
