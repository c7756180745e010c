// Which sequence numbers a stream has already taken: the anti-replay
// window of IPsec and SRTP, over the 64-bit numbers the paced and the
// media-rate streams already carry, so that a datagram received once and
// sent again by anyone who saw it is recognised and dropped.
//
// The window remembers the numbers taken among the FLOWMESH_REPLAY_SPAN
// numbers up to the newest one taken, as a ring of bit words: moving the
// newest number on clears the words it passes, so taking a number costs
// nothing more than the words between the old and the new newest (all of
// them at most once, for a jump of a whole span). A number older than the
// span is too old: nothing is known about it. The numbers of a stream start
// at 0 or 1 and grow by one per datagram, so in 64 bits they never wrap; a
// number ahead of the newest is simply a greater one.
//
// A window belongs to one stream's receive path and has no lock; its
// functions cannot fail.
#pragma once

#include <cstdint>

// Numbers judged behind the newest one taken. The media-rate receiver takes
// no chunk that starts more than FLOWMESH_MEDIA_HORIZON numbers ahead of
// the one it expects next, so every number it has taken lies less than
// that ahead of every chunk it can still use: with this span, a chunk it
// could use is never too old. The paced stream carries no retransmissions,
// and the pieces of one sender reach it in sending order but for the
// network's reordering, a few datagrams on a LAN (a redundant copy goes
// right after its original); the same span is tens of thousands of times
// that. 32 KiB per stream.
#define FLOWMESH_REPLAY_SPAN (1ULL << 18)
// One word more than the span needs, for the newest number's partial word.
#define FLOWMESH_REPLAY_WORDS (FLOWMESH_REPLAY_SPAN / 64 + 1)

struct FlowmeshReplayWindow {
    uint64_t newest;  // the greatest number taken, once `any`
    bool any;         // nothing taken yet: every number is new
    // Number n is bit n % 64 of word (n / 64) % FLOWMESH_REPLAY_WORDS.
    uint64_t words[FLOWMESH_REPLAY_WORDS];
};

enum FlowmeshReplayVerdict {
    FLOWMESH_REPLAY_NEW,      // not taken (or ahead of everything taken)
    FLOWMESH_REPLAY_TAKEN,    // taken before: a duplicate or a replay
    FLOWMESH_REPLAY_TOO_OLD,  // FLOWMESH_REPLAY_SPAN or more behind the newest
};

// An empty window.
void flowmesh_replay_init(FlowmeshReplayWindow *window);

// What the window knows of `sequence`; changes nothing, so a caller can
// look before it decides whether the datagram is taken at all.
FlowmeshReplayVerdict flowmesh_replay_check(const FlowmeshReplayWindow *window, uint64_t sequence);

// Records `sequence` as taken; a number ahead of the newest moves the window
// on. A number too old is not recorded (check keeps calling it too old).
void flowmesh_replay_take(FlowmeshReplayWindow *window, uint64_t sequence);

// The first number from `from` up to `end` (not included) that the window
// calls taken (`taken` true) or not taken (false), or `end` when there is
// none. A number ahead of the newest or too old counts as not taken. It
// reads a word of 64 numbers at a time, so a caller can skip whole runs of
// taken numbers cheaply.
uint64_t flowmesh_replay_find(const FlowmeshReplayWindow *window, uint64_t from, uint64_t end, bool taken);
