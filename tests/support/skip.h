// The one skip the test command accepts on CI: this machine lacks something
// that neither scripts/install-deps.sh nor a suite's own set-up can give it
// (locale sources, a desktop schema). The reason follows:
//
//   if (!found) VELTRANA_SKIP_LACKING() << "the de_DE locale sources";
//
// Any other skip fails a run with CI=true (scripts/skips.py): a private
// display, bus or sound server that did not start, an engine that did not
// come up, no root for network namespaces all stand for a set-up of the
// command's own that failed. The end-to-end scenarios lead their reasons
// with the same words.
#pragma once

#include <gtest/gtest.h>

#define VELTRANA_LACKS "machine lacks: "
#define VELTRANA_SKIP_LACKING() GTEST_SKIP() << VELTRANA_LACKS
