// Private to the media-rate stream (media.cpp, the stream; media_receiver.cpp,
// the receiver): the constants and small helpers both halves use. Not
// installed; media.h is the interface.
#pragma once

#include <cstdint>

#include "flowmesh/media.h"

namespace {

const char kModule[] = "flowmesh.media";
constexpr uint64_t kMs = 1000000ULL;
constexpr uint32_t kDefaultNominalFps = 6;
constexpr uint32_t kDefaultPeakFps = 30;
constexpr uint32_t kWindowFloor = 8;
constexpr uint32_t kWindowCeiling = 1024;
constexpr uint64_t kWindowAdjustNs = 250 * kMs;
constexpr uint64_t kScanPauseMaxNs = 100 * kMs;
// Time after the last ask for a frame's chunks before it counts as lost:
// two of the longest scan pauses, many round trips on a LAN.
constexpr uint64_t kGiveUpNs = 2 * kScanPauseMaxNs;
constexpr uint32_t kReportLimitKey = 8;
constexpr uint32_t kReportLimit = 4;
constexpr uint32_t kFrameReportTimes = 4;  // each delivered frame is reported this often
constexpr uint32_t kResendLimitKey = 8;
constexpr uint32_t kResendLimit = 4;
constexpr uint64_t kRetentionDefault = 1048576;
constexpr uint64_t kBudgetMaxNs = 100 * kMs;
// How long and how much a stream's whole frames wait for room at their
// consumer, and how often its thread offers them again.
constexpr uint64_t kWaitingMaxNs = 200 * kMs;
constexpr uint64_t kWaitingBytesMax = 32ULL << 20;
constexpr uint32_t kWaitingRetryMs = 1;
constexpr double kNegativeIntervalNs = 33000000.0;
constexpr uint16_t kControlFlags =
    FLOWMESH_MEDIA_LOSS_REPORT | FLOWMESH_MEDIA_CONGESTION | FLOWMESH_MEDIA_FRAME_REPORT;

inline int64_t since(uint64_t now, uint64_t then) { return static_cast<int64_t>(now - then); }

inline double rate_of(const uint32_t rate[2])
{
    if (rate[0] == 0 || rate[1] == 0) return 0;
    return static_cast<double>(rate[0]) / rate[1];
}

}  // namespace
