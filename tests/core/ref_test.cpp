// The scoped holders of handle and store references: each case leaves the
// count where hand-written acquire/release code would have left it.
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "core/handle.h"
#include "core/store.h"
#include "runtime_parts_fixture.h"

namespace {

struct Object {
    int value;
};

// The header has to stay the first member, because the store hands out CoreStoreItem pointers that
// are cast to Item. The store is given sizeof(Item) so that value has room behind it.
struct Item {
    CoreStoreItem header;
    int value;
};

// Gives each test a table with one live handle and a store with one live and one removed item,
// both built on the runtime parts the base class starts.
class CoreRefTest : public CoreRuntimeParts<> {
protected:
    void SetUp() override
    {
        CoreRuntimeParts::SetUp();
        // A failed assertion in the base only returns from the base, so it has to be asked for
        // here before anything is built on top.
        if (HasFatalFailure()) return;
        table = core_handle_table_create();
        ASSERT_NE(table, nullptr);
        void *object = nullptr;
        // Creating the handle leaves one reference with the fixture. It is the 1 that the counts
        // below start from, and TearDown releases it.
        handle = core_handle_create(table, sizeof(Object), nullptr, &object);
        ASSERT_NE(handle, 0u);
        static_cast<Object *>(object)->value = 7;

        CoreStoreConfig config{};
        config.item_size = sizeof(Item);
        config.key_kind = CORE_KEY_EXPLICIT;
        config.flags = CORE_STORE_TREE;
        store = core_store_create(&config);
        ASSERT_NE(store, nullptr);
        core_name_format(&live, "live");
        core_name_format(&removed, "removed");
        core_name_format(&missing, "missing");
        CoreStoreItem *item = nullptr;
        ASSERT_EQ(core_store_insert(store, &live, nullptr, nullptr, &item, 0), CORE_OK);
        reinterpret_cast<Item *>(item)->value = 7;
        ASSERT_EQ(core_store_insert(store, &removed, nullptr, nullptr, &item, 0), CORE_OK);
        // Takes the item away but keeps its key, which gives the tests a key that is known and yet
        // leads to no item.
        ASSERT_EQ(core_store_remove_keep_key(store, removed.key), CORE_OK);
    }

    void TearDown() override
    {
        core_store_destroy(&store);
        // TearDown also runs after a failed SetUp, when there may be no table. The creator's
        // reference goes back before the table does.
        if (table != nullptr) {
            core_handle_release(table, handle);
            core_handle_table_destroy(&table);
        }
        CoreRuntimeParts::TearDown();
    }

    // The handle's references, the creator's included.
    uint64_t handle_references()
    {
        if (core_handle_acquire(table, handle) == nullptr) return 0;
        // The probe takes a reference of its own and gives it back, and the release returns what
        // remains. With just the creator's reference the count goes from 1 to 2 and 1 is returned.
        return core_handle_release(table, handle);
    }

    int64_t store_readers()
    {
        core_store_lock(store);
        // Read under the store's lock, as the field belongs to the store. Unlike the handle count
        // it starts at 0, because inserting leaves no reader behind.
        const int64_t total = store->reader_total;
        core_store_unlock(store);
        return total;
    }

    CoreHandleTable *table = nullptr;
    uint64_t handle = 0;
    CoreStore *store = nullptr;
    // The missing name is formatted but never inserted, so its key is unknown to the store.
    CoreName live{}, removed{}, missing{};
};

// The cases share one handle and run in order, and some leave a reference behind on purpose. The
// expected counts therefore build up, 1, 1, 1, 2, 3, 3, 3, and a case can't be moved or dropped
// without changing those after it.
TEST_F(CoreRefTest, HandleRefReleasesExactlyWhatItAcquired)
{
    struct Case {
        const char *purpose;
        std::function<void()> body;
        uint64_t references_after;  // the creator's reference is 1
    };
    std::vector<CoreHandleRef<Object>> handed_on;
    const std::vector<Case> cases = {
        {"released on an early return",
         [&] {
             // The inner lambda gives the early return a scope of its own, so the holder is
             // destroyed before the loop counts again.
             [&] {
                 CoreHandleRef<Object> ref(table, handle);
                 ASSERT_NE(ref.get(), nullptr);
                 EXPECT_EQ(ref->value, 7);
                 EXPECT_EQ(handle_references(), 2u);
                 if (ref->value == 7) return;
                 ADD_FAILURE() << "not reached";
             }();
         },
         1},
        {"a moved-from holder releases nothing, the new owner once",
         [&] {
             CoreHandleRef<Object> target;
             {
                 CoreHandleRef<Object> source(table, handle);
                 target = std::move(source);
                 EXPECT_FALSE(source);
             }
             EXPECT_EQ(handle_references(), 2u);
             EXPECT_EQ(target.handle(), handle);
         },
         1},
        {"moving into a holder releases what it held before",
         [&] {
             CoreHandleRef<Object> first(table, handle);
             CoreHandleRef<Object> second(table, handle);
             EXPECT_EQ(handle_references(), 3u);
             // Two holders and the creator make 3. The move frees the reference first had and
             // passes on that of second, which leaves 2.
             first = std::move(second);
             EXPECT_EQ(handle_references(), 2u);
         },
         1},
        {"a holder moved out of the scope keeps its reference",
         [&] { handed_on.push_back(CoreHandleRef<Object>(table, handle)); }, 2},
        {"release() hands the reference on, released by hand later",
         [&] {
             CoreHandleRef<Object> ref(table, handle);
             EXPECT_EQ(ref.release()->value, 7);
             EXPECT_EQ(ref.get(), nullptr);
         },
         3},
        {"reset() releases at once and only once",
         [&] {
             CoreHandleRef<Object> ref(table, handle);
             // The holder's reference is the fourth, next to the creator's, the one in handed_on
             // and the one from release(). Giving it back leaves 3, and the second call holds
             // nothing and returns 0.
             EXPECT_EQ(ref.reset(), 3u);
             EXPECT_EQ(ref.reset(), 0u);
             EXPECT_EQ(handle_references(), 3u);
         },
         3},
        {"an unknown handle, handle 0 or no table hold nothing",
         [&] {
             CoreHandleRef<Object> unknown(table, handle + 1);
             CoreHandleRef<Object> zero(table, 0);
             CoreHandleRef<Object> no_table(nullptr, handle);
             EXPECT_FALSE(unknown);
             EXPECT_EQ(zero.get(), nullptr);
             EXPECT_EQ(no_table.get(), nullptr);
         },
         3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.purpose);
        // A failed ASSERT inside a body returns from that lambda only, so the count is still
        // checked and the later cases still run.
        c.body();
        EXPECT_EQ(handle_references(), c.references_after);
    }
    // Clearing destroys the stored holder and takes the count from 3 to 2. The release by hand
    // then leaves the creator's 1 for TearDown.
    handed_on.clear();
    EXPECT_EQ(handle_references(), 2u);
    EXPECT_EQ(core_handle_release(table, handle), 1u);  // the one release() handed on
}

// As with the handles, the cases run in order on shared state and the expected reader counts build
// up: 0, 0, 0, 1, 1, 2, 2, 2.
TEST_F(CoreRefTest, StoreRefGivesBackExactlyTheReaderReferenceItHolds)
{
    struct Case {
        const char *purpose;
        std::function<void()> body;
        int64_t readers_after;
    };
    std::vector<CoreStoreRef<Item>> handed_on;
    const std::vector<Case> cases = {
        {"given back on an early return",
         [&] {
             [&] {
                 CoreStoreRef<Item> ref(store, live.key);
                 ASSERT_NE(ref.get(), nullptr);
                 EXPECT_EQ(store_readers(), 1);
                 if (ref->value == 7) return;
                 ADD_FAILURE() << "not reached";
             }();
         },
         0},
        {"a moved-from holder gives back nothing, the new owner once",
         [&] {
             CoreStoreRef<Item> target;
             {
                 CoreStoreRef<Item> source(store, live.key);
                 target = std::move(source);
                 EXPECT_FALSE(source);
             }
             EXPECT_EQ(store_readers(), 1);
         },
         0},
        {"moving into a holder gives back what it held before",
         [&] {
             CoreStoreRef<Item> first(store, live.key);
             CoreStoreRef<Item> second(store, live.key);
             first = std::move(second);
             EXPECT_EQ(store_readers(), 1);
         },
         0},
        {"a holder moved out of the scope keeps its reference",
         [&] { handed_on.push_back(CoreStoreRef<Item>(store, live.key)); }, 1},
        {"adopts the reference a walk took",
         [&] {
             // The walk returns the item with a reader reference already taken, and the holder
             // takes it over without adding one. With the one in handed_on that makes 2; a second
             // acquire would make it 3.
             CoreStoreRef<Item> first(store, core_store_first(store));
             EXPECT_EQ(first->value, 7);
             EXPECT_EQ(store_readers(), 2);
         },
         1},
        {"release() hands the reference on, given back by hand later",
         [&] {
             CoreStoreRef<Item> ref(store, live.key);
             EXPECT_EQ(ref.release()->value, 7);
             EXPECT_EQ(ref.get(), nullptr);
         },
         2},
        {"reset() gives back at once and only once",
         [&] {
             CoreStoreRef<Item> ref(store, live.key);
             // This holder's reference is the third, so the first reset brings the count back to 2
             // and the second must leave it there.
             ref.reset();
             ref.reset();
             EXPECT_EQ(store_readers(), 2);
         },
         2},
        // An unmatched give-back aborts in debug builds, so these also show
        // that nothing is given back.
        {"a missing key, a removed item or no store hold nothing",
         [&] {
             CoreStoreRef<Item> unknown(store, missing.key);
             CoreStoreRef<Item> gone(store, removed.key);
             CoreStoreRef<Item> no_store(nullptr, live.key);
             EXPECT_FALSE(unknown);
             EXPECT_EQ(gone.get(), nullptr);
             EXPECT_EQ(no_store.get(), nullptr);
         },
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.purpose);
        c.body();
        EXPECT_EQ(store_readers(), c.readers_after);
    }
    // Gives back the reference kept in the vector, so that with the unref below no reader is left
    // when TearDown destroys the store.
    handed_on.clear();
    EXPECT_EQ(core_store_unref(store), 0);  // the one release() handed on
}

}  // namespace
