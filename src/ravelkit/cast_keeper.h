// The watcher of a screen cast: one PipeWire consumer per grant that stays
// connected from the grant to its end, so that the cast's newest picture is
// always at hand for the next capture.
//
// The desktop's portal copies the screen only where it was redrawn, and it
// asks the compositor for the next copy as soon as one is done. When its
// last consumer leaves, the copy it had asked for still comes at the next
// change of the screen, and the portal throws it away: that change is gone
// for every later consumer, which then gets no frame at all from a still
// screen. A consumer that never leaves gets every change but the first
// after another consumer's link came or went, which the portal loses too;
// when a capture's link goes while none runs, the keeper has the portal make
// its buffers anew, which saves that one (cast_keeper.cpp). Its frames go to
// the live rate's kept pictures (gstliverate.h) under the grant's key, where
// a new capture of the grant takes its first picture from.
//
// The keeper asks for the captures' own caps, so that whichever of them
// connects first, the stream's format suits all. While no capture of the
// cast runs it asks for one frame a second, which it copies out of the
// portal's buffer and keeps; while captures run it follows the stream's full
// rate and keeps nothing, as the captures keep their own frames (the live
// rate tells it when they start and stop). Keepers are counted by key: every
// device list that lists the grant holds one reference. Any thread may call;
// none of these blocks on the stream, but the last release waits for the
// keeper's pipeline to stop.
#pragma once

#include <gst/gst.h>

#include <cstddef>

struct RavkCastKeeper;

// The key under which captures of the cast on PipeWire remote `fd`, stream
// node `node`, keep their picture: the socket's device and inode (the
// descriptor's number is reused) and the node. False when `fd` is not open.
bool ravk_screen_cast_key(int fd, const char *node, char *out, size_t size);

// The keeper of that cast, started with the first reference and `caps` (the
// captures' caps text); NULL when the key cannot be made or GStreamer lacks
// an element.
RavkCastKeeper *ravk_cast_keeper_acquire(int fd, const char *node, const char *caps);

// Drops one reference; the last stops the keeper. `grant_ended`: the cast's
// grant is gone for good, so its kept picture goes with the last reference
// (an engine restart releases without it and keeps the picture for the
// captures of the next engine).
void ravk_cast_keeper_release(RavkCastKeeper *keeper, bool grant_ended);

// The captures of the cast ("screencastsrc", cast_source.h) take their frames
// from the keeper. `feed` is called on the keeper's thread with each frame
// the cast sends while attached, and the caps it comes in (it takes both
// references), or with two NULLs once when the cast's stream fails. After
// the detach returns, `feed` is never called again with that `user`.
typedef void (*RavkCastFeed)(void *user, GstBuffer *frame, GstCaps *caps);
void ravk_cast_keeper_attach(RavkCastKeeper *keeper, RavkCastFeed feed, void *user);
void ravk_cast_keeper_detach(RavkCastKeeper *keeper, void *user);

// The caps of the frames the cast sends now (a reference); NULL before its
// format is known.
GstCaps *ravk_cast_keeper_frame_caps(RavkCastKeeper *keeper);
