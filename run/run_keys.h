// The keys and the end of a run as a host scripts them, shared by the
// program (app/) and the web page (web/core/kv_web.cpp): keys at set clocks
// or at a delay after the first key test (the music's start), the stop at
// the end of a number of the song's passes, the fade that ends on a stop
// known in advance (found by a dry run), and the offline pace.
//
// A pass ends when the driver restarts the song (player::PassCounter); the
// driver itself is not changed. The pass stop is key "1", pressed at the
// first key test after the Nth restart, so whatever the driver sent in the
// interrupt of the restart stays, and the stop comes on the same tick.
//
// Everything here runs on the emulation thread.
#pragma once

#include "platform/clock.h"
#include "platform/machine.h"
#include "player/player.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace player {

// The console program's stop key: the driver's stop, as a user presses it.
inline constexpr uint16_t KEY_STOP = '1';

// Keys at set clocks, and at a delay after the first key test.
class ScriptedKeys : public pc::KeySource {
public:
    void at(pc::Clock clock, uint16_t key);
    void after_first_key_test(pc::Clock delay, uint16_t key);

    std::optional<uint16_t> peek(pc::Clock now) override;
    void take(pc::Clock now) override;
    void on_key_test(pc::Clock now) override;
    pc::Clock next_scheduled(pc::Clock now) override;
    bool exhausted(pc::Clock now) override;
    // Keys at a delay after the first key test do not count: no key test
    // comes while the foreground waits for a key.
    bool exhausted_in_key_wait(pc::Clock now) override;

    // The clock of the first key test, once it has come.
    std::optional<pc::Clock> first_key_test() const { return first_key_test_; }

private:
    struct Entry {
        pc::Clock clock;
        uint16_t key;
    };
    void arm(pc::Clock now);
    std::vector<Entry> timed_; // sorted by clock, stable
    std::vector<Entry> relative_;
    std::optional<pc::Clock> first_key_test_;
};

// Several sources as one: a key from the first that has one, in the order
// they were added; exhausted when all are.
class KeyMux : public pc::KeySource {
public:
    // `source` must outlive the mux's use of it.
    void add(pc::KeySource& source) { sources_.push_back(&source); }

    std::optional<uint16_t> peek(pc::Clock now) override;
    void take(pc::Clock now) override;
    void on_key_test(pc::Clock now) override;
    pc::Clock next_scheduled(pc::Clock now) override;
    int wake_fd() const override;
    bool exhausted(pc::Clock now) override;
    bool exhausted_in_key_wait(pc::Clock now) override;

private:
    std::vector<pc::KeySource*> sources_;
};

// Key "1" once the music has been restarted `passes` times since it last
// started. A new start (the board chosen again) counts afresh.
class PassStop final : public pc::KeySource {
public:
    // `player` must outlive the source.
    PassStop(const Player& player, uint32_t passes) : player_(player), passes_(passes) {}

    std::optional<uint16_t> peek(pc::Clock now) override;
    void take(pc::Clock now) override;
    pc::Clock next_scheduled(pc::Clock) override { return pc::NEVER; }
    // It can give its key as long as it has not: a song that never restarts
    // keeps an offline run going (a dry run finds that first).
    bool exhausted(pc::Clock) override { return taken_; }
    // A wait for a key makes no key test and the console program waits only
    // while the music is stopped, when no pass can end.
    bool exhausted_in_key_wait(pc::Clock) override { return true; }

    // The clock at which the key was taken, once it has been.
    std::optional<pc::Clock> stop_clock() const { return stop_clock_; }

private:
    const Player& player_;
    uint32_t passes_;
    bool taken_ = false;
    std::optional<pc::Clock> stop_clock_;
};

// Choice: offline, a run by passes with no set length whose song does not
// come to the end of its passes within an hour of virtual time after the
// music starts ends with an error instead of running for ever.
inline constexpr uint64_t PASSES_BOUND_MS = 3'600'000;

// Sets `player`'s fade over `fade` clocks (at most `stop`) ending `stop`
// clocks after `start`, the music's start.
void fade_before_stop(Player& player, pc::Clock start, pc::Clock stop, pc::Clock fade);

// A task that acts once, at the music's start (the first key test); later
// starts do nothing.
class AtMusicStart : public pc::ForegroundTask {
public:
    void on_key_test(pc::Clock now) final {
        if (started_) return;
        started_ = true;
        start(now);
    }
    pc::Clock next_due(pc::Clock) final { return pc::NEVER; }
    void run_due(pc::Clock) final {}

protected:
    virtual void start(pc::Clock now) = 0;

private:
    bool started_ = false;
};

// Sets the player's fade when the music starts: over `fade` clocks ending
// `stop` clocks after it (fade_before_stop).
class FadePlan final : public AtMusicStart {
public:
    // `player` must outlive the task.
    FadePlan(Player& player, pc::Clock stop, pc::Clock fade)
        : player_(player), stop_(stop), fade_(fade) {}

private:
    void start(pc::Clock now) override;

    Player& player_;
    pc::Clock stop_;
    pc::Clock fade_;
};

// The start point: at the music's start the player runs up to `offset`
// clocks later (Player::run_up_to, the same run-up the page's seek makes),
// so the music is heard from there, its run-up made and not heard; stops
// and fades set after the music's start count from the music's start, as
// without a start point.
class StartPoint final : public AtMusicStart {
public:
    // `player` must outlive the task.
    StartPoint(Player& player, pc::Clock offset) : player_(player), offset_(offset) {}

private:
    void start(pc::Clock now) override;

    Player& player_;
    pc::Clock offset_;
};

// As fast as the host can: idle time jumps straight to the next event.
class OfflinePacer : public pc::Pacer {
public:
    pc::Clock idle(pc::Clock now, pc::Clock next, int wake_fd) override;
};

// Where a run by passes stops, learnt in advance for a fade that ends on it:
// the console program on a player without sound (only one player may live
// at a time, so before the run's own), offline, with the run's keys:
// `board_key` at the board question, the stop at `passes` passes, or at
// `seconds` (or PASSES_BOUND_MS when none) after the music starts. The
// driver runs the same ticks and bytes as in the run itself, at many
// thousand times real time.
class PassPlanner {
public:
    // `settings` are the run's; their sound is replaced (no board sounds,
    // no pull, no synthesiser required). Their report hears the dry run's.
    explicit PassPlanner(const PlayerSettings& settings);
    PassPlanner(const PassPlanner&) = delete;
    PassPlanner& operator=(const PassPlanner&) = delete;

    // The dry run's player: the host adds its own foreground tasks (effect
    // cues, which hold the song back while they play) before run().
    Player& player() { return player_; }

    // Runs the program, once. `first` (may be null) gives the host's keys
    // before the script's. Returns the stop's clocks after the music's start
    // (the first key test) when it came by the passes; nullopt: `seconds`
    // or the bound came first, or the music never started.
    std::optional<pc::Clock> run(uint8_t song_number, uint16_t board_key, uint32_t passes,
                                 std::optional<pc::Clock> seconds, pc::KeySource* first = nullptr);

private:
    Player player_;
};

// The end of a run by passes, wired on the run's player: the pass stop
// among its keys, and the fade over `fade` clocks ending `stop` clocks
// after the music's start (FadePlan) among its foreground tasks.
class PassEnd {
public:
    // `passes` 0: no pass stop; `fade` 0 or no `stop`: no fade.
    PassEnd(uint32_t passes, std::optional<pc::Clock> stop, pc::Clock fade)
        : passes_(passes), stop_(stop), fade_(fade) {}
    PassEnd(const PassEnd&) = delete;
    PassEnd& operator=(const PassEnd&) = delete;

    // Before the program runs, once: the pass stop after the keys already
    // in `keys`. `player` and `keys` must outlive the PassEnd's use of them.
    void attach(Player& player, KeyMux& keys);

private:
    uint32_t passes_;
    std::optional<pc::Clock> stop_;
    pc::Clock fade_;
    std::optional<PassStop> pass_stop_;
    std::optional<FadePlan> fade_plan_;
};

} // namespace player
