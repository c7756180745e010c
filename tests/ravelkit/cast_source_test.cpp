// The screen cast source without a cast it can watch: it must refuse to
// start with an error a person can read, never wait for frames that cannot
// come. With a real cast it runs in tests/gui/services/screencast_test.cpp.
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "gst_support.h"

namespace {

struct Remote {
    const char *what;
    int fds[2];
    bool socket;  // else a pipe
};

TEST(ScreenCastSource, WithoutACastToWatchItFailsToStartWithAnError)
{
    ASSERT_TRUE(ravk_test_gst_setup());
    Remote cases[] = {
        {"no descriptor", {-1, -1}, false},
        {"a pipe, not a PipeWire remote", {-1, -1}, false},
        {"a socket whose peer is no PipeWire server", {-1, -1}, true},
    };
    ASSERT_EQ(pipe(cases[1].fds), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, cases[2].fds), 0);
    for (Remote &remote : cases) {
        SCOPED_TRACE(remote.what);
        GstElement *pipeline = gst_parse_launch("screencastsrc name=cast path=36 ! fakesink", nullptr);
        ASSERT_NE(pipeline, nullptr);
        GstElement *cast = gst_bin_get_by_name(GST_BIN(pipeline), "cast");
        g_object_set(cast, "fd", remote.fds[0], nullptr);
        gst_object_unref(cast);
        EXPECT_EQ(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
        GstBus *bus = gst_element_get_bus(pipeline);
        GstMessage *message = gst_bus_timed_pop_filtered(bus, 0, GST_MESSAGE_ERROR);
        ASSERT_NE(message, nullptr);
        GError *error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        EXPECT_EQ(std::string(error->message), "The screen cast cannot be watched");
        g_error_free(error);
        gst_message_unref(message);
        gst_object_unref(bus);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        for (int fd : remote.fds)
            if (fd >= 0) close(fd);
    }
}

}  // namespace
