#include "toolkit/main_loop.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <array>

#include "core/clock.h"
#include "core/log.h"

namespace {

// The stalls a window may still ask about: the ends of viewings and
// requests come within seconds of the stall that explains them.
constexpr size_t kKeptStalls = 8;

struct Stall {
    int64_t startMs = 0;
    int64_t endMs = 0;
};

// Main thread only.
struct StallWatch {
    guint source = 0;
    int64_t lastTickMs = 0;
    unsigned longestMs = 0;
    std::array<Stall, kKeptStalls> recent{};  // a ring; unused entries are empty
    size_t next = 0;
};
StallWatch g_watch;

int64_t now_ms() { return static_cast<int64_t>(core_clock_mono_ms()); }

gboolean stall_tick(gpointer)
{
    // The timeout is armed again from each dispatch, so anything past one
    // period since the last tick is time the loop spent elsewhere.
    const int64_t now = now_ms();
    const int64_t late = now - g_watch.lastTickMs - PI_STALL_TICK_MS;
    g_watch.lastTickMs = now;
    const unsigned lateMs = late > 0 ? unsigned(late) : 0;
    if (lateMs <= PI_STALL_REPORT_MS) {
        if (lateMs > g_watch.longestMs) g_watch.longestMs = lateMs;
        return G_SOURCE_CONTINUE;
    }
    g_watch.recent[g_watch.next] = Stall{now - lateMs, now};
    g_watch.next = (g_watch.next + 1) % kKeptStalls;
    core_log(CORE_LOG_INFO, "toolkit", "main loop stalled for %u ms", lateMs);
    if (lateMs > g_watch.longestMs) {
        g_watch.longestMs = lateMs;
        // Also at each new maximum: a program that is killed never gets to
        // log it at its end.
        core_log(CORE_LOG_INFO, "toolkit", "main loop: longest stall %u ms", lateMs);
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

void pi_stall_watch_start()
{
    if (g_watch.source != 0) return;
    g_watch.lastTickMs = now_ms();
    g_watch.longestMs = 0;
    g_watch.recent.fill(Stall{});
    g_watch.next = 0;
    g_watch.source = g_timeout_add(PI_STALL_TICK_MS, stall_tick, nullptr);
}

void pi_stall_watch_stop()
{
    if (g_watch.source == 0) return;
    g_source_remove(g_watch.source);
    g_watch.source = 0;
    core_log(CORE_LOG_INFO, "toolkit", "main loop: longest stall %u ms", g_watch.longestMs);
}

unsigned pi_stall_watch_longest_ms()
{
    return g_watch.longestMs;
}

namespace {

// The kept stalls and the one in progress, if any.
template <class Fn>
void for_each_stall(Fn fn)
{
    if (g_watch.source == 0) return;
    for (const Stall &stall : g_watch.recent)
        if (stall.endMs > stall.startMs) fn(stall);
    // The caller may be the first thing the loop runs after a stall, before
    // the tick that would have noted it.
    const int64_t now = now_ms();
    if (now - g_watch.lastTickMs - PI_STALL_TICK_MS > PI_STALL_REPORT_MS)
        fn(Stall{g_watch.lastTickMs + PI_STALL_TICK_MS, now});
}

}  // namespace

int64_t pi_stall_watch_stalled_after(int64_t sinceMs)
{
    int64_t stalled = 0;
    for_each_stall([&](const Stall &stall) {
        stalled += std::max<int64_t>(0, stall.endMs - std::max(stall.startMs, sinceMs));
    });
    return stalled;
}

int64_t pi_stall_watch_longest_ending_after(int64_t sinceMs)
{
    int64_t longest = 0;
    for_each_stall([&](const Stall &stall) {
        if (stall.endMs >= sinceMs) longest = std::max(longest, stall.endMs - stall.startMs);
    });
    return longest;
}

void pi_post_main(std::function<void()> work, int priority)
{
    if (!work) return;
    g_idle_add_full(
        priority,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()> *>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)), [](gpointer data) { delete static_cast<std::function<void()> *>(data); });
}

void pi_close_through_modal_grabs()
{
    gdk_event_handler_set(
        [](GdkEvent *event, gpointer) {
            if (event->type == GDK_DELETE) {
                GtkWidget *widget = gtk_get_event_widget(event);
                GtkWidget *grab = widget != nullptr && GTK_IS_WINDOW(widget)
                                      ? gtk_window_group_get_current_grab(gtk_window_get_group(GTK_WINDOW(widget)))
                                      : nullptr;
                if (grab != nullptr && gtk_widget_get_toplevel(grab) != widget) {
                    g_autoptr(GtkWidget) held = GTK_WIDGET(g_object_ref(widget));
                    if (!gtk_widget_event(widget, event)) gtk_widget_destroy(widget);
                    return;
                }
            }
            gtk_main_do_event(event);
        },
        nullptr, nullptr);
}
