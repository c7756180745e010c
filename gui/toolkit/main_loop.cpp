#include "toolkit/main_loop.h"

#include <gtk/gtk.h>

#include "core/log.h"

namespace {

// Main thread only.
struct StallWatch {
    guint source = 0;
    gint64 lastTickUs = 0;
    unsigned longestMs = 0;
};
StallWatch g_watch;

gboolean stall_tick(gpointer)
{
    // The timeout is armed again from each dispatch, so anything past one
    // period since the last tick is time the loop spent elsewhere.
    const gint64 now = g_get_monotonic_time();
    const gint64 lateUs = now - g_watch.lastTickUs - gint64(PI_STALL_TICK_MS) * 1000;
    g_watch.lastTickUs = now;
    const unsigned lateMs = lateUs > 0 ? unsigned(lateUs / 1000) : 0;
    if (lateMs <= PI_STALL_REPORT_MS) {
        if (lateMs > g_watch.longestMs) g_watch.longestMs = lateMs;
        return G_SOURCE_CONTINUE;
    }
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
    g_watch.lastTickUs = g_get_monotonic_time();
    g_watch.longestMs = 0;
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
