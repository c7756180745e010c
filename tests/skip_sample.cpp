// A program of skips for tests/skips_test.sh: one the test command allows,
// one standing for a display that did not start, one test that runs.
#include "support/skip.h"

TEST(SkipSample, LacksADevice) { VELTRANA_SKIP_LACKING() << "a capture card of the sample's own"; }

TEST(SkipSample, LostItsDisplay) { GTEST_SKIP() << "Xvfb did not start"; }

TEST(SkipSample, Runs) { SUCCEED(); }
