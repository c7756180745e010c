// Threads of the engine side.
//
// Every thread we start goes through core_thread_entry, which seeds its
// random generator, and ends through core_thread_join or
// core_thread_join_for. Threads must stop cooperatively. core_thread_join
// returns only once the thread has ended, so that its owner may free whatever
// the thread used: on a starved machine a thread can take far longer than any
// time-out to see its stop flag, and freeing under it would be a use after
// free. The time-out (3000 ms) is the moment a slow stop is logged as an error
// and counted (core_thread_late_join_count); the join then goes on waiting
// and logs again at each further interval.
// Two joins do not wait for good: a thread joining itself, and
// core_thread_join_for past its limit, for a shut-down that must return (the
// thread's counterpart of core_shutdown_wait in core/sync.h). Either leaves
// the thread running, detached, logged and counted
// (core_thread_abandoned_count), and keeps its record; its owner then keeps
// whatever the thread uses reachable and unfreed: a leak beats both a hang
// for good and a free under a running thread.
#pragma once

#include <cstdint>
#include <pthread.h>

struct CoreThreadRecord;
typedef int (*CoreThreadFn)(void **args);

struct CoreThreadRecord {
    pthread_t thread;
    uintptr_t reserved;
    CoreThreadFn fn;
    void *args[2];
    uint64_t id;  // process-unique, never reused
    char name[16];  // the start's name, cut to 15 characters; empty when none
};

#define CORE_THREAD_JOIN_TIMEOUT_MS 3000

// Seeds the thread's generator, then returns fn(record->args).
int core_thread_entry(CoreThreadRecord *record);

// Starts fn(args) on a new thread. `name` (up to 15 characters) shows in
// debuggers and may be NULL. Returns NULL when no thread could be made.
CoreThreadRecord *core_thread_start(CoreThreadFn fn, void *arg0, void *arg1, const char *name);

// Waits for the thread to end, frees its record and clears *record. A thread
// still running after CORE_THREAD_JOIN_TIMEOUT_MS is logged with its id and
// name (and again each further interval) while the wait goes on. Returns 0
// when the thread ended, -1 when it was abandoned (the calling thread joining
// itself): the caller must then free nothing the thread uses.
int core_thread_join(CoreThreadRecord **record);

// Same, with another interval between the reports of a slow stop.
int core_thread_join_ms(CoreThreadRecord **record, uint32_t report_ms);

// Same, but waits at most `limit_ms` (0: only looks whether the thread has
// ended): a thread still running then is left running. Returns 0 when the
// thread ended, -1 when it was left running: the caller must then free
// nothing the thread uses, and keep it reachable.
int core_thread_join_for(CoreThreadRecord **record, uint32_t limit_ms);

// Threads left running by a join, since process start.
uint64_t core_thread_abandoned_count(void);

// Joins that outlived their time-out (each counted once), since process start.
uint64_t core_thread_late_join_count(void);

// Process-unique id of the calling thread (1, 2, ...; never reused).
uint64_t core_thread_current_id(void);
