// Work handed from a service worker thread to the GTK main loop.
//
// Listener operations run on worker threads (the event pump, the HTTP
// client, the facade) and may touch no widget: they copy what they need and
// post the rest here. The work is always queued as a source of the default
// main context and runs on the thread that iterates it (the GTK main
// thread). Glib::MainContext::invoke would instead run the work at once in
// the calling thread whenever no thread owns the context at that moment,
// which is the case between two iterations of the main loop.
//
// The stall watch measures how well the main loop keeps up: a tick on the
// default main context every PI_STALL_TICK_MS notes how late it runs. A tick
// later than PI_STALL_REPORT_MS logs "main loop stalled for N ms"; a new
// longest stall past that bound, and the longest stall of the whole run at
// pi_stall_watch_stop(), log "main loop: longest stall N ms". Both run on
// the GTK main thread. The watch reads core_clock_mono_ms, the clock of the
// windows' own stamps, and keeps its last stalls, so that a window can tell
// a peer's silence from its own: a program that was stopped (SIGSTOP, a
// debugger) hears nothing while it stands still, and its peers give it up.
#pragma once

#include <glib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

// Queues `work` on the default main context at `priority`. Callable from any
// thread; the work and what it holds are released on the main thread.
void pi_post_main(std::function<void()> work, int priority = G_PRIORITY_DEFAULT);

// Queues work(owner) on the main loop holding `owner` only weakly: work for
// an owner that is gone when the main loop gets to it is dropped, and the
// owner's last reference is never released on the posting thread.
template <class Owner, class Work>
void pi_post_main(std::weak_ptr<Owner> owner, Work work, int priority = G_PRIORITY_DEFAULT)
{
    pi_post_main(
        [owner = std::move(owner), work = std::move(work)]() mutable {
            if (std::shared_ptr<Owner> alive = owner.lock()) work(*alive);
        },
        priority);
}

// The tick's period: the watch wakes the program no more often than this.
#define PI_STALL_TICK_MS 50
// A delay past this is a stall a person notices in a window's response.
#define PI_STALL_REPORT_MS 100

// Starts the watch on the default main context; a second start does nothing.
// The program starts it once its loop is first idle, after the first window.
void pi_stall_watch_start();
// Ends it and logs the longest stall seen; nothing when it was not started.
void pi_stall_watch_stop();
// The longest stall seen since the start, in milliseconds.
unsigned pi_stall_watch_longest_ms();
// How long the main loop stood still after sinceMs (core_clock_mono_ms),
// counting only stalls past PI_STALL_REPORT_MS, one still in progress among
// them; 0 when the watch is not running. Main thread only.
int64_t pi_stall_watch_stalled_after(int64_t sinceMs);
// The longest of those stalls that ended at or after sinceMs, whole, one
// still in progress among them; 0 when there is none. Main thread only.
int64_t pi_stall_watch_longest_ending_after(int64_t sinceMs);

// Lets a window's close (the window manager's delete request) reach a
// toplevel while a modal dialog of its group holds the grab. GTK drops such
// a request, so with a message box open the main window could not be
// closed and the program not left; the request is now handled as GTK
// handles it without a grab (the window's delete-event, then its end).
// Every other event goes to GTK as before. Call once GTK is initialised.
void pi_close_through_modal_grabs();
