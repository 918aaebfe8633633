// Every selectable OPL2 core: it plays a programmed tone, reset and key-off
// silence it, and it keeps the chip's pitch at the native rate.
#include "backends/adplug.h"

#include "tests/outputs/opl/opl_tone.h"
#include "tests/support/audio_test_util.h"
#include "tests/support/param_names.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using outputs::OPL_NATIVE_RATE_HZ;

using opl_tone::generate;
using opl_tone::write;

// Every selectable core, with the peak of one full-level sine channel on it.
struct CoreCase {
    std::string_view name;
    // The tone test accepts 5 percent either side of this, so 4096 passes from about 3891 to 4301
    // and 8192 from about 7782 to 8602.
    double tone_peak;
};
// Keep the order of outputs::OPL_CORE_NAMES, since the two lists are compared index by index.
constexpr CoreCase CORES[] = {
    {"kestravon", 4096}, {"nuked", 4096}, {"mame", 8192}, {"dosbox", 4096}, {"ken", 8192}};

TEST(OplCore, EveryNameIsInTheSmokeTest) {
    // An assert, so that a length mismatch ends the test before the loop can index past the
    // shorter list.
    ASSERT_EQ(std::size(CORES), outputs::OPL_CORE_NAMES.size());
    for (size_t i = 0; i < std::size(CORES); ++i)
        EXPECT_EQ(CORES[i].name, outputs::OPL_CORE_NAMES[i]);
}

class EveryCore : public ::testing::TestWithParam<CoreCase> {};

TEST_P(EveryCore, PlaysAToneAndFallsSilentAfterKeyOffAndReset) {
    const auto core = outputs::make_opl_core(GetParam().name);
    core->reset();
    for (const auto& w : opl_tone::SETUP) write(*core, w);
    // Exactly zero is required here: the patch is written but no key is on yet.
    EXPECT_EQ(audio_test::peak(generate(*core, 1000), 0, 1000), 0) << "silent before key-on";

    write(*core, opl_tone::KEY_ON);
    const auto tone = generate(*core, OPL_NATIVE_RATE_HZ / 2);
    EXPECT_GT(audio_test::rms(tone, 0, tone.size()), 1000);
    EXPECT_NEAR(audio_test::peak(tone, 0, tone.size()), GetParam().tone_peak,
                GetParam().tone_peak * 0.05);
    // Hardware: 440 Hz is F-number 0x244 in block 4 at the native rate.
    EXPECT_NEAR(audio_test::frequency_hz(tone, 2000, tone.size(), OPL_NATIVE_RATE_HZ),
                opl_tone::FREQUENCY_HZ, opl_tone::FREQUENCY_HZ * 0.01);

    write(*core, opl_tone::KEY_OFF);
    const auto released = generate(*core, OPL_NATIVE_RATE_HZ / 2);
    // Only the last 5000 samples count, which leaves the earlier part of the half second for the
    // release to decay.
    EXPECT_LT(audio_test::peak(released, released.size() - 5000, released.size()), 16);

    // Key on again so that the reset has a sounding note to cut; after the key-off above, silence
    // would prove nothing.
    write(*core, opl_tone::KEY_ON);
    generate(*core, 5000);
    core->reset();
    const auto after_reset = generate(*core, 5000);
    // The first 100 samples are skipped, so a brief residue right after the reset does not fail
    // the test.
    EXPECT_LT(audio_test::peak(after_reset, 100, after_reset.size()), 16);
}

INSTANTIATE_TEST_SUITE_P(OplCore, EveryCore, ::testing::ValuesIn(CORES), rig::FieldName{});

TEST(OplCore, AnUnknownNameIsRefusedWithTheKnownNames) {
    try {
        outputs::make_opl_core("ymfm");
        // Reached only when nothing is thrown; an exception of another type passes the catch by
        // and fails the test as well.
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("ymfm"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("nuked"), std::string::npos);
    }
    EXPECT_EQ(outputs::DEFAULT_OPL_CORE, "kestravon");
}

TEST(OplCore, AdplugsNamesAreAliasesOfCoresAndNoneIsACoresOwnName) {
    const auto& names = outputs::OPL_CORE_NAMES;
    for (const auto& [alias, core] : outputs::OPL_CORE_ALIASES) {
        EXPECT_NE(std::find(names.begin(), names.end(), core), names.end()) << alias;
        // An alias equal to a core's own name would make that name ambiguous.
        EXPECT_EQ(std::find(names.begin(), names.end(), alias), names.end()) << alias;
    }
}

TEST(OplCore, OnlyOneKenCoreLivesAtATime) {
    auto first = outputs::make_opl_core("ken");
    EXPECT_THROW(outputs::make_opl_core("ken"), std::runtime_error);
    // This destroys the core through its owning pointer, unlike core->reset(), which resets the
    // chip and keeps the object alive.
    first.reset();
    EXPECT_NE(outputs::make_opl_core("ken"), nullptr);
}

TEST(OplCore, NukedPlaysOnlySinesUntilWaveformSelectIsEnabled) {
    // Waveform 1 (half sine) has no negative half: its samples never go below
    // zero, where a sine's do.
    const auto core = outputs::make_opl_core("nuked");
    opl_tone::play_half_sine_gated(*core);
    const auto gated = generate(*core, 2000);
    EXPECT_LT(*std::min_element(gated.begin(), gated.end()), -1000) << "a sine while WSE is clear";

    // Bit 0x20 of register 0x01 enables waveform select. The note is not keyed again, so the
    // change must reach a voice already sounding.
    core->write(0x01, 0x20);
    const auto enabled = generate(*core, 2000);
    // The first 10 samples are left out, as they may still carry the waveform from before the
    // write.
    EXPECT_GE(*std::min_element(enabled.begin() + 10, enabled.end()), -16) << "half sine";

    core->write(0x01, 0x00);
    const auto cleared = generate(*core, 2000);
    EXPECT_LT(*std::min_element(cleared.begin() + 10, cleared.end()), -1000) << "sine again";
}

} // namespace
