// Allow-list addition, removal and snapshot; deny-list blocking, admission of new
// peers, the node-id check and the block-time session match.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "flowmesh/access_internal.h"
#include "core_fixture.h"

namespace {

// Builds a record whose unused bytes are all zero. An id of 64 characters fills its field
// completely, so code that reads ids must stop at the field's size and not look for a terminator.
CoreNetAdapter adapter_named(const char *id)
{
    CoreNetAdapter adapter = {};
    memcpy(adapter.id, id, std::min(strlen(id), sizeof(adapter.id)));  // 64 characters: no terminator
    // The description is derived from the id, such as "CCCC desc", which lets a test see whether a
    // moved slot brought its whole record along or just the id.
    snprintf(adapter.description, sizeof(adapter.description), "%s desc", id);
    return adapter;
}

// The fixture creates a core whose list starts as AAAA, BBBB, CCCC and a 64-character id, and
// holds one reference to it for the length of a test. The tests call the core's functions and then
// read allow_list directly.
class AllowList : public FlowmeshCoreTest {
protected:
    void SetUp() override
    {
        // The core system is started before the flowmesh core is created on top of it.
        ASSERT_EQ(core_system_start(0), CORE_OK);
        FlowmeshConfig config = test_config();
        const std::string long_id(64, 'L');
        const char *ids[] = {"AAAA", "BBBB", "CCCC", long_id.c_str()};
        for (size_t i = 0; i < 4; ++i) {
            config.adapters[i] = adapter_named(ids[i]);
            config.adapters[i].next = &config.adapters[0];  // the engine's chain: not copied
        }
        ASSERT_EQ(flowmesh_core_create(&config), CORE_OK);
        core = flowmesh_core_acquire();
        ASSERT_NE(core, nullptr);
    }
    void TearDown() override
    {
        // The reference taken in SetUp is given back before the base fixture does its own
        // tear-down.
        flowmesh_core_release(core);
        FlowmeshCoreTest::TearDown();
    }

    // Lists the ids by slot and drops the empty ones at the end. A gap in the middle would stay as
    // an empty string, so comparing this list also proves that the used slots are packed together.
    std::vector<std::string> slots()
    {
        std::vector<std::string> ids;
        for (const auto &slot : core->allow_list) ids.emplace_back(slot.id, strnlen(slot.id, sizeof(slot.id)));
        while (!ids.empty() && ids.back().empty()) ids.pop_back();
        return ids;
    }

    FlowmeshCore *core = nullptr;
};

// The cases run one after another on the same core, so each starts from the list the one before it
// left. Reordering or removing a row changes what the later rows should expect.
TEST_F(AllowList, RemovalMatchesTheWholeIdAndKeepsTheRestInOrder)
{
    const std::string long_id(64, 'L');
    const struct {
        const char *purpose;
        std::string id;
        CoreResult result;
        std::vector<std::string> after;
    } cases[] = {
        {"a prefix is not the name", "BBB", CORE_FAIL, {"AAAA", "BBBB", "CCCC", long_id}},
        {"a longer name is not the name", "BBBBB", CORE_FAIL, {"AAAA", "BBBB", "CCCC", long_id}},
        {"the second of four", "BBBB", CORE_OK, {"AAAA", "CCCC", long_id}},
        {"a 64-character id without terminator", long_id, CORE_OK, {"AAAA", "CCCC"}},
        {"gone already", "BBBB", CORE_FAIL, {"AAAA", "CCCC"}},
        {"an empty name matches no free slot", "", CORE_FAIL, {"AAAA", "CCCC"}},
        {"the first", "AAAA", CORE_OK, {"CCCC"}},
    };
    for (const auto &c : cases) {
        const CoreNetAdapter adapter = adapter_named(c.id.c_str());
        EXPECT_EQ(flowmesh_core_remove_adapter(core, &adapter), c.result) << c.purpose;
        EXPECT_EQ(slots(), c.after) << c.purpose;
    }
    // Moved slots carry their whole record and leave zeroes behind.
    EXPECT_STREQ(core->allow_list[0].description, "CCCC desc");
    const CoreNetAdapter zero = {};
    // Slot 1 held CCCC until the last removal. The whole record is compared with zero, not just
    // the id, so leftovers of a moved entry would be noticed.
    EXPECT_EQ(memcmp(&core->allow_list[1], &zero, sizeof(zero)), 0);
    EXPECT_EQ(flowmesh_core_remove_adapter(core, nullptr), CORE_FAIL);
}

TEST_F(AllowList, AdditionTakesTheSlotAfterTheLastUsedUntilNoneIsFree)
{
    const std::string long_id(64, 'L');
    const CoreNetAdapter second = adapter_named("BBBB");
    ASSERT_EQ(flowmesh_core_remove_adapter(core, &second), CORE_OK);
    // The gap the removal closed is not reused out of order: the new entry
    // follows the last used slot, with the caller's link word left behind.
    CoreNetAdapter added = adapter_named("EEEE");
    // The link points at a local variable of this test; if the core kept it, the list would hold a
    // pointer into a stack frame that goes away.
    added.next = &added;
    EXPECT_EQ(flowmesh_core_add_adapter(core, &added), CORE_OK);
    EXPECT_EQ(slots(), (std::vector<std::string>{"AAAA", "CCCC", long_id, "EEEE"}));
    EXPECT_STREQ(core->allow_list[3].description, "EEEE desc");
    EXPECT_EQ(core->allow_list[3].next, nullptr);

    // Four slots are in use at this point, numbers 0 to 3, so counting from 4 fills exactly the
    // ones that remain.
    for (uint32_t i = 4; i < FLOWMESH_ADAPTER_SLOTS; ++i) {
        const CoreNetAdapter filler = adapter_named(("F" + std::to_string(i)).c_str());
        ASSERT_EQ(flowmesh_core_add_adapter(core, &filler), CORE_OK) << i;
    }
    const std::vector<std::string> full = slots();
    ASSERT_EQ(full.size(), size_t{FLOWMESH_ADAPTER_SLOTS});
    const CoreNetAdapter one_more = adapter_named("GGGG");
    EXPECT_EQ(flowmesh_core_add_adapter(core, &one_more), CORE_FAIL);
    // The call that takes no core argument gives the same answer on a full list, and neither
    // attempt may disturb the entries already there.
    EXPECT_EQ(flowmesh_add_adapter(&one_more), CORE_FAIL);
    EXPECT_EQ(slots(), full);

    // A record without an id would read as a free slot.
    const CoreNetAdapter no_id = {};
    // The list is still full here, yet the answer is CORE_ERR_INVALID and not CORE_FAIL: the id is
    // checked before a free slot is looked for.
    EXPECT_EQ(flowmesh_add_adapter(&no_id), CORE_ERR_INVALID);
    EXPECT_EQ(flowmesh_core_add_adapter(core, nullptr), CORE_FAIL);
}

TEST_F(AllowList, SnapshotCopiesEverySlotWithoutItsLink)
{
    FlowmeshConfig copy;
    // The target is filled with a pattern first, so a slot or a link that the snapshot skipped
    // would show up as 0xEE bytes instead of passing as empty.
    memset(&copy, 0xEE, sizeof(copy));
    flowmesh_core_snapshot_adapters(core, &copy);
    for (uint32_t i = 0; i < FLOWMESH_ADAPTER_SLOTS; ++i) {
        EXPECT_EQ(copy.adapters[i].next, nullptr) << i;
        // The full id field is compared rather than the text, because the id in slot 3 has no
        // terminator.
        EXPECT_EQ(memcmp(copy.adapters[i].id, core->allow_list[i].id, sizeof(copy.adapters[i].id)), 0) << i;
    }
    EXPECT_STREQ(copy.adapters[2].id, "CCCC");
    // Slot 4 is the first one SetUp did not fill; it must be copied as empty, not left as it was.
    EXPECT_EQ(copy.adapters[4].id[0], '\0');
}

// Both the address and the port are stored in network byte order. A port of 0 stays 0, which the
// address entries below rely on to mean any port.
CoreUdpAddr addr(const char *ip, uint16_t port)
{
    CoreUdpAddr a = {};
    inet_pton(AF_INET, ip, &a.address);
    a.port = htons(port);
    return a;
}

// Both helpers hold a reference to the current core for a single call, so a test is free to
// destroy the core afterwards without a reference left over.
class DenyList : public FlowmeshCoreTest {
protected:
    CoreResult admit(const CoreUdpAddr &peer, const CoreUdpAddr &endpoint)
    {
        FlowmeshCore *core = flowmesh_core_acquire();
        CoreResult result = flowmesh_core_admit_peer(core, &peer, &endpoint);
        flowmesh_core_release(core);
        return result;
    }
    CoreResult check(const CoreName &id)
    {
        FlowmeshCore *core = flowmesh_core_acquire();
        CoreResult result = flowmesh_core_check_node(core, id.key);
        flowmesh_core_release(core);
        return result;
    }
};

TEST_F(DenyList, EmptyKeysAreRefusedAndNothingIsBlockedWithoutACore)
{
    const CoreUdpAddr none = {};
    const CoreName nobody = {};
    EXPECT_EQ(flowmesh_block_endpoint(&none), CORE_ERR_INVALID);
    EXPECT_EQ(flowmesh_block_address(&none), CORE_ERR_INVALID);
    EXPECT_EQ(flowmesh_block_node(&nobody), CORE_ERR_INVALID);
    EXPECT_EQ(flowmesh_block_endpoint(nullptr), CORE_ERR_INVALID);
    // This peer has no endpoint, so its endpoint is all zero. Had one of the refused empty keys
    // been stored after all, it could match here and turn the peer away.
    EXPECT_EQ(admit(addr("10.0.0.1", 5000), none), CORE_OK);

    // The keys below are sound, so the answer changes from CORE_ERR_INVALID to CORE_ERR: there is
    // no core to hold the entry.
    flowmesh_core_destroy();
    const CoreUdpAddr a = addr("10.0.0.1", 0);
    const CoreName n = core_name_of("node");
    EXPECT_EQ(flowmesh_block_address(&a), CORE_ERR);
    EXPECT_EQ(flowmesh_block_endpoint(&a), CORE_ERR);
    EXPECT_EQ(flowmesh_block_node(&n), CORE_ERR);
}

TEST_F(DenyList, AdmissionFollowsTheKindOfEachEntry)
{
    // One address is blocked with port 0 and the other with port 5000, to tell an entry for a
    // whole host from an entry for one port on it.
    const CoreUdpAddr any_port = addr("10.0.0.1", 0), one_port = addr("10.0.0.2", 5000),
                      endpoint = addr("198.51.100.7", 6000);
    const CoreName blocked_node = core_name_of("blocked.node");
    ASSERT_EQ(flowmesh_block_address(&any_port), CORE_OK);
    ASSERT_EQ(flowmesh_block_address(&one_port), CORE_OK);
    ASSERT_EQ(flowmesh_block_endpoint(&endpoint), CORE_OK);
    ASSERT_EQ(flowmesh_block_node(&blocked_node), CORE_OK);

    const CoreUdpAddr none = {};
    const struct {
        const char *purpose;
        CoreUdpAddr peer, endpoint;
        CoreResult result;
    } cases[] = {
        {"address with port 0: every port", addr("10.0.0.1", 1), none, CORE_FAIL},
        {"address with port 0: another port", addr("10.0.0.1", 65535), none, CORE_FAIL},
        {"address with a port: that port", addr("10.0.0.2", 5000), none, CORE_FAIL},
        {"address with a port: another port", addr("10.0.0.2", 5001), none, CORE_OK},
        {"endpoint: address and port equal", addr("10.0.0.9", 1), endpoint, CORE_FAIL},
        {"endpoint: another port", addr("10.0.0.9", 1), addr("198.51.100.7", 6001), CORE_OK},
        {"endpoint entry against a data address", addr("198.51.100.7", 6000), none, CORE_OK},
        {"an unrelated peer", addr("10.0.0.3", 5000), addr("198.51.100.8", 6000), CORE_OK},
    };
    for (const auto &c : cases) EXPECT_EQ(admit(c.peer, c.endpoint), c.result) << c.purpose;

    // Node ids are checked when the identity arrives, not at admission.
    EXPECT_EQ(check(blocked_node), CORE_ERR_REFUSED);
    EXPECT_EQ(check(core_name_of("other.node")), CORE_OK);
}

// Entries are not merged by key, so the live count goes up with each call and cannot be read as a
// number of distinct peers.
TEST_F(DenyList, BlockingTheSameKeyTwiceAddsTwoEntries)
{
    const CoreUdpAddr a = addr("10.0.0.1", 0);
    ASSERT_EQ(flowmesh_block_address(&a), CORE_OK);
    ASSERT_EQ(flowmesh_block_address(&a), CORE_OK);
    FlowmeshCore *core = flowmesh_core_acquire();
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core->deny->live, 2u);
    flowmesh_core_release(core);
}

// This calls the matching rule directly on entries built by hand, with no core. Unlike admission,
// the rule also looks at the node id, since a live session already has one.
TEST(DenyMatch, BlockTimeRuleForLiveSessions)
{
    FlowmeshDenyEntry endpoint = {}, any_port = {}, one_port = {}, by_node = {};
    // Each entry sets the fields of one kind and leaves the rest zero. The address entry without a
    // port matches 1:99 as well as 1:10, while the one with port 10 matches 1:10 and not 1:11.
    endpoint.endpoint_address = 7;
    endpoint.endpoint_port = 70;
    any_port.address = 1;
    one_port.address = 1;
    one_port.port = 10;
    core_name_format(&by_node.node_id, "n1");
    const CoreName n1 = core_name_of("n1"), n2 = core_name_of("n2");
    const struct {
        const char *purpose;
        const FlowmeshDenyEntry *entry;
        CoreUdpAddr peer, endpoint;
        const CoreName *node;
        int matches;
    } cases[] = {
        {"endpoint equal", &endpoint, {1, 10}, {7, 70}, &n1, 1},
        {"endpoint port differs", &endpoint, {1, 10}, {7, 71}, &n1, 0},
        {"address, any port", &any_port, {1, 99}, {}, &n1, 1},
        {"address, other address", &any_port, {2, 10}, {}, &n1, 0},
        {"address and port", &one_port, {1, 10}, {}, &n1, 1},
        {"address, other port", &one_port, {1, 11}, {}, &n1, 0},
        {"node id", &by_node, {1, 10}, {7, 70}, &n1, 1},
        {"other node id", &by_node, {1, 10}, {7, 70}, &n2, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(flowmesh_deny_matches_session(c.entry, &c.peer, &c.endpoint, c.node), c.matches) << c.purpose;
}

}  // namespace
