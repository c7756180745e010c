// AppWindowTest: the fixture of suites that build the program's own windows
// and dialogs: a fresh data folder (apptest::DataFolder), the test's
// application and its GTK application; skipped where GTK cannot start. A
// suite's own SetUp calls this one first and returns when IsSkipped().
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "gui/app/app_test_support.h"
#include "gui/toolkit/gtk_env.h"
#include "gui/toolkit/window_fixtures.h"

class AppWindowTest : public apptest::DataFolder {
protected:
    void SetUp() override
    {
        apptest::DataFolder::SetUp();
        const std::string why = pi_test_gtk_start();
        if (!why.empty()) GTEST_SKIP() << why;
        app = pi_test_application();
        gtkApp = pi_test_gtk_application(app);
    }

    Glib::RefPtr<PiApplication> app;
    Glib::RefPtr<Gtk::Application> gtkApp;
};
