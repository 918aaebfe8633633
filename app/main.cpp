// kestravon: the game's music driver on an emulated PC.
#include "app/keyboard.h"
#include "app/listings.h"
#include "app/options.h"
#include "app/run.h"
#include "app/song_info.h"
#include "app/stdout_console.h"
#include "outputs/output_file.h"
#include "run/provenance.h"

#include <exception>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

// A bad command line: what is wrong, where to read more, exit status 2; never the whole help.
int usage_error(const app::UsageError& e) {
    std::cerr << "kestravon: " << e.what() << "\nTry 'kestravon --help'.\n";
    return 2;
}

// A standard descriptor that came closed is opened on /dev/null, so that no
// file opened later takes its number: a closed standard input then reads as
// input at its end instead of as the bytes of some other file. All three
// are opened for reading only, so a closed standard output or error still
// fails every write (EBADF), as a closed one would: a render or the version
// on a closed standard output is an error, never lost without a word.
void reserve_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

// Standard output's text and the exit status: 1, with one line, when it
// cannot be written (a pipe whose reader has gone, a full disk).
int print(std::string_view text) {
    if (const int error = outputs::write_all(1, text); error != 0) {
        std::cerr << "kestravon: " << app::stdout_error_message(error) << '\n';
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Before anything is opened: a signal from here on stops the run cleanly,
    // or ends it before any output exists.
    app::install_signal_handlers();
    reserve_standard_descriptors();
    app::Options options;
    try {
        options = app::parse_options(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const app::UsageError& e) {
        return usage_error(e);
    }
    // The requests that print and end, then the run.
    if (options.help) return print(app::usage_text());
    if (options.version) return print(outputs::program_and_version() + "\n");
    try {
        if (options.list_midi_ports) return app::list_midi_ports(std::cout, std::cerr);
        if (options.list_audio_devices) return app::list_audio_devices(std::cout, std::cerr);
        if (options.info) return app::print_song_info(options, std::cout, std::cerr);
        return app::run(options, std::cerr);
    } catch (const app::UsageError& e) {
        return usage_error(e);
    } catch (const outputs::OpenInterrupted&) {
        // A signal ended a wait as the run started: its status, as if it
        // had ended the program (the temporaries are gone with the outputs).
        return 128 + app::StopSignals::received();
    } catch (const std::exception& e) {
        std::cerr << "kestravon: " << e.what() << '\n';
        // A signal that ended a wait (a FIFO's reader that reads no more)
        // gives its status.
        const int signo = app::StopSignals::received();
        return signo != 0 ? 128 + signo : 1;
    }
}
