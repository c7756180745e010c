/*
 * Keeps lists of capture sources as arrays of handles into the devices handle table. Native
 * devices and screens reach a list through its event subscription, while virtual and test sources
 * are added by direct calls; both ways end in a node with an operations table and up to two
 * descriptors. The array owns one reference to each handle it holds, and whoever takes a handle
 * out must release it. The list's lock covers the array and the selection, not the nodes, so most
 * functions copy the handles first and then read each node through its own acquired reference. A
 * list has to be fully set up before it subscribes and must unsubscribe before it is freed.
 */
#include "ravelkit/devices.h"

#include <gst/gst.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/log.h"
#include "core/notify.h"
#include "ravelkit/cast_keeper.h"
#include "ravelkit/init.h"
#include "ravelkit/property.h"
#include "ravelkit/source_elements.h"

namespace {

CoreHandleTable *devices_table() { return core_handle_tables[CORE_HANDLES_DEVICES]; }

bool is_fixed(const CoreName *id, const char *text) { return core_name_cmp_str(id->key, text) == 0; }

// A CoreBuffer view of a record's text, as the descriptors take names.
CoreBuffer text_buffer(const RavkDeviceText *text)
{
    // The view borrows the record's characters, so the record has to outlive every use of it. The
    // length is clamped because a record's own length field is not checked before this point.
    CoreBuffer b{};
    b.tag = text->tag;
    b.capacity = RAVK_DEVICE_TEXT_SIZE;
    b.length = std::min<uint64_t>(text->length, RAVK_DEVICE_TEXT_SIZE);
    b.data = reinterpret_cast<uint8_t *>(const_cast<char *>(text->text));
    return b;
}

// ---- the handle array; every function here takes the list's lock ----

bool array_reserve(RavkDeviceList *list, uint64_t count)
{
    // Takes no lock itself: array_insert calls it with the lock held, and create calls it before
    // the list can receive events.
    if (count <= list->capacity) return true;
    // Doubling starts at 8, so asking for 9 entries with a capacity of 8 gives 16.
    uint64_t next = list->capacity ? list->capacity : 8;
    while (next < count) next *= 2;
    void *p = realloc(list->devices, next * sizeof(uint64_t));
    // A failed realloc leaves the old block valid, and since neither field has changed the list
    // stays usable.
    if (p == nullptr) return false;
    list->devices = static_cast<uint64_t *>(p);
    list->capacity = next;
    return true;
}

// The new count, or 0 when memory runs out.
uint64_t array_insert(RavkDeviceList *list, uint64_t handle, bool front)
{
    CoreLockGuard guard(&list->lock);
    if (!array_reserve(list, list->count + 1)) return 0;
    if (front) {
        memmove(list->devices + 1, list->devices, list->count * sizeof(uint64_t));
        list->devices[0] = handle;
    } else {
        list->devices[list->count] = handle;
    }
    // A successful insert returns at least 1, which keeps 0 free to mean failure; on failure the
    // caller still owns the handle's reference.
    return ++list->count;
}

// Deletes the entry of that handle when it is still listed; true when this
// call took it out (its reference is then the caller's to release).
bool array_take(RavkDeviceList *list, uint64_t handle)
{
    CoreLockGuard guard(&list->lock);
    for (uint64_t i = 0; i < list->count; i++) {
        if (list->devices[i] == handle) {
            // Closes the gap and keeps the order: taking index 1 out of four entries moves 4 - 1 -
            // 1 = 2 handles down by one.
            memmove(list->devices + i, list->devices + i + 1, (list->count - i - 1) * sizeof(uint64_t));
            list->count--;
            return true;
        }
    }
    return false;
}

// Copies handles without taking references, so a handle may go stale at once. Users acquire each
// one and must cope with a failure.
std::vector<uint64_t> array_snapshot(RavkDeviceList *list)
{
    CoreLockGuard guard(&list->lock);
    return std::vector<uint64_t>(list->devices, list->devices + list->count);
}

// ---- nodes ----

// A new node in the devices table with desc[0] from `build`; its creator's
// reference is the caller's. 0 when the builder refuses the record.
template <class Build>
uint64_t node_create(Build build)
{
    void *object = nullptr;
    uint64_t handle = core_handle_create(devices_table(), sizeof(RavkDeviceNode), ravk_device_node_free, &object);
    if (handle == 0) return 0;
    auto *node = static_cast<RavkDeviceNode *>(object);
    // The builder writes straight into the node's table, which is fine only because the handle is
    // not listed yet and no other thread can reach it.
    RavkSourceDescriptor *desc = build(&node->ops);
    if (desc == nullptr) {
        core_handle_release(devices_table(), handle);
        return 0;
    }
    // The release store pairs with the acquire loads in ravk_device_node_desc: a reader that sees
    // the pointer also sees the filled descriptor.
    node->desc[0].store(desc, std::memory_order_release);
    return handle;
}

bool node_id(uint64_t handle, CoreName *out)
{
    const CoreHandleRef<RavkDeviceNode> node(devices_table(), handle);
    if (!node) return false;
    // False covers a stale handle, a missing operation and a failed one alike, so a search simply
    // passes over such an entry.
    return node->ops.get_id != nullptr && node->ops.get_id(ravk_device_node_desc(node.get(), 0), out) == 0;
}

// Sort key: loopback captures first, then the default endpoint; a node that
// cannot be read counts as neither.
int node_rank(uint64_t handle)
{
    const CoreHandleRef<RavkDeviceNode> node(devices_table(), handle);
    if (!node) return 0;
    RavkSourceDescriptor *d = ravk_device_node_desc(node.get(), -1);
    int32_t def = 0, loop = 0;
    if (node->ops.is_default == nullptr || node->ops.is_default(d, &def) != 0) def = 0;
    if (node->ops.is_loopback == nullptr || node->ops.is_loopback(d, &loop) != 0) loop = 0;
    // Gives 3 for a loopback that is the default, 2 for another loopback, 1 for a default that is
    // no loopback and 0 for the rest. ravk_device_compare takes the two bits apart again.
    return 2 * (loop ? 1 : 0) + (def ? 1 : 0);
}

void run_callback(RavkDeviceList *list, uint32_t added, const CoreName *id, const RavkDeviceText *name)
{
    // Both callers reach this without holding the list's lock, so the callback can call list
    // functions that take it.
    if (list->callback != nullptr) list->callback(list, added, id, name, list->user);
}

void set_emptied(RavkDeviceList *list)
{
    CoreLockGuard guard(&list->lock);
    // -1 stands for an empty list and 0 for one with entries; storing under the lock keeps the
    // flag in step with the count it was read from.
    list->emptied.store(list->count == 0 ? -1 : 0);
}

// A listed screen cast is watched for as long as it is listed, so that a
// capture that starts on a still screen has its current picture
// (cast_keeper.h).
void watch_screen_cast(RavkDeviceNode *node, const RavkDeviceRecord *record, RavkSourceDescriptor *desc)
{
    // One byte more than the longest text, because a record's text that fills its field need not
    // end in a terminator.
    char path[RAVK_DEVICE_TEXT_SIZE + 1];
    const uint64_t n = std::min<uint64_t>(record->path.length, RAVK_DEVICE_TEXT_SIZE);
    std::memcpy(path, record->path.text, n);
    path[n] = 0;
    char caps[RAVK_SOURCE_TEXT_SIZE] = "";
    if (node->ops.get_caps != nullptr) node->ops.get_caps(desc, caps, sizeof(caps));
    // The node now owns the keeper. Both removal and ravk_device_node_free take it with an
    // exchange, so it is released once whichever comes first.
    node->keeper.store(ravk_cast_keeper_acquire(int(record->number), path, caps), std::memory_order_release);
}

// With new_node set, makes a node, fills slot 0 and lists it at the front; otherwise finds the
// listed node with the record's id and fills its slot 1. Returns 0 or -1, and a failure leaves the
// list as it was. Neither a sort nor the list's callback runs here.
int add_virtual(RavkDeviceList *list, int new_node, int slot, const RavkDeviceRecord *record, bool video)
{
    if (list == nullptr || record == nullptr || !(list->device_class & RAVK_CLASS_VIRTUAL)) return -1;
    // A node is listed once: a second format goes into slot 1 of the listed
    // node, never over a descriptor that readers may hold.
    if (new_node ? slot != 0 : slot != 1) return -1;

    CoreHandleTable *table = devices_table();
    uint64_t handle = 0;
    RavkDeviceNode *node = nullptr;
    if (new_node) {
        void *object = nullptr;
        handle = core_handle_create(table, sizeof(RavkDeviceNode), ravk_device_node_free, &object);
        node = static_cast<RavkDeviceNode *>(object);
    } else {
        // The search is strict, so the default id is not resolved to the first entry. It returns a
        // bare handle, and the acquire below fails if the device was removed in between.
        handle = ravk_device_list_find(list, &record->id, 1);
        if (handle != 0) node = static_cast<RavkDeviceNode *>(core_handle_acquire(table, handle));
    }
    if (node == nullptr) return -1;
    // An occupied slot is refused, as replacing its descriptor would pull it from under readers. A
    // new node passes because its slots start out null.
    if (node->desc[slot].load(std::memory_order_acquire) != nullptr) {
        core_handle_release(table, handle);
        return -1;
    }

    // A listed node's table is read by other threads: fill a copy.
    RavkSourceOps ops;
    const CoreBuffer name = text_buffer(&record->name);
    RavkSourceDescriptor *desc;
    int result;
    if (video) {
        desc = ravk_source_desc_new(&ops, &record->id, &name, ravk_source_app_video_node_type(record->backend),
                                    RAVK_CLASS_VIRTUAL, ravk_codec_id_from_video_fourcc(record->format_code),
                                    nullptr, 0, 0, 0, record->backend);
        result = desc ? ravk_source_setup_app_video(desc, &ops, record) : -1;
    } else {
        desc = ravk_source_desc_new(&ops, &record->id, &name, 2, RAVK_CLASS_VIRTUAL,
                                    ravk_codec_id_from_audio_fourcc(record->format_code), nullptr, 0, 0,
                                    record->backend, 0);
        result = desc ? ravk_source_setup_app_audio(desc, &ops, record) : -1;
    }
    if (result != 0) {
        ravk_source_desc_free(&desc);
        // Drops the creator's reference of a new node, or the one acquired above for a listed
        // node, which stays in the list unchanged.
        core_handle_release(table, handle);
        return -1;
    }
    if (!new_node) {
        // The local table is dropped here: the node keeps the operations set with slot 0, and they
        // serve both descriptors.
        node->desc[slot].store(desc, std::memory_order_release);
        core_handle_release(table, handle);
        return 0;
    }
    // Table, descriptor and keeper are all in place before array_insert, since other threads can
    // read or remove the node as soon as it is listed.
    node->ops = ops;
    node->desc[0].store(desc, std::memory_order_release);
    if (video && record->backend == RAVK_BACKEND_PIPEWIRE) watch_screen_cast(node, record, desc);
    // The front insert puts the newest virtual device at index 0, which is where a non-strict find
    // looks for the default id. The creator's reference becomes the array's; if the insert fails
    // it is released here.
    if (array_insert(list, handle, true) == 0) {
        core_handle_release(table, handle);
        return -1;
    }
    return 0;
}

void on_native_added(RavkDeviceList *list, uint32_t code, const RavkDeviceRecord *record)
{
    // The default branch means a screen: ravk_device_list_on_event lets only the audio, camera and
    // screen codes through and sends removals elsewhere.
    uint64_t handle = node_create([&](RavkSourceOps *ops) -> RavkSourceDescriptor * {
        switch (code) {
        case RAVK_DEVICE_AUDIO_ADDED: return ravk_source_new_audio_capture(ops, record);
        case RAVK_DEVICE_CAMERA_ADDED: return ravk_source_new_camera(ops, record);
        default: return ravk_source_new_screen(ops, record);
        }
    });
    if (handle == 0) return;
    if (ravk_device_list_append(list, handle) == 0) {
        core_handle_release(devices_table(), handle);
        return;
    }
    // Sorted before the callback runs, so that the callback finds the final order. Cameras and
    // screens are not ranked and keep their order of arrival.
    if (code == RAVK_DEVICE_AUDIO_ADDED) ravk_device_list_sort(list);
    RavkDeviceText name;
    ravk_device_text_set(&name, record->name.tag, record->name.text, record->name.length);
    run_callback(list, 1, &record->id, &name);
}

void on_native_removed(RavkDeviceList *list, uint32_t code, const RavkDeviceRecord *record)
{
    uint8_t text[RAVK_DEVICE_TEXT_SIZE];
    CoreBuffer buffer{};
    buffer.capacity = sizeof(text);
    buffer.data = text;
    RavkDeviceText name;
    // The name reported is the one held by the listed node, not the one in the event's record.
    // When no entry has this id, the callback still runs, with an empty name.
    if (ravk_device_list_remove(list, &record->id, &buffer) == 0)
        ravk_device_text_set(&name, buffer.tag, reinterpret_cast<const char *>(text), buffer.length);
    else
        ravk_device_text_set(&name, 0, "", 0);
    if (code == RAVK_DEVICE_AUDIO_REMOVED) ravk_device_list_sort(list);
    set_emptied(list);
    run_callback(list, 0, &record->id, &name);
}

}  // namespace

// Adds at the end and returns the new count; the list then owns the caller's reference. On 0
// nothing was added and the caller must release the handle itself.
uint64_t ravk_device_list_append(RavkDeviceList *list, uint64_t handle) { return array_insert(list, handle, false); }

// ---- records and events ----

void ravk_device_record_init(RavkDeviceRecord *record)
{
    // Zero is a usable number or index, so the fields below that need an unset state get a value
    // of their own after the clearing.
    memset(record, 0, sizeof(*record));
    record->number = -1;
    record->format_code = core_fourcc("NONE");
    record->tail.video.index = -1;
    record->tail.video.start_x = record->tail.video.end_x = RAVK_RECT_UNSET;
    record->tail.video.start_y = record->tail.video.end_y = RAVK_RECT_UNSET;
    record->tail.video.scale = 1.0;
}

void ravk_device_text_set(RavkDeviceText *out, uint32_t tag, const char *text, uint64_t length)
{
    // The output is cleared first, so text must not point into it. A NULL text leaves length 0
    // with the tag set. Longer text is cut to RAVK_DEVICE_TEXT_SIZE, and readers must go by the
    // length instead of looking for a terminator.
    memset(out, 0, sizeof(*out));
    out->tag = tag;
    if (text == nullptr) return;
    out->length = std::min<uint64_t>(length, RAVK_DEVICE_TEXT_SIZE);
    memcpy(out->text, text, out->length);
}

void ravk_device_event_post(uint32_t code, const RavkDeviceRecord *record, uint64_t length)
{
    // An event posted while the host is not running is dropped, not kept for later. The length
    // matters too, since lists ignore a record shorter than its code requires.
    if (!ravk_host_running()) return;
    const CoreName channel = core_name_of(RAVK_DEVICE_CHANNEL);
    core_notify(&channel, code, record, length, nullptr, nullptr);
}

// ---- nodes ----

RavkSourceDescriptor *ravk_device_node_desc(RavkDeviceNode *node, int index)
{
    // The result is borrowed: descriptors are freed with the node, so the caller must hold a
    // reference to the node while using one.
    if (node == nullptr) return nullptr;
    if (index == 0 || index == 1) return node->desc[index].load(std::memory_order_acquire);
    if (index != -1) return nullptr;
    // Index -1 asks for the best descriptor: the second format when there is one, else the first.
    RavkSourceDescriptor *preferred = node->desc[1].load(std::memory_order_acquire);
    return preferred ? preferred : node->desc[0].load(std::memory_order_acquire);
}

void ravk_device_node_free(CoreHandleTable *, void *object, uint64_t)
{
    auto *node = static_cast<RavkDeviceNode *>(object);
    // The keeper is already null if ravk_device_list_remove took it. Passing false marks the end
    // of the node rather than of the screen cast's grant.
    ravk_cast_keeper_release(node->keeper.exchange(nullptr), false);
    for (auto &slot : node->desc) {
        RavkSourceDescriptor *d = slot.exchange(nullptr);
        ravk_source_desc_free(&d);
    }
}

// ---- lists ----

void ravk_device_list_sort(RavkDeviceList *list)
{
    // Ranks are read without the lock; the reorder is one step under it, so
    // an entry removed meanwhile stays removed and one added meanwhile stays.
    std::vector<uint64_t> handles = array_snapshot(list);
    std::vector<std::pair<uint64_t, int>> ranks;
    ranks.reserve(handles.size());
    for (uint64_t h : handles) ranks.emplace_back(h, node_rank(h));
    auto rank_of = [&](uint64_t h) {
        for (const auto &r : ranks)
            if (r.first == h) return r.second;
        // An entry added after the snapshot has no rank yet and counts as 0, so it goes behind the
        // loopbacks and the default until the next sort.
        return 0;
    };
    CoreLockGuard guard(&list->lock);
    // Highest rank first, with equal ranks left in their order: entries ranked 0, 1, 3, 2 come out
    // as 3, 2, 1, 0. Without a stable sort, devices of the same rank could swap places on every
    // event.
    std::stable_sort(list->devices, list->devices + list->count,
                     [&](uint64_t a, uint64_t b) { return rank_of(a) > rank_of(b); });
}

int ravk_device_compare(uint64_t a, uint64_t b)
{
    if (a == b) return 0;
    int ra = node_rank(a), rb = node_rank(b);
    // Negative means a goes first. For a loopback a (rank 2) and a default b (rank 1) this is 2 *
    // (0 - 1) + (1 - 0) = -1: being a loopback outweighs being the default.
    return 2 * ((rb >> 1) - (ra >> 1)) + ((rb & 1) - (ra & 1));
}

CoreResult ravk_device_list_on_event(uint32_t code, const void *in, uint64_t in_len, void *, uint64_t *, void **user)
{
    // The list is the first user pointer given at subscription. Every path returns CORE_NOT_MINE,
    // even after the event was used, so no list claims an event for itself.
    auto *list = static_cast<RavkDeviceList *>(user[0]);
    const auto *record = static_cast<const RavkDeviceRecord *>(in);
    if (list == nullptr || record == nullptr) return CORE_NOT_MINE;
    // A short record is never read past its end.
    uint64_t need;
    uint32_t media, device_class;
    switch (code) {
    case RAVK_DEVICE_AUDIO_ADDED:
    case RAVK_DEVICE_AUDIO_REMOVED:
        need = RAVK_DEVICE_RECORD_AUDIO_SIZE;
        media = RAVK_MEDIA_AUDIO;
        device_class = RAVK_CLASS_NATIVE;
        break;
    case RAVK_DEVICE_CAMERA_ADDED:
    case RAVK_DEVICE_CAMERA_REMOVED:
        need = RAVK_DEVICE_RECORD_CAMERA_SIZE;
        media = RAVK_MEDIA_VIDEO;
        device_class = RAVK_CLASS_NATIVE;
        break;
    case RAVK_DEVICE_SCREEN_ADDED:
    case RAVK_DEVICE_SCREEN_REMOVED:
        need = RAVK_DEVICE_RECORD_SCREEN_SIZE;
        media = RAVK_MEDIA_VIDEO;
        device_class = RAVK_CLASS_SCREEN;
        break;
    default: return CORE_NOT_MINE;
    }
    if (in_len < need || !(list->media & media) || !(list->device_class & device_class)) return CORE_NOT_MINE;
    // The full record is copied so that every field the builders read exists.
    RavkDeviceRecord copy;
    ravk_device_record_init(&copy);
    // Only the bytes this kind of event must have are taken: anything beyond them is ignored, and
    // the fields they do not cover keep the defaults set just before.
    memcpy(&copy, record, need);
    // The low bit of the code tells a removal from an addition, so a code added to the switch
    // above has to follow the same numbering.
    if (code & 1)
        on_native_removed(list, code, &copy);
    else
        on_native_added(list, code, &copy);
    return CORE_NOT_MINE;
}

RavkDeviceList *ravk_device_list_create(const RavkDeviceListConfig *config)
{
    if (config == nullptr) return nullptr;
    auto *list = new (std::nothrow) RavkDeviceList();
    if (list == nullptr) return nullptr;
    list->populate = config->populate;
    list->direction = config->direction;
    list->media = config->media;
    list->device_class = config->device_class;
    list->callback = config->callback;
    list->user = config->user;
    list->user2 = config->user2;
    list->emptied.store(-1);
    list->selected_index.store(-1);
    list->selected = core_name_of(NONE_ID);
    // Besides making room, this leaves the array pointer non-null, which select and get_selected
    // require before they do anything.
    if (!array_reserve(list, 8)) {
        ravk_device_list_destroy(&list);
        return nullptr;
    }
    // Only native devices and screens arrive as events; a list of virtual or test sources alone
    // needs no subscription. From here on events may come in, so the fields above must already be
    // set.
    if (list->device_class & (RAVK_CLASS_NATIVE | RAVK_CLASS_SCREEN)) {
        const CoreName channel = core_name_of(RAVK_DEVICE_CHANNEL);
        CoreNotifySubscription subscription{ravk_device_list_on_event, {list, nullptr}};
        list->subscription = core_notify_subscribe(&channel, &subscription);
        if (list->subscription == 0) {
            ravk_device_list_destroy(&list);
            return nullptr;
        }
    }
    if (ravk_device_list_refresh(list) != 0) {
        ravk_device_list_destroy(&list);
        return nullptr;
    }
    return list;
}

void ravk_device_list_destroy(RavkDeviceList **plist)
{
    if (plist == nullptr || *plist == nullptr) return;
    RavkDeviceList *list = *plist;
    // Comes first, because an event delivered after the array is freed would work on dead memory.
    // It is skipped for a list that failed before it subscribed.
    if (list->subscription != 0) {
        const CoreName channel = core_name_of(RAVK_DEVICE_CHANNEL);
        core_notify_unsubscribe(&channel, list->subscription);
    }
    // No lock is taken, so the caller must make sure that no other thread still uses the list.
    for (uint64_t i = 0; i < list->count; i++) core_handle_release(devices_table(), list->devices[i]);
    free(list->devices);
    delete list;
    *plist = nullptr;
}

void ravk_device_list_revalidate(RavkDeviceList *list)
{
    std::vector<uint64_t> handles = array_snapshot(list);
    std::vector<uint64_t> keep, drop;
    for (uint64_t h : handles) {
        // A handle that has gone stale, or a node that cannot tell its class, counts as not
        // virtual and is dropped.
        int32_t is_virtual = 0;
        if (const CoreHandleRef<RavkDeviceNode> node(devices_table(), h); node) {
            if (node->ops.has_class == nullptr ||
                node->ops.has_class(ravk_device_node_desc(node.get(), 0), RAVK_CLASS_VIRTUAL, &is_virtual) != 0)
                is_virtual = 0;
        }
        (is_virtual ? keep : drop).push_back(h);
    }
    // One step under the lock: the kept virtual devices first, in reverse
    // order, then whatever arrived since the snapshot; the dropped entries
    // that are still listed leave, and their references are ours.
    std::vector<uint64_t> released;
    {
        CoreLockGuard guard(&list->lock);
        std::vector<uint64_t> next;
        // With V2, V1, T listed, V2 and V1 virtual, and X added since the snapshot, the result is
        // V1, V2, X and T is released.
        for (auto it = keep.rbegin(); it != keep.rend(); ++it)
            if (std::find(list->devices, list->devices + list->count, *it) != list->devices + list->count)
                next.push_back(*it);
        for (uint64_t i = 0; i < list->count; i++) {
            uint64_t h = list->devices[i];
            if (std::find(drop.begin(), drop.end(), h) != drop.end())
                released.push_back(h);
            else if (std::find(keep.begin(), keep.end(), h) == keep.end())
                next.push_back(h);
        }
        // Fits without growing the array, as next holds only handles that were already listed.
        std::copy(next.begin(), next.end(), list->devices);
        list->count = next.size();
    }
    // Done after the lock is left, since freeing a node runs its cleanup. The wait means that a
    // caller should hold no reference of its own to a dropped node.
    for (uint64_t h : released) {
        core_handle_release(devices_table(), h);
        core_handle_wait_freed(devices_table(), h);
    }
}

int ravk_device_list_refresh(RavkDeviceList *list)
{
    if (list == nullptr) return -1;
    // A list that is not to be populated stays untouched: nothing is dropped and no test sources
    // are added.
    if (list->populate == 0) return 0;
    ravk_device_list_revalidate(list);
    if ((list->media & RAVK_MEDIA_AUDIO) && (list->device_class & RAVK_CLASS_TEST)) {
        // Test entries are not virtual, so the revalidation above has removed the earlier ones and
        // these do not pile up. If one cannot be added, refresh returns -1 and those added before
        // it stay listed.
        static const struct {
            double frequency;
            uint32_t rate;
        } tones[] = {{440, 48000}, {1000, 48000}, {440, 44100}, {1000, 44100}};
        for (const auto &t : tones) {
            RavkAudioFormat format{};
            format.rate = t.rate;
            format.channels = 2;
            format.bits_per_sample = 16;
            format.byte_order = RAVK_AUDIO_BYTE_ORDER_LE;
            format.sample_type = 'S';
            if (ravk_device_list_add_audio_test(list, 1, nullptr, &format, 0, t.frequency) != 0) return -1;
        }
    }
    if ((list->media & RAVK_MEDIA_VIDEO) && (list->device_class & RAVK_CLASS_TEST)) {
        static const struct {
            uint32_t width, height;
            char fourcc[5];
            int32_t pattern;
        } tests[] = {
            {4096, 4096, "I420", 0}, {4096, 4096, "I420", 18}, {4096, 4096, "UYVY", 0},
            {4096, 4096, "YUY2", 0}, {4096, 4096, "YUY2", 18}, {4096, 4096, "NV12", 1},
            {4096, 2160, "I420", 0}, {3840, 3840, "I420", 0}, {3840, 2160, "I420", 0},
        };
        for (const auto &t : tests) {
            CoreVideoMode mode{t.width, t.height, 60, 1};
            if (ravk_device_list_add_video_test(list, 1, nullptr, &mode, core_fourcc(t.fourcc), t.pattern) != 0)
                return -1;
        }
    }
    return 0;
}

uint64_t ravk_device_list_find(RavkDeviceList *list, const CoreName *id, int strict)
{
    // The id for no device never matches. A handle returned from here carries no reference, so the
    // caller must acquire it and expect that to fail if the device has gone.
    if (list == nullptr || id == nullptr || is_fixed(id, NONE_ID)) return 0;
    // A snapshot, not indices: a sort on another thread may reorder the
    // array while we look, and must not make us miss an entry.
    const std::vector<uint64_t> handles = array_snapshot(list);
    // Unless the search is strict, the default id means whatever is listed first, or 0 in an empty
    // list.
    if (!strict && is_fixed(id, DEFAULT_DEVICE_ID)) return handles.empty() ? 0 : handles[0];
    for (uint64_t handle : handles) {
        CoreName found;
        if (node_id(handle, &found) && core_name_same_key(found, *id)) return handle;
    }
    return 0;
}

int ravk_device_list_select(RavkDeviceList *list, const CoreName *id)
{
    if (list == nullptr || id == nullptr) return -1;
    CoreLockGuard guard(&list->lock);
    if (list->devices == nullptr) return -1;
    // Stored without checking that the device is listed; ravk_device_list_get_selected does that
    // when the selection is read.
    list->selected = *id;
    return 0;
}

int ravk_device_list_get_selected(RavkDeviceList *list, CoreName *out)
{
    if (out == nullptr) return -1;
    if (list == nullptr) {
        memset(out, 0, sizeof(*out));
        return -1;
    }
    // Copied out so that the lock is free again before ravk_device_list_find, which takes it
    // itself.
    CoreName selected;
    {
        CoreLockGuard guard(&list->lock);
        if (list->devices == nullptr) {
            memset(out, 0, sizeof(*out));
            return -1;
        }
        selected = list->selected;
    }
    // Choosing no device is kept as a valid choice. The search is not strict, so a selected
    // default id holds as long as the list has an entry.
    if (is_fixed(&selected, NONE_ID) || ravk_device_list_find(list, &selected, 0) != 0) {
        *out = selected;
        return 0;
    }
    // The selected device is gone. The caller gets the default id in any case, even when a newer
    // selection is left in place below.
    const CoreName fallback = core_name_of(DEFAULT_DEVICE_ID);
    {
        // Only the selection we read falls back: a select made meanwhile wins.
        CoreLockGuard guard(&list->lock);
        if (core_name_same_key(list->selected, selected)) list->selected = fallback;
    }
    *out = fallback;
    return 0;
}

int ravk_device_list_remove(RavkDeviceList *list, const CoreName *id, CoreBuffer *name)
{
    if (list == nullptr || id == nullptr) return -1;
    CoreHandleTable *table = devices_table();
    for (uint64_t handle : array_snapshot(list)) {
        CoreHandleRef<RavkDeviceNode> node(table, handle);
        if (!node) continue;
        RavkSourceDescriptor *d = ravk_device_node_desc(node.get(), 0);
        CoreName found;
        if (node->ops.get_id == nullptr || node->ops.get_id(d, &found) != 0 || !core_name_same_key(found, *id))
            continue;
        // Read while our reference keeps the node, and so its descriptor, alive.
        if (name != nullptr) node->ops.get_name(d, name);
        // Only a removal says that a screen cast's grant is over; a list
        // destroyed with the engine leaves its picture for the next one.
        ravk_cast_keeper_release(node->keeper.exchange(nullptr), true);
        // Two removals can find the same node at once, but only one of them takes the entry out.
        // Releasing without that check would drop the list's single reference twice.
        bool taken = array_take(list, handle);
        node.reset();
        // The list's reference, which array_take handed to us.
        if (taken) core_handle_release(table, handle);
        return 0;
    }
    return -1;
}

int ravk_device_list_add_virtual_video(RavkDeviceList *list, int new_node, int slot, const RavkDeviceRecord *record)
{
    return add_virtual(list, new_node, slot, record, true);
}

int ravk_device_list_add_virtual_audio(RavkDeviceList *list, int new_node, int slot, const RavkDeviceRecord *record)
{
    return add_virtual(list, new_node, slot, record, false);
}

int ravk_device_list_add_audio_test(RavkDeviceList *list, int32_t backend, const CoreName *id,
                                    const RavkAudioFormat *format, int32_t wave, double frequency)
{
    if (list == nullptr || format == nullptr) return -1;
    const char *wave_text = wave == 0 ? "Sine" : wave == 1 ? "Square" : "Unknown";
    char text[RAVK_DEVICE_TEXT_SIZE];
    // Wave 0 at 440 Hz with two channels and a rate of 48000 gives "Audio Test Sine / 440 Hz /
    // Stereo / 48000".
    int n = snprintf(text, sizeof(text), "Audio Test %s / %.0f Hz / %s / %u", wave_text, frequency,
                     format->channels == 1 ? "Mono" : "Stereo", format->rate);
    RavkDeviceRecord record;
    ravk_device_record_init(&record);
    // ravk_device_record_init puts video defaults into the tail; they are cleared so that the
    // audio fields start from zero.
    memset(&record.tail, 0, sizeof(record.tail));
    if (id != nullptr) record.id = *id;
    // A failed snprintf returns a negative number, which would turn into a huge length when cast
    // to unsigned.
    ravk_device_text_set(&record.name, 0, text, n > 0 ? uint64_t(n) : 0);
    record.backend = backend;
    record.format_code = core_fourcc("lpcm");
    record.tail.audio.format = *format;
    record.tail.audio.index = wave;
    record.tail.audio.frequency = frequency;
    uint64_t handle = node_create([&](RavkSourceOps *ops) { return ravk_source_new_audio_test(ops, &record); });
    if (handle == 0) return -1;
    if (ravk_device_list_append(list, handle) == 0) {
        core_handle_release(devices_table(), handle);
        return -1;
    }
    return 0;
}

int ravk_device_list_add_video_test(RavkDeviceList *list, int32_t backend, const CoreName *id,
                                    const CoreVideoMode *mode, uint32_t fourcc, int32_t pattern)
{
    if (list == nullptr || mode == nullptr) return -1;
    const char *pattern_text = pattern == 0 ? "Color Bars" : pattern == 1 ? "Snow" : pattern == 18 ? "Moving Ball" : "Unknown";
    char mode_text[64];
    // Whole hertz, rounded down: 60000/1001 shows as 59. A zero denominator takes the numerator as
    // it is, which avoids dividing by zero.
    uint32_t hz = mode->rate_den ? mode->rate_num / mode->rate_den : mode->rate_num;
    snprintf(mode_text, sizeof(mode_text), "%ux%u@%u Hz", mode->width, mode->height, hz);
    char fourcc_text[5];
    char text[RAVK_DEVICE_TEXT_SIZE];
    int n = snprintf(text, sizeof(text), "Video Test %s / %s / %s", pattern_text, mode_text,
                     ravk_fourcc_text(fourcc, fourcc_text));
    RavkDeviceRecord record;
    // The tail is not cleared here, unlike for an audio test: the video defaults, such as the
    // unset rectangle and the scale of 1.0, are meant to stay.
    ravk_device_record_init(&record);
    if (id != nullptr) record.id = *id;
    ravk_device_text_set(&record.name, 0, text, n > 0 ? uint64_t(n) : 0);
    record.backend = backend;
    record.format_code = fourcc;
    record.tail.video.mode = *mode;
    record.tail.video.index = pattern;
    uint64_t handle = node_create([&](RavkSourceOps *ops) { return ravk_source_new_video_test(ops, &record); });
    if (handle == 0) return -1;
    if (ravk_device_list_append(list, handle) == 0) {
        core_handle_release(devices_table(), handle);
        return -1;
    }
    return 0;
}

// ---- device properties ----

namespace {

// Runs fn on desc[0]'s property of that name. 1 found, 0 absent, -1 unknown
// handle.
template <class Fn>
int with_property(uint64_t device, const char *name, Fn fn)
{
    // The reference is held while fn runs, so the property cannot be freed under it. fn returns
    // false for a value of the wrong type, which the caller then sees as absent.
    const CoreHandleRef<RavkDeviceNode> node(devices_table(), device);
    if (!node) return -1;
    RavkProperty *property = nullptr;
    if (node->ops.find_property != nullptr &&
        node->ops.find_property(ravk_device_node_desc(node.get(), 0), name, &property) == 1 && property != nullptr)
        return fn(property) ? 1 : 0;
    return 0;
}

}  // namespace

int ravk_device_get_fd(uint64_t device, int *out)
{
    if (out == nullptr) return -1;
    // The number is handed out as stored, with no duplicate made, and the output is written only
    // when the result is 1.
    return with_property(device, "fd", [&](RavkProperty *p) {
        if (!G_VALUE_HOLDS_INT(&p->value)) return false;
        *out = g_value_get_int(&p->value);
        return true;
    });
}

int ravk_device_get_path(uint64_t device, CoreBuffer *out)
{
    if (out == nullptr) return -1;
    return with_property(device, "path", [&](RavkProperty *p) {
        if (!G_VALUE_HOLDS_STRING(&p->value)) return false;
        const char *text = g_value_get_string(&p->value);
        if (text == nullptr) text = "";
        const uint64_t length = strlen(text);
        // The buffer points at the string inside the property and owns nothing. The reference
        // taken for the lookup ends on return, so the caller must hold its own reference to the
        // device while it uses the path.
        out->owned = 0;
        out->tag = 1;
        // Counts the terminator, which the length leaves out: a path of 10 characters has length
        // 10 and capacity 11.
        out->capacity = length + 1;
        out->length = length;
        out->data = reinterpret_cast<uint8_t *>(const_cast<char *>(text));
        return true;
    });
}

int ravk_device_get_info(uint64_t device, void *out, uint64_t capacity)
{
    if (out == nullptr) return -1;
    const CoreHandleRef<RavkDeviceNode> node(devices_table(), device);
    if (!node) return -1;
    // The operation's own result is passed on, so the 1, 0 and -1 of the property getters do not
    // apply here; -1 also stands for a node without this operation.
    return node->ops.get_selection ? node->ops.get_selection(ravk_device_node_desc(node.get(), 0), out, capacity) : -1;
}
