// The MIDI ports' names and their lookup: back ends, listing, matching a
// PORT argument (backends/midi_port.h).
#include "backends/midi_libraries.h"
#include "backends/midi_port.h"
#include "outputs/name_text.h"

#include <RtMidi.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <ostream>

namespace outputs {

namespace {

bool is_decimal(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Takes "14:0" but neither "14:" nor ":0", since is_decimal() refuses an empty part; "1:2:3" fails
// too, because the text after the first colon still holds a colon.
bool is_alsa_address(std::string_view text) {
    const size_t colon = text.find(':');
    return colon != std::string_view::npos && is_decimal(text.substr(0, colon)) &&
           is_decimal(text.substr(colon + 1));
}

bool contains_ignoring_case(std::string_view text, std::string_view part) {
    const auto lower = [](char c) {
        // std::tolower is undefined for negative values other than EOF, which the bytes of a
        // non-ASCII name are where char is signed; hence the cast to unsigned char first.
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    };
    return std::search(text.begin(), text.end(), part.begin(), part.end(),
                       [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ", ") + quoted_name(name);
    return list;
}

} // namespace

std::string_view midi_api_name(MidiApi api) {
    return api == MidiApi::alsa ? "alsa" : "jack";
}

std::string_view midi_api_title(MidiApi api) {
    return api == MidiApi::alsa ? "ALSA sequencer" : "JACK";
}

std::optional<MidiApi> midi_api_from_name(std::string_view name) {
    for (MidiApi api : MIDI_APIS)
        if (midi_api_name(api) == name) return api;
    return std::nullopt;
}

std::vector<std::string> list_midi_ports(MidiApi api, bool (*stop_requested)()) {
    // Declared before the RtMidi object below, so it is destroyed after it and the closing of that
    // object is kept quiet too.
    midi_libraries::QuietLibraries quiet;
    if (api == MidiApi::jack) {
        // The MIDI inputs of every client, in the server's order; the asking
        // thread owns the names until it has told it is done.
        const auto names = std::make_shared<std::vector<std::string>>();
        // The lambda holds its own reference to the names: when the wait ends by an exception,
        // this call is gone while the thread may still append to them. After a normal return the
        // requests are over, so the names can be read without a lock.
        midi_libraries::ask_jack(
            [names] {
                const midi_libraries::JackClient client =
                    midi_libraries::open_jack_client(MidiPort::CLIENT_NAME);
                const char** ports =
                    jack_get_ports(client.get(), nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput);
                // jack_get_ports() gives a null pointer when no port matches, otherwise an array
                // ended by a null entry. The names are copied because the array is freed right
                // after.
                for (const char** p = ports; p != nullptr && *p != nullptr; ++p)
                    names->emplace_back(*p);
                jack_free(static_cast<void*>(ports));
            },
            stop_requested);
        return *names;
    }
    std::unique_ptr<RtMidiOut> out = midi_libraries::open_rtmidi(api);
    // With a callback set, RtMidi passes its errors to it instead of printing or throwing them.
    out->setErrorCallback([](RtMidiError::Type, const std::string&, void*) {});
    return midi_libraries::port_names(*out);
}

bool write_midi_port_list(std::ostream& out, std::ostream& err, bool (*stop_requested)()) {
    bool any = false;
    for (MidiApi api : MIDI_APIS) {
        try {
            for (const std::string& name : list_midi_ports(api, stop_requested))
                out << name << '\n';
            // Reached also when the back end started but has no ports: an empty list still counts
            // as success. A JACK server that does not answer ends in the catch below, as
            // JackNoAnswer is a MidiApiUnavailable.
            any = true;
        } catch (const MidiApiUnavailable& e) {
            err << e.what() << '\n';
        }
    }
    return any;
}

std::vector<size_t> midi_port_candidates(std::string_view wanted,
                                         std::span<const std::string> names) {
    std::vector<size_t> found;
    // Each rule runs only while `found` is still empty, so indices of two rules never mix and none
    // appears twice.
    const auto collect = [&](auto&& matches) {
        for (size_t i = 0; i < names.size(); ++i)
            if (matches(std::string_view(names[i]))) found.push_back(i);
        return !found.empty();
    };
    // An empty part is found in every non-empty name, so the last rule would otherwise match them
    // all.
    if (wanted.empty()) return found;
    if (collect([&](std::string_view name) { return name == wanted; })) return found;
    if (is_alsa_address(wanted)) {
        // The address ends the name, after a space ("... 128:0").
        const auto at_end = [&](std::string_view name) {
            // The strict size comparison keeps the index of the preceding character in range. The
            // space keeps "4:0" from matching a name that ends in " 14:0", where the character
            // before it is '1'.
            return name.size() > wanted.size() && name.ends_with(wanted) &&
                   name[name.size() - wanted.size() - 1] == ' ';
        };
        if (collect(at_end)) return found;
    }
    collect([&](std::string_view name) { return contains_ignoring_case(name, wanted); });
    return found;
}

namespace midi_libraries {

ResolvedPort resolve_port(const std::string& wanted, std::optional<MidiApi> only,
                          bool (*stop_requested)()) {
    const std::vector<MidiApi> apis =
        only ? std::vector<MidiApi>{*only}
             : std::vector<MidiApi>(MIDI_APIS.begin(), MIDI_APIS.end());
    std::vector<std::string> seen;
    std::vector<std::string> unavailable;
    // The first back end with exactly one match wins and later ones are not asked. Several matches
    // end the search at once, even if a later back end has a single one; only no match, or a back
    // end that cannot start, moves on.
    for (MidiApi api : apis) {
        std::vector<std::string> names;
        try {
            names = list_midi_ports(api, stop_requested);
        } catch (const MidiApiUnavailable& e) {
            // A back end the caller named has no alternative, so its own exception goes out
            // unchanged; otherwise the reason is kept for the final message.
            if (only) throw;
            unavailable.push_back(e.what());
            continue;
        }
        const std::vector<size_t> found = midi_port_candidates(wanted, names);
        if (found.size() == 1) return {api, names[found[0]]};
        if (found.size() > 1) {
            std::vector<std::string> candidates;
            for (size_t i : found) candidates.push_back(names[i]);
            throw MidiPortError("MIDI port " + quoted_name(wanted) + " matches several " +
                                std::string(midi_api_title(api)) +
                                " ports: " + quoted_list(candidates));
        }
        seen.insert(seen.end(), names.begin(), names.end());
    }
    std::string message = "MIDI port " + quoted_name(wanted) + " matches no port; ";
    message += seen.empty() ? "there are no MIDI ports" : "the ports are " + quoted_list(seen);
    for (const std::string& line : unavailable) message += "; " + line;
    throw MidiPortError(message);
}

} // namespace midi_libraries

} // namespace outputs
