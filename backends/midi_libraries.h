// The host libraries behind the MIDI ports, as the port's lookup and its
// sender both open them: RtMidi on the ALSA sequencer, libjack on a JACK
// server, each kept quiet on standard error while it is opened or closed.
// Internal to outputs/midi: see backends/midi_port.h for the contracts.
#pragma once

#include "backends/midi_port.h"

#include <jack/jack.h>

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class RtMidiOut;

namespace outputs::midi_libraries {

// Keeps the libraries' own messages off standard error while it lives:
// alsa-lib's (its handler is the process's: the port is opened before the
// run, and a message another thread's use of alsa-lib loses meanwhile is also
// reported through its error codes) and RtMidi's, which prints to std::cerr
// before an error callback can be set. The first one also sets
// JACK_NO_START_SERVER=1 and silences libjack for the process.
class QuietLibraries {
public:
    QuietLibraries();
    ~QuietLibraries();
    QuietLibraries(const QuietLibraries&) = delete;
    QuietLibraries& operator=(const QuietLibraries&) = delete;

private:
    void (*alsa_)(const char*, int, const char*, int, const char*, ...);
    std::streambuf* cerr_;
};

struct JackClientCloser {
    void operator()(jack_client_t* client) const;
};
using JackClient = std::unique_ptr<jack_client_t, JackClientCloser>;

// A client `name` on the default JACK server (JACK_DEFAULT_SERVER), never
// starting one. Throws MidiApiUnavailable with libjack's reason.
JackClient open_jack_client(const char* name);

// How long the JACK server may take to answer what is asked of it before a
// run (a client, the ports, our port and its connection): far more than a
// server that runs ever takes.
inline constexpr auto JACK_ANSWER_TIMEOUT = std::chrono::seconds(3);

// A JACK server that did not answer within JACK_ANSWER_TIMEOUT.
class JackNoAnswer : public MidiApiUnavailable {
public:
    using MidiApiUnavailable::MidiApiUnavailable;
};

// Runs `requests` (calls to the JACK server) on a thread of its own, which
// takes no signal, and waits for it at most JACK_ANSWER_TIMEOUT, looking at
// `stop_requested` (may be null) every WAIT_FOR_JACK_SLICE. libjack waits
// for ever for a server that does not answer (one stopped by SIGSTOP), and
// no signal ends that wait. Throws JackNoAnswer when the time is up,
// OpenInterrupted when a stop was asked; rethrows what `requests` threw.
// After JackNoAnswer or OpenInterrupted the thread is left to end on its
// own, whenever the server answers: `requests` must own what it uses, or
// what it uses must be left for the life of the process.
void ask_jack(std::function<void()> requests, bool (*stop_requested)());
inline constexpr auto WAIT_FOR_JACK_SLICE = std::chrono::milliseconds(20);

// An RtMidi output on the ALSA sequencer; `api` is MidiApi::alsa (JACK's
// ports are written by a client of our own, JackMidiOut; any other value
// throws std::logic_error). Throws MidiApiUnavailable with the library's
// reason rather than RtMidi's generic one.
std::unique_ptr<RtMidiOut> open_rtmidi(MidiApi api);

// The ports RtMidi lists on `out`, in its order.
std::vector<std::string> port_names(RtMidiOut& out);

// The one port a PORT argument names (see midi_port_candidates()), looked
// for on `only` or on each of MIDI_APIS in turn. Throws MidiPortError (none
// or several; the message lists them and the back ends that could not
// start), MidiApiUnavailable (`only` cannot start), OpenInterrupted (a stop
// ended the wait for a JACK server).
struct ResolvedPort {
    MidiApi api;
    std::string name;
};
ResolvedPort resolve_port(const std::string& wanted, std::optional<MidiApi> only,
                          bool (*stop_requested)());

} // namespace outputs::midi_libraries
