/* A Wayland client of the Wayland test desktop: one window over the whole
 * output, filled with one colour. Each line "RRGGBB" on standard input
 * repaints it; "shown RRGGBB" on standard output follows each frame that
 * reached the compositor. Runs with GDK_BACKEND=wayland, so the picture is
 * a native Wayland surface, not an XWayland window. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>

static double red, green, blue;
static unsigned colour;
static int announce;

static gboolean draw(GtkWidget *widget, cairo_t *cr, gpointer data)
{
    (void)widget;
    (void)data;
    cairo_set_source_rgb(cr, red, green, blue);
    cairo_paint(cr);
    return TRUE;
}

static void after_paint(GdkFrameClock *clock, gpointer data)
{
    (void)clock;
    (void)data;
    if (!announce) return;
    announce = 0;
    printf("shown %06X\n", colour);
    fflush(stdout);
}

static gboolean read_line(GIOChannel *channel, GIOCondition condition, gpointer data)
{
    (void)condition;
    gchar *line = NULL;
    if (g_io_channel_read_line(channel, &line, NULL, NULL, NULL) != G_IO_STATUS_NORMAL) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    colour = (unsigned)strtoul(line, NULL, 16) & 0xFFFFFFu;
    g_free(line);
    red = (colour >> 16 & 0xFF) / 255.0;
    green = (colour >> 8 & 0xFF) / 255.0;
    blue = (colour & 0xFF) / 255.0;
    announce = 1;
    gtk_widget_queue_draw(GTK_WIDGET(data));
    return G_SOURCE_CONTINUE;
}

int main(int argc, char **argv)
{
    gtk_init(&argc, &argv);
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_app_paintable(window, TRUE);
    g_signal_connect(window, "draw", G_CALLBACK(draw), NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_window_fullscreen(GTK_WINDOW(window));
    gtk_widget_show(window);
    GdkFrameClock *clock = gtk_widget_get_frame_clock(window);
    g_signal_connect(clock, "after-paint", G_CALLBACK(after_paint), NULL);
    GIOChannel *input = g_io_channel_unix_new(0);
    g_io_add_watch(input, G_IO_IN | G_IO_HUP, read_line, window);
    gtk_main();
    g_io_channel_unref(input);
    return 0;
}
