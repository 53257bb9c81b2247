// ggml's Vulkan backend finds a device (the software device in CI) and
// computes a matrix product as a plain loop does. No device is a failure.
#include <ggml-vulkan.h>
#include <gtest/gtest.h>

#include "matmul_check.h"

TEST(GgmlSmokeVulkan, MatrixProductMatchesPlainLoop) {
    ASSERT_GT(ggml_backend_vk_get_device_count(), 0)
        << "no Vulkan device: install mesa-vulkan-drivers and set GGML_VK_VISIBLE_DEVICES=0";
    ggml_backend_t backend = ggml_backend_vk_init(0);
    ASSERT_NE(backend, nullptr);
    // The device may multiply in half precision: allow for its rounding.
    EXPECT_LT(matmul_check::max_error(backend, 33, 17, 67), 5e-2);
    ggml_backend_free(backend);
}
