#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "services/listeners.h"

namespace {

struct ListedProbe {
    explicit ListedProbe(int tag) : tag(tag) {}
    int tag;
    std::function<void()> hook;  // runs inside the call
};

using ProbeList = PkListenerList<ListedProbe>;

std::vector<int> call_listed_probes(const ProbeList &list)
{
    std::vector<int> heard;
    list.forEach([&](ListedProbe &probe) {
        heard.push_back(probe.tag);
        if (probe.hook) probe.hook();
    });
    return heard;
}

}  // namespace

// Registration order, duplicates, and which entry a removal takes.
TEST(PkListenerList, AddAndRemoveKeepRegistrationOrder)
{
    auto a = std::make_shared<ListedProbe>(1);
    auto b = std::make_shared<ListedProbe>(2);
    auto c = std::make_shared<ListedProbe>(3);
    struct Case {
        const char *purpose;
        std::function<void(ProbeList &)> steps;
        std::vector<int> heard;
    };
    const Case cases[] = {
        {"in registration order", [&](ProbeList &l) { l.add(a); l.add(b); l.add(c); }, {1, 2, 3}},
        {"a duplicate is called once per entry", [&](ProbeList &l) { l.add(a); l.add(b); l.add(a); }, {1, 2, 1}},
        {"a removal takes the first entry only",
         [&](ProbeList &l) { l.add(a); l.add(b); l.add(a); l.remove(a); }, {2, 1}},
        {"removing what is not listed changes nothing", [&](ProbeList &l) { l.add(a); l.remove(b); }, {1}},
        {"a null listener is never listed", [&](ProbeList &l) { l.add(nullptr); l.add(b); l.remove(nullptr); }, {2}},
        {"clear empties the list", [&](ProbeList &l) { l.add(a); l.add(b); l.clear(); l.add(c); }, {3}},
    };
    for (const Case &test : cases) {
        ProbeList list;
        test.steps(list);
        EXPECT_EQ(call_listed_probes(list), test.heard) << test.purpose;
        EXPECT_EQ(list.copy().size(), test.heard.size()) << test.purpose;
    }
}

// Changes made from inside a call take effect with the next round: a
// listener that removes itself while the list holds its last reference
// finishes its call alive, one removed by another is still called in this
// round, and one added meanwhile hears from the next round on. A lock held
// across the calls would deadlock here.
TEST(PkListenerList, ChangesFromInsideACallCountFromTheNextRound)
{
    ProbeList list;
    auto leaving = std::make_shared<ListedProbe>(1);
    auto removed = std::make_shared<ListedProbe>(3);
    auto added = std::make_shared<ListedProbe>(4);
    std::weak_ptr<ListedProbe> watch = leaving;
    std::string seenAlive;
    leaving->hook = [&list, &watch, &seenAlive] {
        list.remove(watch.lock());
        ListedProbe *self = watch.lock().get();
        seenAlive = self != nullptr && self->tag == 1 ? "alive" : "gone";
    };
    auto remover = std::make_shared<ListedProbe>(2);
    bool done = false;
    remover->hook = [&] {
        if (done) return;
        done = true;
        list.remove(removed);
        list.add(added);
    };
    list.add(leaving);
    list.add(remover);
    list.add(removed);
    leaving.reset();  // only the list holds it now

    EXPECT_EQ(call_listed_probes(list), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(seenAlive, "alive");
    EXPECT_TRUE(watch.expired()) << "released once its call returned";
    EXPECT_EQ(call_listed_probes(list), (std::vector<int>{2, 4}));
}
