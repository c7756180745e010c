/*
 * Lists the monitors of an X display as screen devices and keeps that list current while the
 * display changes. A pass posts a removal for each id kept from the pass before, reads the
 * monitors into a temporary list, then stores and posts the new ones. The change thread only turns
 * RandR events into notices; the first notice schedules a delayed call, and that call runs the
 * pass. The two sides share the enumerator: its pending counter merges notices, and delayed_lock
 * covers replacing the delayed call.
 */
#include "ravelkit/screens.h"

#include <poll.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/executor.h"
#include "core/log.h"
#include "core/sha256.h"

namespace {

bool monitor_append(RavkMonitorList *list, const RavkMonitorRecord &record)
{
    if (list->count == list->capacity) {
        uint64_t next = list->capacity ? list->capacity * 2 : 4;
        // The result goes to a local first: when realloc fails the old block is still valid, and
        // the list keeps its items, count and capacity.
        void *p = realloc(list->items, next * sizeof(RavkMonitorRecord));
        if (p == nullptr) return false;
        list->items = static_cast<RavkMonitorRecord *>(p);
        list->capacity = next;
    }
    list->items[list->count++] = record;
    return true;
}

// ":99", "host:99.0" -> "host:99" (the screen is added per monitor).
void display_base(const char *name, char *out, size_t size)
{
    snprintf(out, size, "%s", name ? name : "");
    // Searching from the last colon keeps dots in a host name: "my.host:0.1" becomes "my.host:0",
    // since only a dot after the colon ends the text.
    char *colon = strrchr(out, ':');
    char *dot = colon ? strchr(colon, '.') : nullptr;
    if (dot) *dot = 0;
}

void add_monitor(RavkMonitorList *list, bool *ok, const char *base, int screen, const char *monitor_name, int x,
                 int y, int width, int height)
{
    RavkMonitorRecord r{};
    char path[RAVK_DEVICE_TEXT_SIZE];
    int n = snprintf(path, sizeof(path), "%s.%d", base, screen);
    ravk_device_text_set(&r.path, 0, path, n > 0 ? uint64_t(n) : 0);
    // Xvfb names every output "screen": the display and the X screen make
    // the id unique.
    char key[RAVK_DEVICE_TEXT_SIZE * 2];
    n = snprintf(key, sizeof(key), "%s/%s", path, monitor_name);
    CoreSha256 sha;
    core_sha256_init(&sha);
    // snprintf returns the length it wanted, which may exceed the buffer; the hash must cover only
    // the bytes stored. Position and size are left out of the key, so a monitor that moves or
    // changes resolution keeps its id.
    core_sha256_update(&sha, key, n > 0 ? size_t(n) < sizeof(key) ? size_t(n) : sizeof(key) - 1 : 0);
    core_sha256_final(&sha, r.id.key);
    core_name_make(&r.id);
    char name[RAVK_DEVICE_TEXT_SIZE];
    n = snprintf(name, sizeof(name), "%s (%s)", monitor_name, path);
    ravk_device_text_set(&r.name, 1, name, n > 0 ? std::min<uint64_t>(uint64_t(n), sizeof(name) - 1) : 0);
    r.mode = CoreVideoMode{uint32_t(width), uint32_t(height), 60, 1};
    r.fourcc = core_fourcc("BGRx");
    r.x = x;
    r.y = y;
    if (!monitor_append(list, r)) *ok = false;
}

void publish_screen(uint32_t code, const CoreName *id, const RavkMonitorRecord *m)
{
    RavkDeviceRecord record;
    ravk_device_record_init(&record);
    record.id = *id;
    record.backend = RAVK_BACKEND_X11;
    if (m != nullptr) {
        record.format_code = m->fourcc;
        record.name = m->name;
        record.path = m->path;
        record.tail.video.mode = m->mode;
        // ximagesrc takes an inclusive end.
        record.tail.video.start_x = m->x;
        // The sum is made in 64 bits because int32 plus uint32 would be unsigned: x -1920 with
        // width 1920 ends at -1, not 4294967295. At x 1920 the same width ends at 3839.
        record.tail.video.end_x = int64_t(m->x) + m->mode.width - 1;
        record.tail.video.start_y = m->y;
        record.tail.video.end_y = int64_t(m->y) + m->mode.height - 1;
    }
    ravk_device_event_post(code, &record, RAVK_DEVICE_RECORD_SCREEN_SIZE);
}

bool screens_append(RavkDeviceEnumerator *e, const CoreName &id)
{
    if (e->screen_count == e->screen_capacity) {
        uint64_t next = e->screen_capacity ? e->screen_capacity * 2 : 8;
        void *p = realloc(e->screens, next * sizeof(CoreName));
        if (p == nullptr) return false;
        e->screens = static_cast<CoreName *>(p);
        e->screen_capacity = next;
    }
    e->screens[e->screen_count++] = id;
    return true;
}

}  // namespace

// The screen list and the change watch talk to the server through XCB, not
// Xlib. Xlib holds a process-wide lock while it connects to a server, and
// ximagesrc grabs the server for each frame it captures, then may need that
// lock before it lets go. A pass run during a capture (a display change
// while streaming) could hold the lock waiting for the grabbed server while
// the capture waited for the lock: both, and the whole X server, would stop
// for good. XCB's connect takes no lock of Xlib's.
int ravk_monitor_list(RavkMonitorList *list)
{
    // Records are appended to what the list already holds, so it must start zeroed or valid. After
    // -1 it may hold some records, and the caller still frees it.
    if (list == nullptr) return -1;
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    // xcb_connect reports failure through the connection's error state, not a null pointer, and
    // even a failed connection has to be disconnected to free it.
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return -1;
    }
    char base[RAVK_DEVICE_TEXT_SIZE];
    display_base(getenv("DISPLAY"), base, sizeof(base));
    // No extension data once the connection failed, as when the server
    // went away since the connect.
    const xcb_query_extension_reply_t *extension = xcb_get_extension_data(c, &xcb_randr_id);
    bool randr = extension != nullptr && extension->present;
    if (randr) {
        xcb_randr_query_version_reply_t *version =
            xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr);
        // Monitor requests came with RandR 1.5; with an older server each X screen is reported
        // whole.
        randr = version != nullptr && (version->major_version > 1 ||
                                       (version->major_version == 1 && version->minor_version >= 5));
        free(version);
    }
    bool ok = true;
    int s = 0;
    for (xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem > 0 && ok;
         xcb_screen_next(&it), s++) {
        xcb_randr_get_monitors_reply_t *reply =
            randr ? xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, it.data->root, 1), nullptr) : nullptr;
        const int count = reply != nullptr ? xcb_randr_get_monitors_monitors_length(reply) : 0;
        if (count == 0) {
            // Without RandR monitors the whole X screen is one monitor.
            add_monitor(list, &ok, base, s, "screen", 0, 0, it.data->width_in_pixels, it.data->height_in_pixels);
        }
        xcb_randr_monitor_info_iterator_t m =
            reply != nullptr ? xcb_randr_get_monitors_monitors_iterator(reply) : xcb_randr_monitor_info_iterator_t{};
        for (int i = 0; i < count && ok; i++, xcb_randr_monitor_info_next(&m)) {
            xcb_get_atom_name_reply_t *atom =
                m.data->name != XCB_ATOM_NONE
                    ? xcb_get_atom_name_reply(c, xcb_get_atom_name(c, m.data->name), nullptr)
                    : nullptr;
            std::string name = "monitor";
            // Atom names are not null-terminated, so the length has to come from the reply.
            if (atom != nullptr)
                name.assign(xcb_get_atom_name_name(atom), size_t(xcb_get_atom_name_name_length(atom)));
            free(atom);
            if (m.data->width > 0 && m.data->height > 0)
                add_monitor(list, &ok, base, s, name.c_str(), m.data->x, m.data->y, m.data->width, m.data->height);
        }
        // The iterator points into the reply, so it is freed only after the last monitor.
        free(reply);
    }
    xcb_disconnect(c);
    return ok ? 0 : -1;
}

void ravk_monitor_list_free(RavkMonitorList *list)
{
    if (list == nullptr) return;
    free(list->items);
    *list = RavkMonitorList{};
}

int ravk_screens_enum_x11(RavkDeviceEnumerator *e)
{
    if (e == nullptr) return -1;
    for (uint64_t i = 0; i < e->screen_count; i++) publish_screen(RAVK_DEVICE_SCREEN_REMOVED, &e->screens[i], nullptr);
    e->screen_count = 0;
    RavkMonitorList monitors{};
    if (ravk_monitor_list(&monitors) != 0) {
        core_log(CORE_LOG_WARN, "ravk", "no X display for the screen list");
        ravk_monitor_list_free(&monitors);
        return 0;
    }
    for (uint64_t i = 0; i < monitors.count; i++) {
        // The id is stored before it is announced, so every screen announced here can be withdrawn
        // by the next pass. When storing fails, the remaining monitors are not announced.
        if (!screens_append(e, monitors.items[i].id)) break;
        publish_screen(RAVK_DEVICE_SCREEN_ADDED, &monitors.items[i].id, &monitors.items[i]);
    }
    ravk_monitor_list_free(&monitors);
    return 0;
}

int ravk_delayed_call_fire(const CoreName *, uint64_t, const CoreName *, const CoreName *, void **user)
{
    auto *call = static_cast<RavkDelayedCall *>(user[0]);
    if (call != nullptr && call->callback != nullptr) call->callback(call, &call->argument);
    return CORE_DONE;
}

void ravk_delayed_call_free(RavkDelayedCall **pcall)
{
    if (pcall == nullptr || *pcall == nullptr) return;
    RavkDelayedCall *call = *pcall;
    // The task holds the record's address, so it has to be cancelled before the record is freed.
    if (call->task_id != 0) {
        CoreExecutor *executor = core_executor_find(&call->executor);
        if (executor != nullptr) {
            core_executor_cancel(executor, call->task_id, 1);
            core_executor_release(executor);
        }
    }
    free(call);
    *pcall = nullptr;
}

int ravk_screens_on_display_change(RavkDelayedCall *, void **argument)
{
    auto *e = static_cast<RavkDeviceEnumerator *>(*argument);
    // The counter is cleared before the pass, not after: a change that arrives while the pass runs
    // finds 0 and goes on to schedule another one.
    if (e->pending.exchange(0) == 0) return 0;
    ravk_screens_enum_x11(e);
    return 0;
}

void ravk_screens_on_change_notice(RavkDeviceEnumerator *e)
{
    // Three quick changes read 0, 1 and 2 here; only the first goes on, and its pass later takes
    // the count of 3.
    if (e == nullptr || e->pending.fetch_add(1) != 0) return;
    CoreLockGuard guard(&e->delayed_lock);
    // The previous record has run (its pass took the count that let us in),
    // or is running now: its free waits for it.
    ravk_delayed_call_free(&e->delayed);
    auto *call = static_cast<RavkDelayedCall *>(calloc(1, sizeof(RavkDelayedCall)));
    if (call == nullptr) return;
    core_name_format(&call->executor, "%s", CORE_DEFAULT_EXECUTOR);
    call->delay_ms = RAVK_SCREEN_PASS_DELAY_MS;
    call->callback = ravk_screens_on_display_change;
    call->argument = e;
    CoreTaskCallback task{ravk_delayed_call_fire, {call, nullptr}};
    call->task_id = core_executor_schedule(&call->executor, nullptr, nullptr, call->delay_ms, &task);
    if (call->task_id == 0) {
        free(call);
        return;
    }
    // The call does not free its own record; it is kept here so that it can be cancelled and freed
    // later.
    e->delayed = call;
}

int ravk_monitor_change_thread(void **args)
{
    auto *e = static_cast<RavkDeviceEnumerator *>(args[0]);
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    const xcb_query_extension_reply_t *randr =
        xcb_connection_has_error(c) ? nullptr : xcb_get_extension_data(c, &xcb_randr_id);
    if (randr == nullptr || !randr->present) {
        xcb_disconnect(c);
        return -1;
    }
    for (xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem > 0; xcb_screen_next(&it))
        xcb_randr_select_input(c, it.data->root,
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    // Requests wait in XCB's output buffer; without the flush the server might not see the
    // selection before the thread goes to sleep in poll.
    xcb_flush(c);
    while (e->monitoring.load()) {
        bool changed = false;
        // The queue is emptied before each poll, since events XCB has already read no longer make
        // the descriptor readable. A burst of events sets one flag and gives one notice.
        while (xcb_generic_event_t *event = xcb_poll_for_event(c)) {
            // The top bit marks events sent by another client and is no part of the type. RandR's
            // types are offsets from a base the server assigns.
            const uint8_t type = event->response_type & 0x7F;
            changed |= type == randr->first_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                       type == randr->first_event + XCB_RANDR_NOTIFY;
            free(event);
        }
        if (changed) ravk_screens_on_change_notice(e);
        // A lost connection could leave the descriptor ready and poll returning at once, so the
        // loop ends here.
        if (xcb_connection_has_error(c)) {
            core_log(CORE_LOG_WARN, "ravk", "the X connection for display changes was lost");
            break;
        }
        struct pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {e->wake_fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents & POLLIN) break;
    }
    xcb_disconnect(c);
    return 0;
}
