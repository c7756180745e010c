// The listener list of a service class: the objects that hear what the
// service tells, in the order they registered.
//
// PkListenerList<Listener> holds strong references, so a listener stays
// alive until it is removed. add, remove, copy and forEach may be called
// from any thread, also from inside a call that forEach makes: the list's
// lock is held only to change or copy the list, never while a listener
// runs. forEach calls a copy of the list taken when it begins; a listener
// removed meanwhile (itself or another) still gets that call and is kept
// alive through it, and one added meanwhile hears from the next forEach on.
// Nothing here throws except std::bad_alloc and the standard mutex errors;
// what a listener throws reaches the caller of forEach.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

template <typename Listener>
class PkListenerList {
public:
    using Entry = std::shared_ptr<Listener>;

    // Appends; a listener added twice is called twice. A null one is
    // ignored, so that no call finds an empty entry.
    void add(Entry listener)
    {
        if (!listener) return;
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back(std::move(listener));
    }

    // Removes the first entry of the same object, if any.
    void remove(const Entry &listener)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->get() == listener.get()) {
                entries.erase(it);
                return;
            }
        }
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        entries.clear();
    }

    std::vector<Entry> copy() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return entries;
    }

    // Calls call(Listener &) for every entry of a copy, in registration
    // order, on the calling thread, with no lock held.
    template <typename Call>
    void forEach(Call &&call) const
    {
        for (const Entry &listener : copy()) call(*listener);
    }

private:
    mutable std::mutex mutex;
    std::vector<Entry> entries;
};
