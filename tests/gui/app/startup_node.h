// The node configuration as the program's start-up makes it on a first run
// (default settings through VeltranaApp::fillNodeConfig), on the test
// machine of the facade suites. Window and shell suites start from this, so
// that what they test is what the program really runs with; a suite changes
// a field only where it tests a user's choice or the engine's answer.
#pragma once

#include "app/application.h"
#include "services/settings.h"
#include "gui/services/engine_support.h"

namespace apptest {

inline void configure_startup_node(uint8_t last = 1)
{
    AppSettings firstRun;
    VeltranaApp::fillNodeConfig(firstRun, *PkConfig::instance());
    facade_support::configure_test_machine(last);
}

// The facade started once per process on that configuration.
class StartupFacadeEnvironment : public facade_support::FacadeEnvironment {
public:
    void SetUp() override
    {
        configure_startup_node();
        facade_support::facade();
    }
};

}  // namespace apptest
