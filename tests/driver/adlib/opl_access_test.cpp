/*
 * Checks the lowest layer of the AdLib driver: the port protocol of a single register write, the
 * clearing of the chip and the two global registers. The fixture records port accesses while the
 * emulated machine counts clocks, so the tests can compare order as well as cost. Reading the
 * writes back with take() also empties the recorder, which lets a loop judge one call at a time.
 */
#include "driver/adlib/adlib_data.h"
#include "driver/adlib/opl_access.h"
#include "opl_recorder.h"

namespace adlib_test {
namespace {

using OplAccess = AdlibTest;

TEST_F(OplAccess, OneRegisterWriteSelectsWaitsSixReadsWritesAndWaitsThirtyFiveReads) {
    ADLIBWRITE(0xB3, 0x2A);
    std::vector<PortAccess> expected{{true, 0x388}};
    for (int i = 0; i < 6; ++i) expected.push_back({false, 0x388});
    expected.push_back({true, 0x389});
    for (int i = 0; i < 35; ++i) expected.push_back({false, 0x388});
    EXPECT_EQ(opl_.accesses, expected);
    EXPECT_EQ(opl_.writes, (Writes{{0xB3, 0x2A}}));
}

// The protocol makes 1 select, 6 reads, 1 data write and 35 reads: 43 accesses at one clock
// apiece, so two register writes take 86.
TEST_F(OplAccess, EachRegisterWriteCostsFortyThreePortClocks) {
    const pc::Clock before = machine_.now();
    ADLIBWRITE(0x20, 0x01);
    ADLIBWRITE(0x40, 0x02);
    EXPECT_EQ(machine_.now() - before, 2u * 43u);
}

TEST_F(OplAccess, ClearingTheChipZeroesEveryRegisterThenMasksAndResetsTimersAndEnablesWaveforms) {
    ADL.PERCUSSION = 1;
    ADL.PERCBITS = 0x11;
    INITADLIB();
    const Writes writes = opl_.take();
    // Registers 0x01 to 0xF5 are 245 writes, and three closing writes follow.
    EXPECT_EQ(writes.size(), 248u);
    EXPECT_EQ(writes, chip_clear());
    EXPECT_EQ(ADL.PERCUSSION, 1) << "the globals stay as they were";
    EXPECT_EQ(ADL.PERCBITS, 0x11);
}

struct GlobalsCase {
    uint8_t percussion;
    uint8_t percbits;
    uint8_t notesel;
    uint8_t amdepth;
    uint8_t vibdepth;
    uint8_t bd;
    uint8_t reg08;
};

TEST_F(OplAccess, GlobalRegistersAreComposedFromTheDriversBytes) {
    // In 0xBD the tremolo byte is shifted left by 7, vibrato by 6 and percussion by 5, then joined
    // with PERCBITS: 0x80 + 0x40 + 0x20 + 0x1F = 0xFF.
    const GlobalsCase cases[] = {
        {0, 0x00, 0, 0, 0, 0x00, 0x00}, // melodic mode, built-in values
        {1, 0x00, 0, 0, 0, 0x20, 0x00}, // rhythm mode, no instrument sounding
        {1, 0x11, 0, 0, 0, 0x31, 0x00}, // bass drum and hi-hat
        {1, 0x1F, 1, 1, 1, 0xFF, 0x40}, // every bit
        {0, 0x00, 0, 0, 2, 0x80, 0x00}, // a vibrato byte of 2 lands in bit 7
        {0, 0x00, 3, 0, 0, 0x00, 0xC0}, // a note-select byte of 3 lands in bits 6 and 7
    };
    for (const GlobalsCase& c : cases) {
        ADL.PERCUSSION = c.percussion;
        ADL.PERCBITS = c.percbits;
        ADL.NOTESEL = c.notesel;
        ADL.AMDEPTH = c.amdepth;
        ADL.VIBDEPTH = c.vibdepth;
        WRITEGLOBALS();
        EXPECT_EQ(opl_.take(), (Writes{{0xBD, c.bd}, {0x08, c.reg08}}))
            << "percussion " << int{c.percussion} << " bits " << int{c.percbits};
    }
}

} // namespace
} // namespace adlib_test
