/*
 * Checks how instrument patches become operator and channel registers, in melodic mode (nine
 * two-operator voices) and in rhythm mode (six of them, a two-operator bass drum and four
 * one-operator instruments). The tests set ADL.PERCUSSION first, because the mode decides which
 * operators a voice owns, then program voices and compare the recorded writes in order.
 * Programming also masks the patch bytes in place, so a test that looks at the bank's raw bytes
 * has to do so before any voice is programmed from it.
 */
#include "driver/adlib/adlib_data.h"
#include "driver/adlib/patches.h"
#include "opl_recorder.h"

#include <algorithm>
#include <set>

namespace adlib_test {
namespace {

using Patches = AdlibTest;

// Hardware: channel v's operators lie at offsets (v mod 3) + 8 * (v / 3), carrier 3 above.
uint8_t modulator_offset(int channel) {
    // Operators come in groups of six, three modulators then three carriers, and the groups start
    // 8 apart. Channel 8 gives 8 % 3 + 8 * 2 = 18, which is 0x12.
    return static_cast<uint8_t>(channel % 3 + 8 * (channel / 3));
}

// Values in the write order of two_operator_voice: five for the modulator, the channel byte 0x06
// at index 5, then five for the carrier.
const std::array<uint8_t, 11> PIANO = {0x4F, 0xF1, 0x53, 0x01, 0x00, 0x06,
                                       0x00, 0xF2, 0x74, 0x11, 0x00};

TEST_F(Patches, DefaultPianoGoesIntoEveryMelodicVoiceInOrder) {
    INITALLVOICES();
    Writes expected;
    for (int v = 0; v < 9; ++v) {
        const uint8_t m = modulator_offset(v);
        expected = concat({expected, two_operator_voice(static_cast<uint8_t>(v), m, m + 3, PIANO)});
    }
    const Writes writes = opl_.take();
    EXPECT_EQ(writes, expected);
    // Voice 8 as the chip numbers it: operators 0x12 and 0x15, channel 0xC8.
    EXPECT_EQ(writes[88], (RegWrite{0x52, 0x4F}));
    // A voice takes eleven writes, so voice 8 starts at index 88; its channel register is the
    // sixth write, 88 + 5, and its last write is at 98.
    EXPECT_EQ(writes[93], (RegWrite{0xC8, 0x06}));
    EXPECT_EQ(writes[98], (RegWrite{0xF5, 0x00}));
}

TEST_F(Patches, ClarinetPatchOnVoiceZeroWritesItsElevenRegisters) {
    const uint8_t patches[9] = {ACLARI, ACLARI, ACLARI, ACLARI, ACLARI,
                                ACLARI, ACLARI, ACLARI, ACLARI};
    // The same patch goes to all nine voices, which makes 9 * 11 = 99 writes; only the first
    // eleven, those of voice 0, are compared in detail.
    SETUPSONGVOICES(patches);
    const Writes writes = opl_.take();
    ASSERT_EQ(writes.size(), 99u);
    EXPECT_EQ(
        Writes(writes.begin(), writes.begin() + 11),
        two_operator_voice(0, 0x00, 0x03,
                           {0x9A, 0x51, 0x1B, 0x32, 0x00, 0x0C, 0x82, 0xA2, 0x3B, 0x61, 0x00}));
}

// Order matters here: the rhythm instruments follow the six melodic voices as voices 6 to 10. The
// one-operator instruments split channels 7 and 8 between them, so none of them may write the
// channel registers 0xC7 and 0xC8, which the loop at the end confirms.
TEST_F(Patches, RhythmModeGivesSixPianosThenTheFiveRhythmInstrumentsTheirOperators) {
    ADL.PERCUSSION = 1;
    INITALLVOICES();
    Writes expected;
    for (int v = 0; v < 6; ++v) {
        const uint8_t m = modulator_offset(v);
        expected = concat({expected, two_operator_voice(static_cast<uint8_t>(v), m, m + 3, PIANO)});
    }
    expected = concat({
        expected,
        // Bass drum, voice 6: two operators on channel 6.
        two_operator_voice(6, 0x10, 0x13,
                           {0x0B, 0xA8, 0x4C, 0x00, 0x00, 0x00, 0x00, 0xD6, 0x4F, 0x00, 0x00}),
        one_operator(0x14, {0x00, 0xC7, 0xB4, 0x0C, 0x00}), // snare drum: carrier of channel 7
        one_operator(0x12, {0x00, 0xC8, 0x97, 0x02, 0x00}), // tom-tom: modulator of channel 8
        one_operator(0x15, {0x00, 0xF5, 0xB5, 0x01, 0x00}), // top cymbal: carrier of channel 8
        one_operator(0x11, {0x03, 0xDA, 0x18, 0x01, 0x00}), // hi-hat: modulator of channel 7
    });
    const Writes writes = opl_.take();
    EXPECT_EQ(writes, expected);
    for (const RegWrite& w : writes) {
        EXPECT_NE(w.reg, 0xC7) << "no channel register for the one-operator instruments";
        EXPECT_NE(w.reg, 0xC8);
    }
}

// One voice in one mode, with the operator offsets it must touch and whether it writes a channel
// register.
struct SlotCase {
    uint8_t percussion;
    uint8_t voice;
    std::set<uint8_t> offsets;
    bool channel_register;
};

TEST_F(Patches, TheModeDecidesTheSlotsOfVoicesSevenAndEightOnly) {
    const SlotCase cases[] = {
        {0, 6, {0x10, 0x13}, true}, {1, 6, {0x10, 0x13}, true}, {0, 7, {0x11, 0x14}, true},
        {1, 7, {0x14}, false},      {0, 8, {0x12, 0x15}, true}, {1, 8, {0x12}, false},
        {1, 9, {0x15}, false},      {1, 10, {0x11}, false},
    };
    for (const SlotCase& c : cases) {
        ADL.PERCUSSION = c.percussion;
        WRITEVOICE(c.voice, ADL.PIANOOPR0, ADL.PIANOOPR1);
        std::set<uint8_t> offsets;
        bool channel_register = false;
        for (const RegWrite& w : opl_.take()) {
            // Channel registers must be sorted out first, since their low bits are not an operator
            // offset. The operator register bases are multiples of 0x20, so the low five bits of
            // the others give the offset: 0xF5 & 0x1F is 0x15.
            if (w.reg >= 0xC0 && w.reg <= 0xC8) {
                channel_register = true;
                EXPECT_EQ(w.reg, 0xC0 + c.voice);
            } else {
                offsets.insert(static_cast<uint8_t>(w.reg & 0x1F));
            }
        }
        EXPECT_EQ(offsets, c.offsets) << "mode " << int{c.percussion} << " voice " << int{c.voice};
        EXPECT_EQ(channel_register, c.channel_register) << "voice " << int{c.voice};
    }
}

// Melodic mode ends at voice 8 and rhythm mode at voice 10; the first number past either end must
// write nothing rather than reach a neighbouring register.
TEST_F(Patches, VoicesOutsideTheModeAreNotProgrammed) {
    WRITEVOICE(9, ADL.PIANOOPR0, ADL.PIANOOPR1); // melodic mode: no voice 9
    ADL.PERCUSSION = 1;
    WRITEVOICE(11, ADL.PIANOOPR0, ADL.PIANOOPR1);
    EXPECT_TRUE(opl_.take().empty());
}

// Feedback belongs to the channel, so only the modulator's byte is used: its 6 appears shifted
// left by one as 0x0C in register 0xC0. The carrier's 0x62 has no register, yet the masking still
// rewrites it as 0x02 in the bank.
TEST_F(Patches, CarrierFeedbackByteReachesNoRegisterAndIsStoredBackMasked) {
    uint8_t* flugel = ADL.ADBANK + ADLIBPATCHES[FLUGEL];
    // Checked before programming, because afterwards the byte has already been masked.
    ASSERT_EQ(flugel[OPERATOR_RECORD_SIZE + OPR_FB], 0x62);
    const uint8_t patches[9] = {FLUGEL, FLUGEL, FLUGEL, FLUGEL, FLUGEL,
                                FLUGEL, FLUGEL, FLUGEL, FLUGEL};
    SETUPSONGVOICES(patches);
    const Writes writes = opl_.take();
    ASSERT_EQ(writes.size(), 99u);
    EXPECT_EQ(
        Writes(writes.begin(), writes.begin() + 11),
        two_operator_voice(0, 0x00, 0x03,
                           {0x94, 0x41, 0x96, 0xE1, 0x00, 0x0C, 0x80, 0x41, 0x45, 0x61, 0x00}));
    EXPECT_EQ(flugel[OPERATOR_RECORD_SIZE + OPR_FB], 0x02);
    EXPECT_EQ(flugel[OPR_FB], 0x06) << "bytes within their fields are kept";
}

// Slot 13 is operator offset 0x11. With all bits set, the record must come out equal to the mask
// table itself, and the last register shows the effect: only 0x03 of the waveform byte is left.
TEST_F(Patches, ARecordIsNormalisedInPlaceAndWrittenFromItsMaskedFields) {
    uint8_t record[OPERATOR_RECORD_SIZE];
    std::fill(std::begin(record), std::end(record), 0xFF);
    WRITESLOT(13, 10, record);
    EXPECT_EQ(ADL.VOICE, 10);
    EXPECT_EQ(opl_.take(), one_operator(0x11, {0xFF, 0xFF, 0xFF, 0xFF, 0x03}));
    EXPECT_TRUE(std::equal(std::begin(record), std::end(record), std::begin(OPR_MASKS)));
}

TEST_F(Patches, OnlyCarrierFeedbackBytesOfTheBankLieOutsideTheirFields) {
    std::set<int> outside; // patch numbers
    for (int i = 0; i < PATCH_COUNT * PATCH_SIZE; ++i) {
        // The position within an operator record selects the mask, which works because a patch is
        // made of whole records. Dividing the same index by PATCH_SIZE gives the patch number.
        const int field = i % OPERATOR_RECORD_SIZE;
        const uint8_t byte = ADL.ADBANK[i];
        if ((byte & ~OPR_MASKS[field]) == 0) continue;
        EXPECT_EQ(i % PATCH_SIZE, OPERATOR_RECORD_SIZE + OPR_FB) << "byte " << i;
        EXPECT_EQ(byte, 0x62) << "byte " << i;
        outside.insert(i / PATCH_SIZE);
    }
    EXPECT_EQ(outside, (std::set<int>{FLUGEL, CELESTA, ELPIANO1, FLUTE2, SOLOVLN, TRUMPET1, VIOLIN1,
                                      VIOLIN2, VIOLIN3, BASSSTRNGL, STRNLONG}));
}

TEST_F(Patches, SongPatchesInRhythmModeProgramVoicesZeroToFiveThenTheRhythmInstruments) {
    ADL.PERCUSSION = 1;
    // The last three entries belong to voices 6 to 8, which rhythm mode gives to its own
    // instruments, so the 99s must have no effect.
    const uint8_t patches[9] = {ACLARI, FLUGEL, ACLARI, FLUGEL, ACLARI, FLUGEL, 99, 99, 99};
    SETUPSONGVOICES(patches);
    const Writes writes = opl_.take();
    // Six melodic voices make 66 writes, the bass drum 11 and the four single operators 20, 97 in
    // all. The bass drum therefore starts at index 66.
    ASSERT_EQ(writes.size(), 6u * 11u + 11u + 4u * 5u);
    EXPECT_EQ(writes[11 * 5 + 5], (RegWrite{0xC5, 0x0C})) << "voice 5: FLUGEL";
    EXPECT_EQ(writes[66], (RegWrite{0x50, 0x0B})) << "then the bass drum";
}

TEST_F(Patches, APatchNumberBeyondTheBankLeavesItsVoiceUnprogrammed) {
    // PATCH_COUNT is the first invalid number and 0xFF the largest byte. Voices 0 and 8 are
    // skipped without disturbing the seven between them.
    const uint8_t patches[9] = {PATCH_COUNT, ACLARI, ACLARI, ACLARI, ACLARI,
                                ACLARI,      ACLARI, ACLARI, 0xFF};
    SETUPSONGVOICES(patches);
    const Writes writes = opl_.take();
    ASSERT_EQ(writes.size(), 7u * 11u);
    EXPECT_EQ(writes.front(), (RegWrite{0x41, 0x9A})) << "voice 1 comes first";
}

} // namespace
} // namespace adlib_test
