// The first Vulkan device as an owned backend, or null when ggml sees none
// (on lavapipe only with GGML_VK_VISIBLE_DEVICES=0, which CTest sets).
#pragma once

#include <ggml-backend.h>
#include <ggml-vulkan.h>

#include <memory>

using OwnedBackend = std::unique_ptr<ggml_backend, decltype(&ggml_backend_free)>;

inline OwnedBackend first_vulkan_device() {
    return OwnedBackend(ggml_backend_vk_get_device_count() > 0 ? ggml_backend_vk_init(0) : nullptr, &ggml_backend_free);
}

inline constexpr const char* kNoVulkanDevice =
    "no Vulkan device: install mesa-vulkan-drivers and set GGML_VK_VISIBLE_DEVICES=0";
