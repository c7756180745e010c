// The process-wide object of a service class that starts itself on first
// use (the engine facade, the event pump, the notification centre).
//
// A class derives from PkProcessSingleton<Itself> (and from PkInitializer,
// whose initialize() it overrides), keeps its constructor private and
// befriends the base, which alone makes the one object. instance() may be
// called from any thread, as often as wanted: every call runs initialize(),
// and PkInitializer lets only the first one do the start-up, so the start
// happens on the thread of the first call. The object is never reset and
// lives until the process ends; the class's own shutdown() reaches it
// through singleton() without starting it. Nothing here throws except what
// initialize() throws, and std::bad_alloc on the first call.
#pragma once

#include <memory>

template <typename Service>
class PkProcessSingleton {
public:
    // The process's object; started by the first call.
    static std::shared_ptr<Service> instance()
    {
        std::shared_ptr<Service> object = singleton();
        object->initialize();
        return object;
    }

    PkProcessSingleton(const PkProcessSingleton &) = delete;
    PkProcessSingleton &operator=(const PkProcessSingleton &) = delete;

protected:
    PkProcessSingleton() = default;
    ~PkProcessSingleton() = default;

    // The object, made on the first call but not started.
    static std::shared_ptr<Service> &singleton()
    {
        // Never reset: an instance() after shutdown() finds the same object,
        // already started, rather than a second one that starts again.
        static std::shared_ptr<Service> object(new Service());
        return object;
    }
};
