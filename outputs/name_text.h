// A name's bytes (a file name, a MIDI port's name) as the outputs show it:
// in a tag, valid in the tag's encoding whatever the bytes are; in a
// message, one line with nothing a terminal would act on. Every file output,
// every host and every message take their names through here, so that one
// name reads the same in all of them. Any thread; no I/O, no state.
//
// The rule for bytes (Choice): a well-formed UTF-8 sequence (RFC 3629:
// shortest form, no UTF-16 surrogate, at most U+10FFFF) is the character it
// encodes; any other byte is the Latin-1 character of its value (0xE9 is
// U+00E9 "é", 0xC0 0xAF is U+00C0 U+00AF, never "/"). File names on Linux are
// bytes; a name that is not UTF-8 is most likely Latin-1, and this way two
// different names stay two different tags.
#pragma once

#include <string>
#include <string_view>

namespace outputs {

// The characters (Unicode scalar values) that `bytes` stands for by the rule
// above: none is a surrogate or above U+10FFFF.
std::u32string name_characters(std::string_view bytes);

// `bytes` as valid UTF-8 by the rule above; valid UTF-8 comes back unchanged.
std::string tag_text(std::string_view bytes);

// `bytes` as valid UTF-16LE by the rule above (two bytes a unit, surrogate
// pairs above U+FFFF), without a terminator.
std::string tag_utf16le(std::string_view bytes);

// A name in a message, quoted as `ls` quotes it (its shell-escape style,
// always quoted): 'name', a ' inside as '\'', and a control character (C0,
// DEL, C1) or a byte that is not UTF-8 as a $'...' piece outside the quotes
// ("a\nb": 'a'$'\n''b'; ESC: $'\033'), so the name stays on the line and
// reaches the terminal as text.
std::string quoted_name(std::string_view bytes);

} // namespace outputs
