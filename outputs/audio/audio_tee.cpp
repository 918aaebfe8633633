#include "outputs/audio/audio_tee.h"

#include <stdexcept>

namespace outputs {

void AudioTee::add(AudioSink& sink) {
    if (sink.rate_hz() != rate_hz_) throw std::invalid_argument("audio sinks of different rates");
    sinks_.push_back(&sink);
}

void AudioTee::write(const float* interleaved, size_t frames) {
    for (AudioSink* s : sinks_) s->write(interleaved, frames);
}

void AudioTee::finish() {
    for (AudioSink* s : sinks_) s->finish();
}

} // namespace outputs
