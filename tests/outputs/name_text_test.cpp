// A name's bytes in tags and messages (outputs/name_text.h): every tag valid
// in its encoding, every message one line with no byte a terminal acts on.
#include "outputs/name_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// Whether `text` is well-formed UTF-8: it reads as itself.
bool is_utf8(const std::string& text) {
    // tag_text rewrites bytes that are not UTF-8, so only well-formed input comes back equal. The
    // check leans on the function under test, which is why the table below spells out its expected
    // bytes.
    return outputs::tag_text(text) == text;
}

TEST(NameText, BytesThatAreNotUtf8AreLatin1AndUtf8IsKept) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string tag;
    };
    // A Latin-1 byte from 0x80 up becomes two: E9 gives C3 (0xC0 | E9 >> 6) and A9 (0x80 | E9 &
    // 0x3F).
    const Case cases[] = {
        {"ascii", "vorlek.mid", "vorlek.mid"},
        {"utf8", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"four bytes", "\xf0\x9f\x8e\xb5", "\xf0\x9f\x8e\xb5"},
        {"latin1", "caf\xe9", "caf\xc3\xa9"},
        // C0 AF spells "/" overlong: two Latin-1 characters, never a slash.
        {"overlong", "\xc0\xaf", "\xc3\x80\xc2\xaf"},
        {"overlong three", "\xe0\x80\xaf", "\xc3\xa0\xc2\x80\xc2\xaf"},
        {"surrogate", "\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80"},
        {"cut short", "a\xe2\x82", "a\xc3\xa2\xc2\x82"},
        {"lone continuation", "\x80", "\xc2\x80"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outputs::tag_text(c.bytes), c.tag) << c.name;
        // A finished tag must be a fixed point, or tagging it a second time would encode it twice.
        EXPECT_TRUE(is_utf8(c.tag)) << c.name;
    }
}

TEST(NameText, Utf16HasNoUnpairedSurrogateWhateverTheBytes) {
    // U+1F3B5 less 0x10000 is 0xF3B5: its top ten bits give D83C, its low ten DFB5, each stored
    // low byte first. The explicit length keeps zero bytes, which the next expectation has, from
    // ending the string.
    EXPECT_EQ(outputs::tag_utf16le("\xf0\x9f\x8e\xb5"), std::string("\x3c\xd8\xb5\xdf", 4));
    // An encoded surrogate is three Latin-1 characters, not a lone surrogate unit.
    EXPECT_EQ(outputs::tag_utf16le("\xed\xa0\x80"), std::string("\xed\x00\xa0\x00\x80\x00", 6));
    // The fixed seed repeats the same names on every run; lengths are 0 to 11, so empty ones occur
    // too.
    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round) {
        std::string bytes(random() % 12, '\0');
        for (char& b : bytes) b = static_cast<char>(random() & 0xFF);
        const std::string units = outputs::tag_utf16le(bytes);
        ASSERT_EQ(units.size() % 2, 0u);
        for (size_t i = 0; i < units.size(); i += 2) {
            // Without the casts a signed char of 0x80 or more would sign-extend and spoil the
            // upper bits.
            const unsigned u = static_cast<uint8_t>(units[i]) | static_cast<uint8_t>(units[i + 1])
                                                                    << 8;
            if (u >= 0xD800 && u < 0xDC00) {
                // Must precede the read of the low unit, whose last byte is at i + 3; a failed
                // ASSERT leaves the test.
                ASSERT_LT(i + 3, units.size()) << "a high surrogate at the end";
                const unsigned low =
                    static_cast<uint8_t>(units[i + 2]) | static_cast<uint8_t>(units[i + 3]) << 8;
                ASSERT_TRUE(low >= 0xDC00 && low < 0xE000) << "a high surrogate alone";
                // Steps over the low half, which would otherwise be taken for a lone one on the
                // next pass.
                i += 2;
            } else {
                ASSERT_FALSE(u >= 0xDC00 && u < 0xE000) << "a low surrogate alone";
            }
        }
        ASSERT_TRUE(is_utf8(outputs::tag_text(bytes)));
    }
}

TEST(NameText, AMessageQuotesANameAsLsDoesAndKeepsItOnOneLine) {
    struct Case {
        std::string bytes;
        std::string quoted;
    };
    // Control bytes leave the plain quotes for a $'...' piece, in octal where no short escape
    // serves: 0x1B is \033.
    const Case cases[] = {
        {"songs/vorlek.mid", "'songs/vorlek.mid'"},
        {"two words", "'two words'"},
        {"", "''"},
        {"it's", "'it'\\''s'"},
        {"a\nb", "'a'$'\\n''b'"},
        {"a\n", "'a'$'\\n'"},
        {"\t\r", "$'\\t\\r'"},
        {"\x1b[31mred", "$'\\033''[31mred'"},
        {"del\x7f", "'del'$'\\177'"},
        {"csi\xc2\x9b", "'csi'$'\\302\\233'"}, // U+009B, a C1 control
        {"caf\xc3\xa9", "'caf\xc3\xa9'"},
        {"caf\xe9", "'caf'$'\\351'"},
    };
    for (const Case& c : cases) EXPECT_EQ(outputs::quoted_name(c.bytes), c.quoted) << c.quoted;
    std::mt19937 random(11);
    for (int round = 0; round < 2000; ++round) {
        std::string bytes(random() % 12, '\0');
        for (char& b : bytes) b = static_cast<char>(random() & 0xFF);
        const std::string quoted = outputs::quoted_name(bytes);
        // Checks characters, not bytes: UTF-8 continuation bytes may themselves lie in 0x80 to
        // 0x9F, as in C3 89.
        for (const char32_t c : outputs::name_characters(quoted))
            ASSERT_FALSE(c < 0x20 || (c >= 0x7F && c <= 0x9F)) << quoted;
        ASSERT_TRUE(is_utf8(quoted)) << quoted;
    }
}

} // namespace
