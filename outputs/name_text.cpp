#include "outputs/name_text.h"

#include <cstddef>
#include <cstdint>

namespace outputs {
namespace {

// One character of a name: its code, how many bytes it took, and whether
// they were a well-formed UTF-8 sequence (else it is one byte, as Latin-1).
struct Decoded {
    char32_t code;
    size_t length;
    bool well_formed;
};

// The continuation bytes' range after a lead byte, RFC 3629's table: the
// first continuation is narrowed so that no sequence is overlong, a
// surrogate or above U+10FFFF.
Decoded decode_one(std::string_view bytes, size_t at) {
    const auto lead = static_cast<uint8_t>(bytes[at]);
    const Decoded latin1{lead, 1, lead < 0x80};
    size_t length = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;  // shorter than three bytes
        if (lead == 0xED) high = 0x9F; // U+D800..U+DFFF, the surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;  // shorter than four bytes
        if (lead == 0xF4) high = 0x8F; // above U+10FFFF
    } else {
        return latin1;
    }
    if (at + length > bytes.size()) return latin1;
    char32_t code = lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
        const auto next = static_cast<uint8_t>(bytes[at + k]);
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return latin1;
        code = (code << 6) | (next & 0x3F);
    }
    return {code, length, true};
}

void put_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// A control character: C0, DEL or C1.
bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// A byte as a $'...' escape: the C escapes bash knows, octal otherwise.
void put_escape(std::string& out, uint8_t byte) {
    switch (byte) {
    case '\a':
        out += "\\a";
        return;
    case '\b':
        out += "\\b";
        return;
    case '\t':
        out += "\\t";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\v':
        out += "\\v";
        return;
    case '\f':
        out += "\\f";
        return;
    case '\r':
        out += "\\r";
        return;
    default:
        out += '\\';
        out += static_cast<char>('0' + (byte >> 6));
        out += static_cast<char>('0' + ((byte >> 3) & 7));
        out += static_cast<char>('0' + (byte & 7));
    }
}

} // namespace

std::u32string name_characters(std::string_view bytes) {
    std::u32string text;
    for (size_t i = 0; i < bytes.size();) {
        const Decoded d = decode_one(bytes, i);
        text += d.code;
        i += d.length;
    }
    return text;
}

std::string tag_text(std::string_view bytes) {
    std::string text;
    for (const char32_t c : name_characters(bytes)) put_utf8(text, c);
    return text;
}

std::string tag_utf16le(std::string_view bytes) {
    std::string text;
    const auto unit = [&text](uint32_t u) {
        text += static_cast<char>(u & 0xFF);
        text += static_cast<char>(u >> 8);
    };
    for (const char32_t c : name_characters(bytes)) {
        if (c >= 0x10000) {
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            unit(c);
        }
    }
    return text;
}

std::string quoted_name(std::string_view bytes) {
    std::string out = "'";
    bool escaping = false; // inside a $'...' piece
    for (size_t i = 0; i < bytes.size();) {
        const Decoded d = decode_one(bytes, i);
        const bool escaped = !d.well_formed || is_control(d.code);
        if (escaped != escaping) out += escaped ? "'$'" : "''";
        escaping = escaped;
        if (escaped) {
            for (size_t k = 0; k < d.length; ++k)
                put_escape(out, static_cast<uint8_t>(bytes[i + k]));
        } else if (d.code == '\'') {
            out += "'\\''";
        } else {
            out.append(bytes.substr(i, d.length));
        }
        i += d.length;
    }
    out += "'"; // closes the quotes, or the $'...' piece the name ends in
    // A name that begins with an escape needs no empty quotes before it.
    if (out.starts_with("''$")) out.erase(0, 2);
    return out;
}

} // namespace outputs
