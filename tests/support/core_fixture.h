// A started runtime with one network core around each test, plus a
// recorder of status events; waits come from wait.h.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/clock.h"
#include "core/system.h"
#include "flowmesh/core.h"
#include "flowmesh/interface.h"
#include "wait.h"

// Fields not set here are zero. The caller gets its own copy and can change it before creating a
// core.
inline FlowmeshConfig test_config()
{
    FlowmeshConfig config = {};
    config.base_port = 45000;
    config.flags = FLOWMESH_ROLE_IDENTITY | FLOWMESH_ROLE_KEY | FLOWMESH_MODE_LAN;
    config.adapter_index = -1;
    core_name_format(&config.system_name, "test.system");
    core_name_format(&config.user_id, "test.user");
    core_name_format(&config.node_id, "test.node");
    return config;
}

// Status events as {code, first u32 of the payload}.
struct StatusLog {
    // At most one of word and adapter is filled, depending on the code; the rest stays zero.
    struct Entry {
        uint32_t code;
        uint32_t word;
        CoreNetAdapter adapter;
    };
    std::mutex mutex;
    std::vector<Entry> entries;

    // Runs as the callback that watch_status registers: user[0] carries the address of the log to
    // append to.
    static int record(void *record, FlowmeshStreamAnswer *)
    {
        auto *event = static_cast<FlowmeshStatusEvent *>(record);
        auto *log = reinterpret_cast<StatusLog *>(static_cast<uintptr_t>(event->user[0]));
        Entry entry = {};
        entry.code = event->code;
        // These two codes are tested first, so they are read as a word even if their values also
        // fall in the adapter range below.
        if (event->code == FLOWMESH_STATUS_NETWORK_CHANGED || event->code == FLOWMESH_STATUS_STATE)
            memcpy(&entry.word, event->payload, sizeof(uint32_t));
        else if (event->code <= FLOWMESH_STATUS_ADAPTER_LOST)
            memcpy(&entry.adapter, event->payload, sizeof(CoreNetAdapter));
        // The entry is complete before the lock is taken, so the mutex covers only the append.
        std::lock_guard<std::mutex> guard(log->mutex);
        log->entries.push_back(entry);
        return 0;
    }

    size_t size()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return entries.size();
    }

    // A snapshot, so a test can walk the entries without holding the mutex while events still
    // arrive.
    std::vector<Entry> copy()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return entries;
    }
};

// The system starts before the core and stops after it. Tests derive from this class and call
// watch_status once SetUp has made the core.
class FlowmeshCoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT leaves SetUp and skips the test body, but gtest still calls TearDown,
        // which then runs without a core.
        ASSERT_EQ(core_system_start(0), CORE_OK);
        FlowmeshConfig config = test_config();
        ASSERT_EQ(flowmesh_core_create(&config), CORE_OK);
    }

    void TearDown() override
    {
        flowmesh_core_destroy();
        flowmesh_core_set_engine_ops(nullptr);
        // Checked after the destroy and before the system stops: a handle other than 0 means a
        // core is still published.
        EXPECT_EQ(flowmesh_core_handle.load(), 0u);
        core_system_stop();
    }

    // Lives past TearDown: the core's teardown may still deliver to it.
    StatusLog status;

    // Registers `log` in table 1 of the core; returns the token.
    uint64_t watch_status(StatusLog *log)
    {
        FlowmeshCore *core = flowmesh_core_acquire();
        if (core == nullptr) return 0;
        // Only the log's address is stored, so the log must outlive the registration.
        FlowmeshCallbacks callbacks = {StatusLog::record, {reinterpret_cast<uintptr_t>(log), 0}};
        uint64_t token = flowmesh_register_callbacks(core->events, FLOWMESH_EVENTS_STATUS, &callbacks);
        flowmesh_core_release(core);
        return token;
    }

    // Takes the token from watch_status and does nothing when no core can be acquired. The
    // acquired core is held across the call and then released, as in watch_status.
    void unwatch_status(uint64_t token)
    {
        FlowmeshCore *core = flowmesh_core_acquire();
        if (core == nullptr) return;
        flowmesh_unregister_callbacks(core->events, FLOWMESH_EVENTS_STATUS, token);
        flowmesh_core_release(core);
    }
};
