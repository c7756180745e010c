// A program of skips for tests/skips_test.sh: one for a device the machine
// lacks, one standing for a display that did not start, one test that runs.
#include <gtest/gtest.h>

TEST(SkipSample, LacksADevice) { GTEST_SKIP() << "machine lacks: a capture card of the sample's own"; }

TEST(SkipSample, LostItsDisplay) { GTEST_SKIP() << "Xvfb did not start"; }

TEST(SkipSample, Runs) { SUCCEED(); }
