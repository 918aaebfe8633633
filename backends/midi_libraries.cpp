/*
 * Opens the ALSA sequencer and JACK for MIDI, turns a failed open into MidiApiUnavailable with a
 * readable reason, and keeps the libraries' messages off standard error. JACK's message functions
 * are replaced once and stay replaced, while ALSA's handler and std::cerr's buffer come back when
 * a QuietLibraries ends. Requests to JACK can be run on a thread of their own, so a server that
 * does not answer costs the caller a bounded wait.
 */
#include "backends/midi_libraries.h"

#include <RtMidi.h>
#include <alsa/asoundlib.h>

#include "outputs/output_file.h"

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <thread>

namespace outputs::midi_libraries {

namespace {

void silent_alsa(const char*, int, const char*, int, const char*, ...) {}
void silent_jack(const char*) {}

// JACK_NO_START_SERVER: a client of ours never starts a server. libjack's
// messages go nowhere; what matters comes back through its status codes.
void quiet_jack_for_process() {
    static std::once_flag once;
    std::call_once(once, [] {
        ::setenv("JACK_NO_START_SERVER", "1", 1);
        jack_set_error_function(silent_jack);
        jack_set_info_function(silent_jack);
    });
}

// Serves the error texts only. An unset and an empty variable both give "default".
std::string jack_server_name() {
    const char* name = std::getenv("JACK_DEFAULT_SERVER");
    return name && *name ? name : "default";
}

std::string jack_failure(jack_status_t status) {
    if (status & JackServerFailed) return "no JACK server '" + jack_server_name() + "' running";
    return "cannot open a client on JACK server '" + jack_server_name() + "'";
}

// Throws MidiApiUnavailable when the ALSA sequencer cannot be opened.
void probe_alsa() {
    snd_seq_t* seq = nullptr;
    // A trial open, closed again at once: it yields ALSA's own error code for the message before
    // RtMidi is involved.
    const int rc = snd_seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, 0);
    if (rc < 0)
        throw MidiApiUnavailable(std::string(midi_api_title(MidiApi::alsa)) + ": not available (" +
                                 snd_strerror(rc) + ")");
    snd_seq_close(seq);
}

} // namespace

// A stream without a buffer discards what is written to it. Both settings are process-wide and the
// old values are kept here, so nested instances must end in reverse order.
QuietLibraries::QuietLibraries() : alsa_(snd_lib_error), cerr_(std::cerr.rdbuf(nullptr)) {
    snd_lib_error_set_handler(silent_alsa);
    quiet_jack_for_process();
}

QuietLibraries::~QuietLibraries() {
    std::cerr.rdbuf(cerr_); // also clears the stream's error state
    snd_lib_error_set_handler(alsa_);
}

void JackClientCloser::operator()(jack_client_t* client) const {
    jack_client_close(client);
}

JackClient open_jack_client(const char* name) {
    quiet_jack_for_process();
    jack_status_t status{};
    JackClient client(jack_client_open(name, JackNoStartServer, &status));
    if (!client)
        throw MidiApiUnavailable(std::string(midi_api_title(MidiApi::jack)) + ": not available (" +
                                 jack_failure(status) + ")");
    return client;
}

// When this throws JackNoAnswer or OpenInterrupted, the detached thread may still be running
// `requests`, so whatever they use must outlive the call. JackMidiOut therefore captures its
// destination by value and releases its Shared in both cases.
void ask_jack(std::function<void()> requests, bool (*stop_requested)()) {
    struct Answer {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        std::exception_ptr error;
    };
    // Owned by both threads, so the asker can still store its result after the waiter has left.
    const auto answer = std::make_shared<Answer>();
    // The thread starts with every signal blocked: the signals stay the
    // waiting thread's, which then looks at the stop they ask for.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    std::thread asker([answer, requests = std::move(requests)] {
        // An exception leaving a thread's function would end the process, so it is carried over to
        // the waiting thread.
        std::exception_ptr error;
        try {
            requests();
        } catch (...) {
            error = std::current_exception();
        }
        const std::lock_guard lock(answer->mutex);
        answer->error = error;
        answer->done = true;
        answer->done_cv.notify_all();
    });
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    asker.detach();
    const auto until = std::chrono::steady_clock::now() + JACK_ANSWER_TIMEOUT;
    std::unique_lock lock(answer->mutex);
    // `done` is looked at first, so an answer that is already in wins over a stop or a passed
    // deadline. Waiting in slices bounds how long a stop goes unnoticed.
    while (!answer->done) {
        if (stop_requested != nullptr && stop_requested())
            throw OpenInterrupted("stopped while waiting for JACK server '" + jack_server_name() +
                                  "'");
        if (std::chrono::steady_clock::now() >= until)
            throw JackNoAnswer(std::string(midi_api_title(MidiApi::jack)) +
                               ": not available (JACK server '" + jack_server_name() +
                               "' does not answer within " +
                               std::to_string(JACK_ANSWER_TIMEOUT.count()) + " s)");
        answer->done_cv.wait_for(lock, WAIT_FOR_JACK_SLICE);
    }
    // Rethrown with its original type, so callers can catch MidiApiUnavailable as if the requests
    // had run on their own thread.
    if (answer->error) std::rethrow_exception(answer->error);
}

std::unique_ptr<RtMidiOut> open_rtmidi(MidiApi api) {
    if (api != MidiApi::alsa)
        throw std::logic_error("RtMidi is opened for the ALSA sequencer only");
    probe_alsa();
    try {
        return std::make_unique<RtMidiOut>(RtMidi::LINUX_ALSA, MidiPort::CLIENT_NAME);
    } catch (const RtMidiError& e) {
        // RtMidi can still fail after the probe succeeded; callers then see the same exception
        // type.
        throw MidiApiUnavailable(std::string(midi_api_title(api)) + ": not available (" +
                                 e.getMessage() + ")");
    }
}

std::vector<std::string> port_names(RtMidiOut& out) {
    std::vector<std::string> names;
    const unsigned count = out.getPortCount();
    // A name's index is its RtMidi port number at the time of listing.
    for (unsigned i = 0; i < count; ++i) names.push_back(out.getPortName(i));
    return names;
}

} // namespace outputs::midi_libraries
