// Sessions of one model on the software Vulkan device, run on different
// threads at once, give each session's serial result, for every family of
// architectures and every road a caller takes into one; and a session's
// abort, reset and new stream leave another session of the model alone.
#include "concurrent_session_families.h"

namespace {

using concurrent_session_families::families;
using concurrent_session_families::stream_family;
using concurrent_sessions::Family;

class ConcurrentSessionsVulkan : public ::testing::TestWithParam<Family> {};

TEST_P(ConcurrentSessionsVulkan, EverySessionGivesItsSerialResult) {
    // The software device is slow: two sessions, each once beside the other.
    concurrent_sessions::expect_serial_results_together(GetParam(), AURALIS_BACKEND_VULKAN, "lavapipe",
                                                        {.sessions = 2, .runs = 1, .repeat_serial = false});
}

INSTANTIATE_TEST_SUITE_P(Families, ConcurrentSessionsVulkan, ::testing::ValuesIn(families()),
                         concurrent_sessions::family_name);

TEST(ConcurrentSessionsVulkanControl, AbortResetAndNewStreamLeaveTheOtherSessionAlone) {
    concurrent_sessions::expect_other_session_untouched(stream_family(), AURALIS_BACKEND_VULKAN, "lavapipe", 1);
}

}  // namespace
