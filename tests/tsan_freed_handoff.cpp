// A mutant for the race detector's stage (tests/tsan_mutant.sh): a block one
// of our threads writes, handed to another of ours through a GLib queue with
// no mark (src/core/tsan.h), which deletes it. The queue's lock is a futex
// the detector cannot see, so the write and the delete race in its eyes, as
// an unmarked hand-off of ours would: the stage must report it. It reports
// the delete only while a free or delete made by our code counts as an
// access (tsan_options.cpp), which ignore_noninstrumented_modules=1 undid.
#include <glib.h>

#include <thread>

namespace
{

struct Block {
    int values[16];
};

void fill_and_hand_over(GAsyncQueue *queue)
{
    Block *block = new Block();
    block->values[3] = 7;
    g_async_queue_push(queue, block);
}

void free_what_was_handed_over(GAsyncQueue *queue) { delete static_cast<Block *>(g_async_queue_pop(queue)); }

}  // namespace

int main()
{
    GAsyncQueue *queue = g_async_queue_new();
    std::thread freeing(free_what_was_handed_over, queue);
    std::thread filling(fill_and_hand_over, queue);
    filling.join();
    freeing.join();
    g_async_queue_unref(queue);
    return 0;
}
