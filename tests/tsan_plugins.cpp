// Under ThreadSanitizer every test program loads GStreamer's plug-ins from
// the folder tests/CMakeLists.txt makes (all the system's but the camera
// plug-in, whose provider thread races inside GLib; the reason is there),
// with a registry file of its own beside it, so that the usual registry is
// not rebuilt at every switch between a sanitizer's build and another's.
// Set before main(), so before anything starts GStreamer; a folder or
// registry that the caller's environment names already is kept.
#include <cstdlib>

namespace
{

__attribute__((constructor)) void use_the_race_detectors_plugin_folder()
{
    setenv("GST_PLUGIN_SYSTEM_PATH_1_0", VELTRANA_TSAN_PLUGIN_DIR, 0);
    setenv("GST_REGISTRY_1_0", VELTRANA_TSAN_PLUGIN_DIR ".registry", 0);
}

}  // namespace
