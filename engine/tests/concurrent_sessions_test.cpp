// Sessions of one model on the processor, run on different threads at once,
// give each session's serial result, for every family of architectures and
// every road a caller takes into one; and a session's abort, reset and new
// stream leave another session of the model alone.
#include "concurrent_session_families.h"

namespace {

using concurrent_session_families::families;
using concurrent_session_families::stream_family;
using concurrent_sessions::Family;

class ConcurrentSessions : public ::testing::TestWithParam<Family> {};

TEST_P(ConcurrentSessions, EverySessionGivesItsSerialResult) {
    concurrent_sessions::expect_serial_results_together(GetParam(), AURALIS_BACKEND_CPU, "CPU", {});
}

INSTANTIATE_TEST_SUITE_P(Families, ConcurrentSessions, ::testing::ValuesIn(families()),
                         concurrent_sessions::family_name);

TEST(ConcurrentSessionsControl, AbortResetAndNewStreamLeaveTheOtherSessionAlone) {
    concurrent_sessions::expect_other_session_untouched(stream_family(), AURALIS_BACKEND_CPU, "CPU", 8);
}

}  // namespace
