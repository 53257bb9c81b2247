// The ggml operations the architectures build on, on the Vulkan device (the
// software device in CI). An operation the device does not offer is
// reported and passes: the scheduler runs it on the CPU. An operation it
// offers must match its plain loop. No device is a failure.
#include <gtest/gtest.h>

#include <cstdio>

#include "op_probe.h"
#include "vulkan_device.h"

TEST(OpProbeVulkan, OfferedOperationsMatchThePlainLoop) {
    const OwnedBackend owned = first_vulkan_device();
    ASSERT_NE(owned, nullptr) << kNoVulkanDevice;
    ggml_backend_t device = owned.get();
    for (const op_probe::Case& c : op_probe::cases()) {
        const op_probe::Result r = op_probe::run(device, c);
        if (!r.supported) {
            std::printf("op probe on %s: %s is not offered\n", ggml_backend_name(device), c.op);
            continue;
        }
        std::printf("op probe on %s: %s is offered, largest error %.2g (allowed %.2g)\n", ggml_backend_name(device),
                    c.op, r.max_error, r.tolerance);
        EXPECT_LE(r.max_error, r.tolerance) << c.op;
    }
}
