/* Preloaded into xdg-desktop-portal-wlr by the Wayland test desktop only.
 *
 * Version 0.7.0 of the portal back end refuses to start a cast unless the
 * compositor announced a DMA-BUF format for the screen-copy frame, which
 * wlroots does only with a GPU; the test machines have none. The shared-
 * memory path works, so this shim announces the frame's shared-memory
 * format as its DMA-BUF format when the compositor gave none. With no
 * render device the back end then offers PipeWire plain shared memory
 * only, and the cast runs as it would on a desktop.
 *
 * It wraps the listener of every zwlr_screencopy_frame_v1 proxy (all
 * other proxies pass through untouched). The back end is single-threaded
 * and handles one frame's events at a time, so one record of the frame in
 * flight is enough. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <string.h>

struct wl_proxy;
const char *wl_proxy_get_class(struct wl_proxy *proxy);
typedef void (*wl_function)(void);

/* The event order of zwlr_screencopy_frame_v1, version 3. */
struct frame_listener {
    void (*buffer)(void *, struct wl_proxy *, uint32_t, uint32_t, uint32_t, uint32_t);
    void (*flags)(void *, struct wl_proxy *, uint32_t);
    void (*ready)(void *, struct wl_proxy *, uint32_t, uint32_t, uint32_t);
    void (*failed)(void *, struct wl_proxy *);
    void (*damage)(void *, struct wl_proxy *, uint32_t, uint32_t, uint32_t, uint32_t);
    void (*linux_dmabuf)(void *, struct wl_proxy *, uint32_t, uint32_t, uint32_t);
    void (*buffer_done)(void *, struct wl_proxy *);
};

static const struct frame_listener *wrapped;
static struct {
    struct wl_proxy *frame;
    uint32_t format, width, height;
    int dmabuf_seen;
} in_flight;

/* wl_shm names its two 32-bit RGB formats 0 and 1; every other wl_shm
 * format is the DRM fourcc itself. */
static uint32_t drm_format_of_shm(uint32_t format)
{
    if (format == 0) return 0x34325241u; /* AR24 */
    if (format == 1) return 0x34325258u; /* XR24 */
    return format;
}

static void on_buffer(void *data, struct wl_proxy *frame, uint32_t format, uint32_t width, uint32_t height,
                      uint32_t stride)
{
    in_flight.frame = frame;
    in_flight.format = format;
    in_flight.width = width;
    in_flight.height = height;
    in_flight.dmabuf_seen = 0;
    wrapped->buffer(data, frame, format, width, height, stride);
}

static void on_flags(void *data, struct wl_proxy *frame, uint32_t flags) { wrapped->flags(data, frame, flags); }

static void on_ready(void *data, struct wl_proxy *frame, uint32_t hi, uint32_t lo, uint32_t nsec)
{
    wrapped->ready(data, frame, hi, lo, nsec);
}

static void on_failed(void *data, struct wl_proxy *frame) { wrapped->failed(data, frame); }

static void on_damage(void *data, struct wl_proxy *frame, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
    wrapped->damage(data, frame, x, y, w, h);
}

static void on_linux_dmabuf(void *data, struct wl_proxy *frame, uint32_t format, uint32_t width, uint32_t height)
{
    in_flight.dmabuf_seen = 1;
    wrapped->linux_dmabuf(data, frame, format, width, height);
}

static void on_buffer_done(void *data, struct wl_proxy *frame)
{
    if (in_flight.frame == frame && !in_flight.dmabuf_seen)
        wrapped->linux_dmabuf(data, frame, drm_format_of_shm(in_flight.format), in_flight.width, in_flight.height);
    wrapped->buffer_done(data, frame);
}

static const struct frame_listener ours = {on_buffer, on_flags,        on_ready,      on_failed,
                                           on_damage, on_linux_dmabuf, on_buffer_done};

int wl_proxy_add_listener(struct wl_proxy *proxy, wl_function *implementation, void *data)
{
    static int (*next)(struct wl_proxy *, wl_function *, void *);
    if (next == NULL) *(void **)&next = dlsym(RTLD_NEXT, "wl_proxy_add_listener");
    if (strcmp(wl_proxy_get_class(proxy), "zwlr_screencopy_frame_v1") == 0) {
        wrapped = (const struct frame_listener *)implementation;
        return next(proxy, (wl_function *)&ours, data);
    }
    return next(proxy, implementation, data);
}
