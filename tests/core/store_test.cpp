/*
 * Checks a keyed item store by inserting, removing, walking and reclaiming small test items, then
 * comparing the store's counters with those kept by the create and destroy callbacks. A removal
 * marks an item deleted and lowers the live count at once. The item is unlinked and destroyed
 * later, when no reader reference is held, so tests take a reference to freeze that state and poll
 * with a wait after giving it back. The parameterised tests run against both index modes, list and
 * tree. The others cover config checks, name matching, unmatched releases, bulk reclaim and
 * reclaim run on an executor.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/executor.h"
#include "core/store.h"
#include "wait.h"

namespace {

// create_item writes kAlive and destroy_item overwrites it with kPoison, so reading kAlive through
// a held pointer shows that the destroy callback has not yet run on that item.
constexpr uint64_t kAlive = 0xA11CEA11CEull;
constexpr uint64_t kPoison = 0xDEADDEADDEADull;

// The header has to stay the first member: the store hands out CoreStoreItem pointers, and the
// callbacks and tests cast them straight to TestItem.
struct TestItem {
    CoreStoreItem header;
    uint64_t magic;
    int value;
};

// The counters are atomic because destroy callbacks can run on a reclaiming thread, outside the
// store lock, while the test thread reads them.
struct Callbacks {
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
};

// A create argument of -1 refuses the item.
int create_item(CoreStore *, CoreStoreItem *item, void *arg, void **user)
{
    auto *callbacks = static_cast<Callbacks *>(*user);
    // Counted before the refusal is decided, because a refused item is passed to destroy as well.
    // Counting just the accepted ones would break the created == destroyed check in TearDown.
    callbacks->created++;
    auto *t = reinterpret_cast<TestItem *>(item);
    t->magic = kAlive;
    // The int is copied here because callers pass the address of a loop counter or local, which
    // does not keep its value for the item's lifetime.
    t->value = arg ? *static_cast<int *>(arg) : 0;
    return t->value == -1 ? 1 : 0;
}

void destroy_item(CoreStore *, CoreStoreItem *item, void **user)
{
    reinterpret_cast<TestItem *>(item)->magic = kPoison;
    static_cast<Callbacks *>(*user)->destroyed++;
}

// Fields not set here stay zero from the braces. Tests that need an executor, a pool or a
// different item size change the returned config before creating the store.
CoreStoreConfig store_config(uint32_t flags, uint32_t kind, uint64_t first, uint64_t count, Callbacks *callbacks)
{
    CoreStoreConfig config{};
    config.item_size = sizeof(TestItem);
    config.key_kind = kind;
    config.key_first = first;
    config.key_count = count;
    config.create = create_item;
    config.destroy = destroy_item;
    config.flags = flags;
    config.user = callbacks;
    return config;
}

// The text goes through "%s" so that a percent sign in it is copied and not read as a format. Used
// as name("k2").key, the temporary lives until the end of the full expression, long enough for the
// call it is passed to.
CoreName name(const std::string &text)
{
    CoreName n;
    core_name_format(&n, "%s", text.c_str());
    return n;
}

// items counts live items plus deleted ones still linked, so equality means no deleted item is
// left. With five inserted and two removed it waits for items to fall from 5 to 3. The lock is
// dropped between polls so that the reclaimer can get in. Destroy callbacks may still be running
// when this returns true.
bool all_deleted_reclaimed(CoreStore *s)
{
    return wait_until([s] {
        core_store_lock(s);
        bool done = s->items == s->live;
        core_store_unlock(s);
        return done;
    });
}

// Generated binary keys are stored most significant byte first, which keeps byte order equal to
// numeric order. The bytes 01 02 read back as 1 * 256 + 2 = 258.
uint64_t key_number(const CoreStoreItem *item, int bytes)
{
    uint64_t n = 0;
    for (int i = 0; i < bytes; ++i) n = (n << 8) | item->key.key[i];
    return n;
}

// Store modes: every behaviour below must hold for the list and the tree.
class CoreStoreModes : public testing::TestWithParam<uint32_t> {
protected:
    // Overwrites the store pointer, so a test that makes several stores must destroy the previous
    // one first. The callback counters are not reset and add up over the stores of one test.
    CoreStore *make(uint32_t kind = CORE_KEY_EXPLICIT, uint64_t first = 0, uint64_t count = 0, uint32_t flags = 0)
    {
        CoreStoreConfig config = store_config(GetParam() | flags, kind, first, count, &callbacks);
        store = core_store_create(&config);
        return store;
    }
    // Destroy comes before the comparison because it also has to run the callback for items still
    // in the store. Tests that destroyed their store already arrive here with a null pointer.
    void TearDown() override
    {
        core_store_destroy(&store);
        EXPECT_EQ(callbacks.created.load(), callbacks.destroyed.load()) << "every item is destroyed once";
    }
    // The total covers the references of every thread, not just the caller's, and is read under
    // the lock because other threads may change it.
    int64_t readers()
    {
        core_store_lock(store);
        int64_t total = store->reader_total;
        core_store_unlock(store);
        return total;
    }

    Callbacks callbacks;
    CoreStore *store = nullptr;
};

TEST_P(CoreStoreModes, ExistingLiveKeyIsReturnedWithoutCallingCreate)
{
    ASSERT_NE(make(), nullptr);
    CoreName key = name("alpha");
    CoreName ref = name("owner");
    CoreStoreItem *first = nullptr, *second = nullptr;
    ASSERT_EQ(core_store_insert(store, &key, &ref, nullptr, &first, 0), CORE_OK);
    EXPECT_STREQ(first->key.text, "alpha");
    EXPECT_STREQ(first->ref.text, "owner");
    // The last argument asks for a reference on the returned item. It is 1 here and 0 in the first
    // insert, which is why the reader total is 1 and a single release balances it.
    EXPECT_EQ(core_store_insert(store, &key, nullptr, nullptr, &second, 1), CORE_EXISTS);
    EXPECT_EQ(second, first);
    EXPECT_EQ(callbacks.created.load(), 1);
    EXPECT_EQ(store->live, 1u);
    EXPECT_EQ(readers(), 1) << "take_ref holds a reference on EXISTS too";
    core_store_lock(store);
    EXPECT_EQ(core_store_find(store, key.key), first);
    EXPECT_EQ(core_store_release(store), 0);
    core_store_unlock(store);
}

// A plain remove moves the deleted item to another key, so "a" can be inserted again at once and a
// second remove finds nothing. The keep-key variant leaves the item under "b", and inserts of "b"
// fail with CORE_ERR_DELETING until it has been reclaimed.
TEST_P(CoreStoreModes, RemovedKeyIsFreeAtOnceKeptKeyOnlyAfterReclaim)
{
    ASSERT_NE(make(), nullptr);
    CoreName a = name("a"), b = name("b");
    CoreStoreItem *item = nullptr;
    ASSERT_EQ(core_store_insert(store, &a, nullptr, nullptr, &item, 0), CORE_OK);
    ASSERT_EQ(core_store_insert(store, &b, nullptr, nullptr, &item, 0), CORE_OK);
    // Our reference keeps the reclaimer away, so the deleted items stay.
    core_store_lock(store);
    core_store_acquire(store);
    core_store_unlock(store);

    EXPECT_EQ(core_store_remove(store, a.key), CORE_OK);
    EXPECT_EQ(core_store_remove(store, a.key), CORE_ERR_NOT_FOUND);
    EXPECT_EQ(core_store_insert(store, &a, nullptr, nullptr, &item, 0), CORE_OK);

    EXPECT_EQ(core_store_remove_keep_key(store, b.key), CORE_OK);
    EXPECT_EQ(core_store_insert(store, &b, nullptr, nullptr, &item, 0), CORE_ERR_DELETING);
    EXPECT_EQ(item, nullptr);
    core_store_lock(store);
    CoreStoreItem *held = core_store_find(store, b.key);
    ASSERT_NE(held, nullptr) << "a deleted item stays findable until reclaim";
    EXPECT_TRUE(held->state & CORE_ITEM_DELETED);
    // Two inserts, one removal, one insert and one more removal give 2 - 1 + 1 - 1 = 1: the second
    // "a". The old "a" and "b" are deleted but still linked.
    EXPECT_EQ(store->live, 1u);
    core_store_release(store);
    core_store_unlock(store);

    ASSERT_TRUE(all_deleted_reclaimed(store));
    // Destroy callbacks run after the unlink, outside the lock.
    EXPECT_TRUE(wait_until([&] { return callbacks.destroyed.load() == 2; }));
    EXPECT_EQ(core_store_insert(store, &b, nullptr, nullptr, &item, 0), CORE_OK);
}

// After 1, 2 and 3 are given and 2 is removed, the default store hands out 2 again, while a
// sequential one carries on with 4.
TEST_P(CoreStoreModes, GeneratedKeysReuseTheLowestFreeNumberUnlessSequential)
{
    const struct {
        uint32_t flags;
        uint64_t after_reclaim;
    } cases[] = {{0, 2}, {CORE_STORE_SEQUENTIAL, 4}};
    for (const auto &c : cases) {
        ASSERT_NE(make(CORE_KEY_U64, 1, 1000, c.flags), nullptr);
        std::vector<uint64_t> given;
        for (int i = 0; i < 3; ++i) {
            CoreStoreItem *item = nullptr;
            ASSERT_EQ(core_store_insert(store, nullptr, nullptr, nullptr, &item, 0), CORE_OK);
            given.push_back(key_number(item, 8));
        }
        EXPECT_EQ(given, (std::vector<uint64_t>{1, 2, 3}));
        // Keys are passed as 32 bytes. A u64 key fills the first eight with the most significant
        // byte first, so the number 2 sits in byte 7 and the rest are zero.
        uint8_t two[32] = {};
        two[7] = 2;
        ASSERT_EQ(core_store_remove(store, two), CORE_OK);
        // A removed item moves to another number of the range and occupies it until reclaim.
        // Waiting leaves just 1 and 3 in use, so the next number is predictable.
        ASSERT_TRUE(all_deleted_reclaimed(store));
        CoreStoreItem *item = nullptr;
        ASSERT_EQ(core_store_insert(store, nullptr, nullptr, nullptr, &item, 0), CORE_OK);
        EXPECT_EQ(key_number(item, 8), c.after_reclaim) << "flags " << c.flags;
        core_store_destroy(&store);
    }
}

// Ranges ending at the top of their type show overflow errors: UINT64_MAX - 1 with count 2 has an
// end of 2^64, which wraps to 0, yet both numbers must be given out. The u8 row gives 250 to 255
// and then refuses.
TEST_P(CoreStoreModes, FullRangeRefusesOnlyAfterGivingOutTheLastNumber)
{
    const struct {
        const char *purpose;
        uint32_t kind;
        uint64_t first, count;
        uint32_t flags;
        const char *last_key_hex;  // first bytes of the last key
    } cases[] = {
        {"u8 at the top", CORE_KEY_U8, 250, 6, 0, "FF00"},
        {"u16 at the top", CORE_KEY_U16, 0xFFFE, 2, 0, "FFFF00"},
        {"u64 at the top, sequential", CORE_KEY_U64, UINT64_MAX - 1, 2, CORE_STORE_SEQUENTIAL,
         "FFFFFFFFFFFFFFFF00"},
        {"hex64", CORE_KEY_HEX64, 0x9, 3, 0, "3030303030303030303030303030304200"},
    };
    for (const auto &c : cases) {
        ASSERT_NE(make(c.kind, c.first, c.count, c.flags), nullptr) << c.purpose;
        CoreStoreItem *item = nullptr;
        for (uint64_t i = 0; i < c.count; ++i)
            ASSERT_EQ(core_store_insert(store, nullptr, nullptr, nullptr, &item, 0), CORE_OK) << c.purpose;
        // The trailing 00 in the expected text checks that the byte after the number is zero. The
        // hex64 row gives 9, A and B. Its key is sixteen ASCII digits, so the last one is fifteen
        // times 30 followed by 42, the code of 'B'.
        EXPECT_EQ(std::string(item->key.hex).substr(0, strlen(c.last_key_hex)), c.last_key_hex) << c.purpose;
        EXPECT_EQ(core_store_insert(store, nullptr, nullptr, nullptr, &item, 0), CORE_ERR_NO_SPACE) << c.purpose;
        // item still pointed at the last good insert, so this shows that a failed insert clears
        // the output pointer.
        EXPECT_EQ(item, nullptr);
        EXPECT_EQ(store->live, c.count) << c.purpose;
        core_store_destroy(&store);
    }
}

TEST_P(CoreStoreModes, RefusedInsertsLeaveNoTrace)
{
    ASSERT_NE(make(), nullptr);
    CoreName key = name("refused");
    int refuse = -1;
    CoreStoreItem *item = nullptr;
    // take_ref is 1 to show that a refused insert also leaves no reader reference behind. The
    // later insert with the same key succeeds, so the refusal did not keep the key occupied
    // either.
    EXPECT_EQ(core_store_insert(store, &key, nullptr, &refuse, &item, 1), CORE_ERR);
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(callbacks.destroyed.load(), 1) << "destroy sees the half-made item";
    EXPECT_EQ(store->items, 0u);
    EXPECT_EQ(readers(), 0);
    EXPECT_EQ(core_store_insert(store, nullptr, nullptr, nullptr, &item, 0), CORE_ERR) << "explicit store, no key";
    EXPECT_EQ(core_store_insert(store, &key, nullptr, nullptr, &item, 0), CORE_OK);
    core_store_destroy(&store);

    ASSERT_NE(make(CORE_KEY_U8, 0, 10), nullptr);
    EXPECT_EQ(core_store_insert(store, &key, nullptr, nullptr, &item, 0), CORE_ERR) << "generated store, key given";
    EXPECT_EQ(store->items, 0u);
}

TEST_P(CoreStoreModes, WalkSkipsRemovedItemsAndFreesThemOnlyAfterItEnds)
{
    ASSERT_NE(make(), nullptr);
    for (const char *k : {"k1", "k2", "k3", "k4", "k5"}) {
        CoreName key = name(k);
        CoreStoreItem *item;
        ASSERT_EQ(core_store_insert(store, &key, nullptr, nullptr, &item, 0), CORE_OK);
    }
    std::vector<std::string> visited;
    // The first call takes one reference for the whole walk, and the next call that returns null
    // gives it back. The loop therefore runs to its end without a break.
    for (CoreStoreItem *it = core_store_first(store); it != nullptr; it = core_store_next(store, it, 1)) {
        visited.push_back(it->key.text);
        // Both removals hit items the walk has yet to reach, one through each kind of remove. k2
        // gets a new key that may sort anywhere and k4 keeps its place, and neither may be
        // visited.
        if (visited.size() == 1) {
            core_store_remove(store, name("k2").key);
            core_store_remove_keep_key(store, name("k4").key);
        }
        EXPECT_EQ(core_store_reclaim(store), CORE_ERR_BUSY) << "the walk's reference blocks reclaim";
        EXPECT_EQ(reinterpret_cast<TestItem *>(it)->magic, kAlive);
        EXPECT_EQ(callbacks.destroyed.load(), 0);
    }
    EXPECT_EQ(visited, (std::vector<std::string>{"k1", "k3", "k5"}));
    EXPECT_EQ(readers(), 0) << "the call that returned NULL released the walk's reference";
    ASSERT_TRUE(all_deleted_reclaimed(store));
    // Destroy callbacks run after the unlink, outside the lock.
    EXPECT_TRUE(wait_until([&] { return callbacks.destroyed.load() == 2; }));
}

TEST_P(CoreStoreModes, WalkWhoseItemsRemoveThemselvesVisitsEveryItemOnce)
{
    // Explicit keys move to random text, generated ones to a random number
    // of the range: either may land ahead of or behind the walk.
    const struct {
        const char *purpose;
        uint32_t kind;
        uint64_t count;
    } cases[] = {{"explicit", CORE_KEY_EXPLICIT, 0}, {"u16", CORE_KEY_U16, 400}};
    for (const auto &c : cases) {
        ASSERT_NE(make(c.kind, 0, c.count), nullptr);
        std::set<std::string> inserted;
        for (int i = 0; i < 300; ++i) {
            CoreName key = name("item-" + std::to_string(1000 + i));
            CoreStoreItem *item;
            ASSERT_EQ(core_store_insert(store, c.kind == CORE_KEY_EXPLICIT ? &key : nullptr, nullptr, nullptr,
                                        &item, 0),
                      CORE_OK);
            inserted.insert(item->key.hex);
        }
        std::vector<std::string> visited;
        for (CoreStoreItem *it = core_store_first(store); it != nullptr; it = core_store_next(store, it, 1)) {
            // Recorded before the removal, which changes the item's key.
            visited.push_back(it->key.hex);
            uint8_t key[32];
            // The remove call gets a copy because the item's own key bytes are rewritten by the
            // removal.
            memcpy(key, it->key.key, 32);
            // An unsubscribing handler: removes its own entry mid-walk.
            ASSERT_EQ(core_store_remove(store, key), CORE_OK);
        }
        // The size check catches an item visited twice, the set check one that was missed, and the
        // sort check a walk that went backwards.
        EXPECT_EQ(visited.size(), inserted.size()) << c.purpose;
        EXPECT_EQ(std::set<std::string>(visited.begin(), visited.end()), inserted) << c.purpose;
        EXPECT_TRUE(std::is_sorted(visited.begin(), visited.end())) << c.purpose;
        EXPECT_EQ(store->live, 0u);
        core_store_destroy(&store);
    }
}

// The typed walks hold one reader reference while the body runs and give
// it back however they end; removed items are freed only after that.
TEST_P(CoreStoreModes, TypedWalkGivesBackItsReferenceHoweverItEnds)
{
    struct Case {
        const char *purpose;
        int items;
        std::function<bool(CoreStore *, TestItem *)> body;  // false: stop
        std::vector<int> visited;
        uint64_t freed;  // items the body removed
    };
    const auto remove_self = [](CoreStore *s, TestItem *item) {
        uint8_t key[CORE_NAME_KEY_SIZE];
        memcpy(key, item->header.key.key, sizeof(key));
        EXPECT_EQ(core_store_remove(s, key), CORE_OK);
        // Calling reclaim directly makes the check independent of when the background reclaimer
        // happens to run.
        EXPECT_EQ(core_store_reclaim(s), CORE_ERR_BUSY) << "the walk's reference holds the removed item";
        EXPECT_EQ(item->magic, kAlive);
        return true;
    };
    const std::vector<Case> cases = {
        {"an empty store takes nothing", 0, [](CoreStore *, TestItem *) { return true; }, {}, 0},
        {"a full walk", 3, [](CoreStore *, TestItem *) { return true; }, {0, 1, 2}, 0},
        {"the body removes what it visits", 3, remove_self, {0, 1, 2}, 3},
        {"the body removes the next item, which is skipped", 3,
         [](CoreStore *s, TestItem *item) {
             // Item 0 removes k1 before the walk gets there, so the visited values are 0 and 2 and
             // one item is freed.
             if (item->value == 0) {
                 EXPECT_EQ(core_store_remove(s, name("k1").key), CORE_OK);
             }
             return true;
         },
         {0, 2}, 1},
        {"an early stop", 3, [](CoreStore *, TestItem *item) { return item->value != 1; }, {0, 1}, 0},
        {"an early stop after a removal", 3,
         [&](CoreStore *s, TestItem *item) { return remove_self(s, item) && item->value != 0; }, {0}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.purpose);
        ASSERT_NE(make(), nullptr);
        for (int i = 0; i < c.items; ++i) {
            CoreName key = name("k" + std::to_string(i));
            // i is both the key suffix and the create argument, so a visited value tells which key
            // it had. The null output pointer is allowed when the caller does not need the item.
            ASSERT_EQ(core_store_insert(store, &key, nullptr, &i, nullptr, 0), CORE_OK);
        }
        std::vector<int> visited;
        core_store_for_each<TestItem>(store, [&](TestItem *item) {
            visited.push_back(item->value);
            EXPECT_EQ(readers(), 1);
            return c.body(store, item);
        });
        EXPECT_EQ(visited, c.visited);
        EXPECT_EQ(readers(), 0);
        // The store's own statistics are used because callbacks.destroyed keeps adding up from one
        // case to the next, while these counts start afresh with each store.
        EXPECT_TRUE(wait_until([&] {
            CoreStoreStats stats;
            core_store_stats(store, &stats);
            return stats.items_freed == c.freed;
        })) << "the removed items are freed once the walk ends";
        core_store_destroy(&store);
    }
}

TEST_P(CoreStoreModes, FindIfHandsTheWalksReferenceToTheItemItFound)
{
    ASSERT_NE(make(), nullptr);
    for (int i = 0; i < 3; ++i) {
        CoreName key = name("k" + std::to_string(i));
        ASSERT_EQ(core_store_insert(store, &key, nullptr, &i, nullptr, 0), CORE_OK);
    }
    int asked = 0;
    {
        // k0 is refused and k1 accepted, so the predicate runs twice. The walk's reference then
        // passes to the returned object and is dropped when that goes out of scope, which is why
        // the checks sit in a block of their own.
        const CoreStoreRef<TestItem> found = core_store_find_if<TestItem>(store, [&](TestItem *item) {
            ++asked;
            return item->value == 1;
        });
        ASSERT_TRUE(found);
        EXPECT_EQ(found->value, 1);
        EXPECT_EQ(asked, 2) << "the search stops at the first match";
        EXPECT_EQ(readers(), 1);
        ASSERT_EQ(core_store_remove(store, name("k1").key), CORE_OK);
        EXPECT_EQ(core_store_reclaim(store), CORE_ERR_BUSY) << "the found item stays while its reference is held";
        EXPECT_EQ(found->magic, kAlive);
    }
    EXPECT_EQ(readers(), 0);
    EXPECT_FALSE(core_store_find_if<TestItem>(store, [](TestItem *item) { return item->value == 9; }));
    EXPECT_EQ(readers(), 0) << "a search that finds nothing holds nothing";
    // A null store is accepted and yields an empty result.
    EXPECT_FALSE(core_store_find_if(nullptr, [](CoreStoreItem *) { return true; }));
}

// With 256 items in a u8 range there is no spare number for the first removed item to move to. The
// removals must succeed all the same and bring the live count down to 0.
TEST_P(CoreStoreModes, RemovalsFromAFullU8RangeEndWithTheItemsDeleted)
{
    ASSERT_NE(make(CORE_KEY_U8, 0, 256), nullptr);
    CoreStoreItem *item;
    for (int i = 0; i < 256; ++i) ASSERT_EQ(core_store_insert(store, nullptr, nullptr, nullptr, &item, 0), CORE_OK);
    for (int k = 0; k < 256; ++k) {
        uint8_t key[32] = {static_cast<uint8_t>(k)};
        ASSERT_EQ(core_store_remove(store, key), CORE_OK) << k;
    }
    EXPECT_EQ(store->live, 0u);
    ASSERT_TRUE(all_deleted_reclaimed(store));
    // Destroy callbacks run after the unlink, outside the lock.
    EXPECT_TRUE(wait_until([&] { return callbacks.destroyed.load() == 256; }));
}

TEST_P(CoreStoreModes, SequentialRemovalsNeverParkOnNumbersNotYetGiven)
{
    ASSERT_NE(make(CORE_KEY_U8, 0, 256, CORE_STORE_SEQUENTIAL), nullptr);
    // Keep the removed items (and the numbers they move to) around.
    core_store_lock(store);
    core_store_acquire(store);
    core_store_unlock(store);
    CoreStoreItem *item;
    // Numbers 0 to 127 are given out and the 64 even ones removed, with the reference keeping
    // those items linked. If one had moved to, say, 200, the later insert due to receive 200 would
    // find it taken.
    for (int i = 0; i < 128; ++i) ASSERT_EQ(core_store_insert(store, nullptr, nullptr, nullptr, &item, 0), CORE_OK);
    for (int k = 0; k < 128; k += 2) {
        uint8_t key[32] = {static_cast<uint8_t>(k)};
        ASSERT_EQ(core_store_remove(store, key), CORE_OK);
    }
    for (int i = 128; i < 256; ++i) {
        ASSERT_EQ(core_store_insert(store, nullptr, nullptr, nullptr, &item, 0), CORE_OK) << i;
        EXPECT_EQ(item->key.key[0], i);
    }
    core_store_lock(store);
    core_store_release(store);
    core_store_unlock(store);
}

// Parameter 0 selects the list and CORE_STORE_TREE the tree. The lambda puts List or Tree into the
// test names in place of an index.
INSTANTIATE_TEST_SUITE_P(Index, CoreStoreModes, testing::Values(0u, CORE_STORE_TREE),
                         [](const testing::TestParamInfo<uint32_t> &info) {
                             return info.param == CORE_STORE_TREE ? std::string("Tree") : std::string("List");
                         });

TEST(CoreStore, CreateRefusesBadConfigs)
{
    Callbacks callbacks;
    struct Case {
        const char *purpose;
        CoreStoreConfig config;
    };
    // The u8 row ends at 200 + 57 - 1 = 256, one past the largest u8, and the u32 row starts one
    // past the largest u32. Rows 0, 5 and 6 are completed below by index, so moving a row means
    // changing those indexes too.
    std::vector<Case> cases = {
        {"item smaller than its header", store_config(0, CORE_KEY_EXPLICIT, 0, 0, &callbacks)},
        {"generated keys, count 0", store_config(0, CORE_KEY_U16, 0, 0, &callbacks)},
        {"unknown key kind", store_config(0, 6, 0, 10, &callbacks)},
        {"u8 range past 255", store_config(0, CORE_KEY_U8, 200, 57, &callbacks)},
        {"u32 first past the kind", store_config(0, CORE_KEY_U32, 1ull << 32, 1, &callbacks)},
        {"unknown executor", store_config(0, CORE_KEY_EXPLICIT, 0, 0, &callbacks)},
        {"unknown pool", store_config(0, CORE_KEY_EXPLICIT, 0, 0, &callbacks)},
    };
    cases[0].config.item_size = sizeof(CoreStoreItem) - 1;
    core_name_format(&cases[5].config.executor, "no.such.executor");
    core_name_format(&cases[6].config.pool, "no.such.pool");
    for (const Case &c : cases) EXPECT_EQ(core_store_create(&c.config), nullptr) << c.purpose;
    EXPECT_EQ(core_store_create(nullptr), nullptr);

    // The highest number is 0 + 256 - 1 = 255, so a count larger than any u8 value is still valid.
    CoreStoreConfig whole_u8 = store_config(0, CORE_KEY_U8, 0, 256, &callbacks);
    CoreStore *store = core_store_create(&whole_u8);
    EXPECT_NE(store, nullptr) << "the whole u8 range fits";
    core_store_destroy(&store);
    EXPECT_EQ(store, nullptr);
}

// A null or empty filter matches anything, and when both are given both must match. The last row
// passes the item's ref text as the key filter, showing that the two fields are not mixed up.
TEST(CoreStore, ItemMatchFiltersByKeyAndRef)
{
    CoreStoreItem item{};
    core_name_format(&item.key, "key");
    core_name_format(&item.ref, "ref");
    CoreName key = name("key"), ref = name("ref"), other = name("other"), empty{};
    const struct {
        const CoreName *key;
        const CoreName *ref;
        int match;
    } cases[] = {
        {nullptr, nullptr, 1}, {&empty, &empty, 1}, {&key, nullptr, 1}, {nullptr, &ref, 1},
        {&key, &ref, 1},       {&other, nullptr, 0}, {&key, &other, 0}, {&ref, nullptr, 0},
    };
    for (const auto &c : cases) EXPECT_EQ(core_store_item_match(nullptr, &item, c.key, c.ref), c.match);
}

// Unmatched releases: a thread that holds no reference must not lower the
// total another thread's reference keeps up.
class CoreStoreRelease : public testing::Test {
protected:
    void SetUp() override
    {
        CoreStoreConfig config = store_config(CORE_STORE_TREE, CORE_KEY_EXPLICIT, 0, 0, &callbacks);
        store = core_store_create(&config);
        ASSERT_NE(store, nullptr);
        ASSERT_EQ(core_store_insert(store, &key, nullptr, nullptr, &item, 0), CORE_OK);
    }
    void TearDown() override { core_store_destroy(&store); }

    Callbacks callbacks;
    CoreName key = name("held");
    CoreStoreItem *item = nullptr;
    CoreStore *store = nullptr;
};

TEST_F(CoreStoreRelease, UnmatchedReleaseNeitherWrapsTheTotalNorFreesAHeldItem)
{
    // The switch takes no store, so it applies beyond this one. It is turned back on below because
    // the debug death test relies on the abort.
    core_store_debug_abort_unmatched(false);
    Latch holding, done;
    // References are tracked per thread, so the held one has to belong to a real second thread.
    // holding reports that the reference is taken, and done lets the holder give it back once the
    // main thread has made its checks.
    std::thread holder([&] {
        core_store_lock(store);
        CoreStoreItem *found = core_store_find(store, key.key);
        core_store_acquire(store);
        core_store_unlock(store);
        holding.count_down();
        EXPECT_TRUE(done.wait());
        EXPECT_EQ(reinterpret_cast<TestItem *>(found)->magic, kAlive) << "freed while referenced";
        core_store_lock(store);
        EXPECT_EQ(core_store_release(store), 0);
        core_store_unlock(store);
    });
    EXPECT_TRUE(holding.wait());

    core_store_lock(store);
    // This thread holds nothing, so both releases return -1 and the total stays at the holder's 1.
    // Had they lowered it, the reclaim below could free an item in use.
    EXPECT_EQ(core_store_release(store), -1);
    EXPECT_EQ(core_store_release(store), -1);
    EXPECT_EQ(store->reader_total, 1);
    core_store_unlock(store);
    ASSERT_EQ(core_store_remove(store, key.key), CORE_OK);
    EXPECT_EQ(core_store_reclaim(store), CORE_ERR_BUSY);
    EXPECT_EQ(callbacks.destroyed.load(), 0);

    done.count_down();
    holder.join();
    core_store_debug_abort_unmatched(true);
    ASSERT_TRUE(all_deleted_reclaimed(store));
    // Destroy callbacks run after the unlink, outside the lock.
    EXPECT_TRUE(wait_until([&] { return callbacks.destroyed.load() == 1; }));
    core_store_lock(store);
    EXPECT_EQ(store->reader_total, 0);
    core_store_unlock(store);
}

TEST_F(CoreStoreRelease, UnmatchedReleaseAbortsInDebugBuilds)
{
    // The threadsafe style runs the test afresh in a child process, which suits a fixture whose
    // store may have other threads running. In builds with NDEBUG the statement is simply executed
    // and no death is expected.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEBUG_DEATH(
        {
            core_store_lock(store);
            core_store_release(store);
            core_store_unlock(store);
        },
        "holds no reference");
}

TEST(CoreStore, ReclaimingTenThousandItemsNeedsNoBackOff)
{
    Callbacks callbacks;
    CoreStoreConfig config = store_config(CORE_STORE_TREE, CORE_KEY_U32, 0, 1u << 20, &callbacks);
    config.flags |= CORE_STORE_SEQUENTIAL;
    CoreStore *store = core_store_create(&config);
    ASSERT_NE(store, nullptr);
    constexpr int kItems = 10000;
    CoreStoreItem *item;
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(core_store_insert(store, nullptr, nullptr, nullptr, &item, 0), CORE_OK);
    core_store_clear(store);
    ASSERT_TRUE(all_deleted_reclaimed(store));
    // A pass counts what it freed after the unlink, outside the lock.
    CoreStoreStats stats;
    EXPECT_TRUE(wait_until([&] {
        core_store_stats(store, &stats);
        return stats.items_freed == static_cast<uint64_t>(kItems);
    })) << stats.items_freed << " freed";
    // No reader is held at any point, so reclaim has no cause to back off. Fewer than 1000 passes
    // for 10000 items means more than ten items per pass on average, which rules out a pass for
    // each item.
    EXPECT_EQ(stats.reclaim_sleeps, 0u);
    EXPECT_LT(stats.reclaim_passes, static_cast<uint64_t>(kItems) / 10) << "many items per pass";
    core_store_destroy(&store);
    EXPECT_EQ(callbacks.destroyed.load(), kItems);
}

}  // namespace

namespace {

// A store that reclaims on an executor: removals wake the task, readers
// hold it off, and destroy cancels it.
TEST(CoreStoreExecutor, ReclaimRunsAsATask)
{
    // The registry has to run before an executor can be created, and the executor must exist
    // before the store, since a config naming an unknown one is refused.
    core_executor_registry_start();
    CoreName executor;
    core_name_format(&executor, "test.store.reclaim");
    ASSERT_EQ(core_executor_create(&executor), 0);

    Callbacks callbacks;
    CoreStoreConfig config = store_config(CORE_STORE_TREE, CORE_KEY_U32, 1, 1000, &callbacks);
    config.executor = executor;
    CoreStore *store = core_store_create(&config);
    ASSERT_NE(store, nullptr);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(core_store_insert(store, nullptr, nullptr, nullptr, nullptr, 0), CORE_OK);

    core_store_lock(store);
    core_store_acquire(store);  // a reader holds the removed items off
    core_store_unlock(store);
    // The walk holds a reference of its own on top of the explicit one. When the walk ends, the
    // explicit one still keeps the 100 removed items from being destroyed.
    for (CoreStoreItem *item = core_store_first(store); item != nullptr; item = core_store_next(store, item, 1))
        core_store_remove(store, item->key.key);
    // A sleep count above zero proves that the task did run and met the reader. Without this wait,
    // the zero destroy count below could just mean that the task had not started yet.
    EXPECT_TRUE(wait_until([&] {
        CoreStoreStats stats;
        core_store_stats(store, &stats);
        return stats.reclaim_sleeps > 0;
    })) << "the reader made the task back off";
    EXPECT_EQ(callbacks.destroyed.load(), 0);
    core_store_lock(store);
    core_store_release(store);
    core_store_unlock(store);

    EXPECT_TRUE(wait_until([&] { return callbacks.destroyed.load() == 100; }));
    // The store goes first because its reclaim task runs on this executor, which can then be
    // destroyed with result 0.
    core_store_destroy(&store);
    EXPECT_EQ(core_executor_destroy(&executor), 0);
}

}  // namespace
