// The device catalogue: the interface side's snapshot of the capture devices
// the engine knows, for the device choice boxes and the screen choice.
//
// A PkDeviceCatalog is empty when made and holds what its last refresh()
// read until it is refreshed again, cleared or destroyed; it does not
// follow device changes by itself (the windows refresh it when the engine
// reports a change of the environment). refresh() asks the engine through
// the media requests and two format requests of its own, all on
// ENGINE_CONTROL_SERVICE and only while an engine node runs. It returns 0
// when both lists were read completely, -1 when a device name came back
// empty (the device went away meanwhile; the lists then hold the devices
// read before it). A format or mode that cannot be read is left all zero
// and the device is still listed.
//
// Not thread-safe: a catalogue is used by one thread at a time, and one
// that is shared is only read. audioDevices() and videoDevices() return
// copies, so a caller may keep them across a later refresh.
//
// PkDeviceReader refreshes catalogues on a queue worker of its own: a
// refresh makes several engine round trips per device, each the engine's
// work on the caller's thread, which on the GTK main thread held the
// windows still for as long as the lists took. read() may be called from
// any thread and returns at once; the worker refreshes a fresh catalogue
// per request, in request order, and hands it with refresh()'s result to
// the request's answer on the worker thread. An answer touches no widget:
// it posts what it needs to the main loop (pi_post_main), holding its
// window weakly. shutdown() (the shell's, on the main thread) waits for a
// refresh under way and drops the requests behind it unanswered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "services/buffer.h"
#include "services/display.h"
#include "services/queue.h"
#include "services/utils.h"

struct PkAudioDevice {
    std::string name;  // as the engine gives it
    PkXID id;          // NONE_ID when unknown
    PkAudioFormat format = {};  // all zero when unknown
};

struct PkVideoDevice {
    std::string name;
    PkXID id;
    PkVideoMode captureMode = {};  // all zero when unknown
    std::vector<PkVideoMode> modes;  // in the device's order
};

class PkDeviceCatalog {
public:
    // Both counts first, then both lists from scratch.
    int32_t refresh();

    std::vector<PkAudioDevice> audioDevices() const { return audioDeviceList; }
    std::vector<PkVideoDevice> videoDevices() const { return videoDeviceList; }

    // Empties and frees both lists, the video list first.
    void clear();

private:
    std::vector<PkAudioDevice> audioDeviceList;  // registry order
    std::vector<PkVideoDevice> videoDeviceList;  // registry order
};

class PkDeviceReader {
public:
    using Answer = std::function<void(std::shared_ptr<const PkDeviceCatalog> catalog, int32_t result)>;

    // The process's reader; the first call starts its worker.
    static std::shared_ptr<PkDeviceReader> instance();
    // Stops the worker after the refresh under way. Not from an answer.
    static void shutdown();

    PkDeviceReader(const PkDeviceReader &) = delete;
    PkDeviceReader &operator=(const PkDeviceReader &) = delete;

    // Queues one refresh; a null answer is ignored.
    void read(Answer answer);

private:
    PkDeviceReader() = default;
    static std::shared_ptr<PkDeviceReader> &singleton();

    PkInitializer started;
    PkAsyncQueue queue;
};
