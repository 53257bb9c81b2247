// Debian 12's software Vulkan driver (lavapipe of Mesa 22.3) reads freed
// memory when a process destroys a buffer it computed with and then computes
// again: its execution thread still holds the destroyed buffer's resource in
// the state of the last bound descriptors and releases it once more at the
// next rebind, which corrupts the heap. Every program that runs on that device
// in the tests links this file: it stands between ggml's Vulkan backend and
// the loader and keeps buffers and device memory alive until their device is
// destroyed, so the driver never sees a buffer vanish under its feet. The
// graphs, their allocation and every result are untouched.
//
// ggml reaches Vulkan through a dispatcher it fills from vkGetInstanceProcAddr
// and vkGetDeviceProcAddr, which these definitions stand in for (the
// executable's own symbols come first); every other function is the loader's.
// Only the few handle types used here are declared.
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

using VoidFunction = void (*)();
using Instance = void*;
using Device = void*;
using Handle = uint64_t;  // a non-dispatchable handle on a 64-bit machine
using InstanceProcAddr = VoidFunction (*)(Instance, const char*);
using DeviceProcAddr = VoidFunction (*)(Device, const char*);
using DestroyHandle = void (*)(Device, Handle, const void* allocator);
using DestroyDevice = void (*)(Device, const void* allocator);

InstanceProcAddr loader_instance_proc_addr() {
    static const auto function = reinterpret_cast<InstanceProcAddr>(dlsym(RTLD_NEXT, "vkGetInstanceProcAddr"));
    return function;
}

DeviceProcAddr loader_device_proc_addr() {
    static const auto function = reinterpret_cast<DeviceProcAddr>(dlsym(RTLD_NEXT, "vkGetDeviceProcAddr"));
    return function;
}

struct KeptHandle {
    Device device;
    Handle handle;
    DestroyHandle destroy;
    const void* allocator;
    bool is_buffer;
};

struct KeptHandles {
    std::mutex lock;
    std::vector<KeptHandle> handles;
};

KeptHandles& kept() {
    static KeptHandles* handles = new KeptHandles();  // outlives every static destructor
    return *handles;
}

void keep(Device device, Handle handle, const void* allocator, const char* destroy_name, bool is_buffer) {
    if (handle == 0) return;
    auto destroy = reinterpret_cast<DestroyHandle>(loader_device_proc_addr()(device, destroy_name));
    std::lock_guard<std::mutex> guard(kept().lock);
    kept().handles.push_back({device, handle, destroy, allocator, is_buffer});
}

void keep_buffer(Device device, Handle buffer, const void* allocator) {
    keep(device, buffer, allocator, "vkDestroyBuffer", true);
}

void keep_memory(Device device, Handle memory, const void* allocator) {
    keep(device, memory, allocator, "vkFreeMemory", false);
}

// Buffers go before the memory they were bound to, then the device itself.
void destroy_device(Device device, const void* allocator) {
    std::vector<KeptHandle> own;
    {
        std::lock_guard<std::mutex> guard(kept().lock);
        std::vector<KeptHandle>& all = kept().handles;
        for (auto it = all.begin(); it != all.end();) {
            if (it->device == device) {
                own.push_back(*it);
                it = all.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (bool buffers : {true, false}) {
        for (const KeptHandle& h : own) {
            if (h.is_buffer == buffers && h.destroy != nullptr) h.destroy(h.device, h.handle, h.allocator);
        }
    }
    auto destroy = reinterpret_cast<DestroyDevice>(loader_device_proc_addr()(device, "vkDestroyDevice"));
    if (destroy != nullptr) destroy(device, allocator);
}

VoidFunction stand_in(const char* name);

}  // namespace

extern "C" __attribute__((visibility("default"))) VoidFunction vkGetDeviceProcAddr(Device device, const char* name) {
    VoidFunction loader = loader_device_proc_addr()(device, name);
    if (loader == nullptr) return nullptr;
    VoidFunction own = stand_in(name);
    return own != nullptr ? own : loader;
}

extern "C" __attribute__((visibility("default"))) VoidFunction vkGetInstanceProcAddr(Instance instance,
                                                                                     const char* name) {
    VoidFunction loader = loader_instance_proc_addr()(instance, name);
    if (loader == nullptr) return nullptr;
    VoidFunction own = stand_in(name);
    return own != nullptr ? own : loader;
}

namespace {

VoidFunction stand_in(const char* name) {
    if (std::strcmp(name, "vkDestroyBuffer") == 0) return reinterpret_cast<VoidFunction>(&keep_buffer);
    if (std::strcmp(name, "vkFreeMemory") == 0) return reinterpret_cast<VoidFunction>(&keep_memory);
    if (std::strcmp(name, "vkDestroyDevice") == 0) return reinterpret_cast<VoidFunction>(&destroy_device);
    if (std::strcmp(name, "vkGetDeviceProcAddr") == 0) return reinterpret_cast<VoidFunction>(&vkGetDeviceProcAddr);
    if (std::strcmp(name, "vkGetInstanceProcAddr") == 0) {
        return reinterpret_cast<VoidFunction>(&vkGetInstanceProcAddr);
    }
    return nullptr;
}

}  // namespace
