/*
 * Keys are offered by peek and consumed by take; KeyMux passes both on to its sources in the order
 * they were added. The first key test marks the start of the music: it turns the script's delays
 * into clocks and starts the fade and start point tasks. PassPlanner::run joins a script and a
 * PassStop in one mux, runs the program with them and measures the stop from that first key test.
 * PassEnd puts the same kind of stop, and a fade, on a player it is given.
 */
#include "run/run_keys.h"

#include <algorithm>

namespace player {

void ScriptedKeys::at(pc::Clock clock, uint16_t key) {
    // upper_bound goes past entries of an equal clock, so keys set for one clock come out in the
    // order they were added: with entries at 0, 5 and 5, a new 5 goes last. The other methods rely
    // on front() being the earliest.
    const auto pos = std::upper_bound(timed_.begin(), timed_.end(), clock,
                                      [](pc::Clock c, const Entry& e) { return c < e.clock; });
    timed_.insert(pos, Entry{clock, key});
}

void ScriptedKeys::after_first_key_test(pc::Clock delay, uint16_t key) {
    relative_.push_back(Entry{delay, key});
}

void ScriptedKeys::arm(pc::Clock now) {
    // Later key tests must not move the origin of the delays. Delays therefore have to be given
    // before the first test; one added afterwards stays in relative_.
    if (first_key_test_) return;
    first_key_test_ = now;
    for (const Entry& e : relative_) at(now + e.clock, e.key);
    relative_.clear();
}

void ScriptedKeys::on_key_test(pc::Clock now) {
    arm(now);
}

std::optional<uint16_t> ScriptedKeys::peek(pc::Clock now) {
    // A key whose clock has passed stays on offer until it is taken, so a late key test does not
    // lose it.
    if (!timed_.empty() && timed_.front().clock <= now) return timed_.front().key;
    return std::nullopt;
}

void ScriptedKeys::take(pc::Clock now) {
    if (!timed_.empty() && timed_.front().clock <= now) timed_.erase(timed_.begin());
}

pc::Clock ScriptedKeys::next_scheduled(pc::Clock) {
    return timed_.empty() ? pc::NEVER : timed_.front().clock;
}

bool ScriptedKeys::exhausted(pc::Clock) {
    // Delayed keys count here, so the script is not exhausted before the music has started.
    return timed_.empty() && relative_.empty();
}

bool ScriptedKeys::exhausted_in_key_wait(pc::Clock) {
    return timed_.empty();
}

std::optional<uint16_t> KeyMux::peek(pc::Clock now) {
    for (pc::KeySource* s : sources_) {
        if (auto key = s->peek(now)) return key;
    }
    return std::nullopt;
}

void KeyMux::take(pc::Clock now) {
    for (pc::KeySource* s : sources_) {
        // The same search as in peek finds the source whose key was offered, and only that one
        // gives up its key.
        if (s->peek(now)) {
            s->take(now);
            return;
        }
    }
}

void KeyMux::on_key_test(pc::Clock now) {
    for (pc::KeySource* s : sources_) s->on_key_test(now);
}

pc::Clock KeyMux::next_scheduled(pc::Clock now) {
    pc::Clock next = pc::NEVER;
    for (pc::KeySource* s : sources_) next = std::min(next, s->next_scheduled(now));
    return next;
}

int KeyMux::wake_fd() const {
    for (const pc::KeySource* s : sources_) {
        if (const int fd = s->wake_fd(); fd >= 0) return fd;
    }
    return -1;
}

bool KeyMux::exhausted(pc::Clock now) {
    // With no sources this is true, as all_of is for an empty range.
    return std::all_of(sources_.begin(), sources_.end(),
                       [now](pc::KeySource* s) { return s->exhausted(now); });
}

bool KeyMux::exhausted_in_key_wait(pc::Clock now) {
    return std::all_of(sources_.begin(), sources_.end(),
                       [now](pc::KeySource* s) { return s->exhausted_in_key_wait(now); });
}

std::optional<uint16_t> PassStop::peek(pc::Clock) {
    // A new start counts its passes from 0 again, and may end by them again.
    if (taken_ && player_.passes() < passes_) taken_ = false;
    // With passes_ 0 the key would be due at once, before any restart; PassEnd::attach makes no
    // PassStop in that case.
    if (!taken_ && player_.passes() >= passes_) return KEY_STOP;
    return std::nullopt;
}

void PassStop::take(pc::Clock now) {
    if (!peek(now)) return;
    taken_ = true;
    stop_clock_ = now;
}

void fade_before_stop(Player& player, pc::Clock start, pc::Clock stop, pc::Clock fade) {
    const pc::Clock end = start + stop;
    // The min keeps the fade from beginning before the music: with start 1000, stop 300 and fade
    // 500 it runs from 1000 to 1300.
    player.set_fade(end - std::min(fade, stop), end);
}

void FadePlan::start(pc::Clock now) {
    fade_before_stop(player_, now, stop_, fade_);
}

void StartPoint::start(pc::Clock now) {
    player_.run_up_to(now + offset_);
}

pc::Clock OfflinePacer::idle(pc::Clock, pc::Clock next, int) {
    return next;
}

namespace {

PlayerSettings without_sound(PlayerSettings s) {
    s.adlib_sound = s.roland_sound = false;
    s.synth_required = false;
    s.pull = false;
    return s;
}

} // namespace

PassPlanner::PassPlanner(const PlayerSettings& settings) : player_(without_sound(settings)) {}

std::optional<pc::Clock> PassPlanner::run(uint8_t song_number, uint16_t board_key, uint32_t passes,
                                          std::optional<pc::Clock> seconds, pc::KeySource* first) {
    ScriptedKeys script;
    script.at(0, board_key);
    // The stop is always scripted, so a song that never completes its passes still gets a stop
    // key.
    script.after_first_key_test(seconds.value_or(pc::clocks_from_ms(PASSES_BOUND_MS)), KEY_STOP);
    PassStop pass_stop(player_, passes);
    KeyMux keys;
    if (first != nullptr) keys.add(*first);
    keys.add(script);
    keys.add(pass_stop);
    OfflinePacer pacer;
    player_.machine().set_halt_when_keys_exhausted(true);
    player_.run_program(song_number, &keys, nullptr, &pacer);
    // Only a key taken from pass_stop sets stop_clock, so a stop by the script gives nullopt. With
    // the first key test at 500 and the stop at 90500 the result is 90000.
    if (pass_stop.stop_clock() && script.first_key_test())
        return *pass_stop.stop_clock() - *script.first_key_test();
    return std::nullopt;
}

void PassEnd::attach(Player& player, KeyMux& keys) {
    if (passes_ > 0) {
        pass_stop_.emplace(player, passes_);
        // The mux keeps the address of the object inside pass_stop_, so this PassEnd must stay in
        // place while keys is used.
        keys.add(*pass_stop_);
    }
    if (fade_ > 0 && stop_) {
        fade_plan_.emplace(player, *stop_, fade_);
        player.machine().add_foreground_task(*fade_plan_);
    }
}

} // namespace player
