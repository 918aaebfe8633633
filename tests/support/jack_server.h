// A JACK server of the test's own: `jackd -n <name> -d dummy`, under a name
// no other test process uses, started by the constructor and stopped by
// stop() or the destructor. While it lives, JACK_DEFAULT_SERVER names it in
// this process (and so in the children it starts), and JACK_NO_START_SERVER
// keeps every client from starting another.
//
// One at a time on the machine: the servers of every test process take turns
// through a lock file in the temporary directory, since jackd refuses to start
// when eight servers are active ("Too many servers already active": they
// share one registry in /dev/shm), and tests of many processes run at once.
//
// Where jackd is not installed or does not come up, skip_reason() says why;
// the test then skips with it:
//     rig::JackServer jack;
//     if (!jack.skip_reason().empty()) GTEST_SKIP() << jack.skip_reason();
#pragma once

#include "tests/support/temp_dir.h"

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace rig {

// Under ThreadSanitizer the clients' process callbacks run many times slower
// than a 1.3 ms cycle allows: the server then runs longer cycles, and the
// tests of timing to the millisecond say why they skip (they run in the
// other builds).
#if defined(__SANITIZE_THREAD__)
inline constexpr bool UNDER_THREAD_SANITIZER = true;
#else
inline constexpr bool UNDER_THREAD_SANITIZER = false;
#endif
inline constexpr const char* TIMING_UNDER_THREAD_SANITIZER =
    "ThreadSanitizer slows JACK's process callbacks past a cycle of 1.3 ms, so message "
    "times cannot be checked to the millisecond; the default and asan builds check them";

class JackServer {
public:
    // The dummy driver runs `period_frames` frames at `rate_hz` a cycle: 64 at
    // 48 kHz is 1.3 ms, short enough that a MIDI event waits little for its cycle.
    // Synchronous mode (-S): each cycle waits for every client. In JACK's
    // default asynchronous mode a cycle that overruns (an xrun, frequent with
    // the dummy driver on a loaded machine) loses the MIDI events written in it,
    // which would make a test of every message's arrival depend on the load.
    explicit JackServer(unsigned period_frames = UNDER_THREAD_SANITIZER ? 1024 : 64,
                        unsigned rate_hz = 48000) {
        static std::atomic<int> count{0};
        name_ = "kestravon-test-" + std::to_string(::getpid()) + "-" + std::to_string(count++);
        if (!on_path("jackd")) {
            skip_reason_ = "jackd is not installed (Debian package jackd2)";
            return;
        }
        lock_ = ::open((std::filesystem::temp_directory_path() / "kestravon-jackd.lock").c_str(),
                       O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (lock_ >= 0) ::flock(lock_, LOCK_EX);
        ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
        ::setenv("JACK_NO_START_SERVER", "1", 1);
        const std::string log = (dir_.path() / "jackd.log").string();
        const std::string period = std::to_string(period_frames);
        const std::string rate = std::to_string(rate_hz);
        pid_ = ::fork();
        if (pid_ == 0) {
            // A test process that crashes takes its server with it.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                ::dup2(fd, STDOUT_FILENO);
                ::dup2(fd, STDERR_FILENO);
            }
            ::execlp("jackd", "jackd", "-S", "-n", name_.c_str(), "-d", "dummy", "-r", rate.c_str(),
                     "-p", period.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid_ < 0) {
            skip_reason_ = "cannot start jackd (fork failed)";
            return;
        }
        if (!wait_until_it_answers()) {
            skip_reason_ = "jackd did not come up: " + tail(log);
            stop();
        }
    }
    ~JackServer() {
        stop();
        if (lock_ >= 0) ::close(lock_); // lets the next server start
    }
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    const std::string& name() const { return name_; }
    // Empty when the server runs.
    const std::string& skip_reason() const { return skip_reason_; }

    // What jackd has printed so far, for a failing test's message.
    std::string log() const {
        std::ifstream in(dir_.path() / "jackd.log");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Stops the server's process where it stands (SIGSTOP), as a debugger or
    // a job control stop does: it runs no cycles and answers no client.
    void freeze() {
        if (pid_ > 0) ::kill(pid_, SIGSTOP);
    }
    // Lets a frozen server go on (SIGCONT).
    void thaw() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
    }

    // Stops the server (SIGTERM, then SIGKILL after 5 s) and waits for it.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGCONT); // a frozen server acts on SIGTERM only once it runs
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 500 && !reaped(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!reaped()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

private:
    static bool on_path(const std::string& program) {
        const char* path = std::getenv("PATH");
        std::stringstream dirs(path ? path : "/usr/bin:/bin");
        for (std::string dir; std::getline(dirs, dir, ':');)
            if (::access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0) return true;
        return false;
    }

    bool reaped() { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }

    // A client opens on the server within 10 s, and jackd has not exited.
    bool wait_until_it_answers() {
        jack_set_error_function([](const char*) {});
        jack_set_info_function([](const char*) {});
        for (int i = 0; i < 200; ++i) {
            if (reaped()) {
                pid_ = -1;
                return false;
            }
            jack_status_t status{};
            jack_client_t* client = jack_client_open(
                "kestravon-probe", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                &status, name_.c_str());
            if (client) {
                jack_client_close(client);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // jackd's lines that say what went wrong (not its banner or its xruns).
    static std::string tail(const std::string& file) {
        std::ifstream in(file);
        std::string line, said;
        while (std::getline(in, line))
            if (line.find("XRun") == std::string::npos &&
                (line.find("ailed") != std::string::npos ||
                 line.find("annot") != std::string::npos ||
                 line.find("Too many") != std::string::npos ||
                 line.find("rror") != std::string::npos))
                said += (said.empty() ? "" : "; ") + line;
        return said.empty() ? "no reason given" : said;
    }

    TempDir dir_;
    std::string name_;
    std::string skip_reason_;
    pid_t pid_ = -1;
    int lock_ = -1;
};

} // namespace rig
