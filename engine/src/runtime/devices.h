// Which ggml backends the engine may use, which devices a model runs on, and
// how backends, buffers and schedulers are released without letting a
// failure escape.
//
// The allow-list AURALIS_BACKENDS (read once per process; the CPU is always
// allowed) keeps excluded backends out of every device list the engine makes:
// the engine never initialises them, and when the Vulkan backend is excluded
// before ggml's registry is first built, ggml is told not to start it at all.
// Every engine path that reaches ggml's device registry goes through
// allowed_devices() or cpu_backend_init().
#pragma once

#include <ggml-backend.h>

#include <cstdint>
#include <vector>

#include "auralis.h"

namespace auralis {

// Backend bits of the allow-list.
inline constexpr uint32_t kBackendBitCpu = 1u;
inline constexpr uint32_t kBackendBitMetal = 2u;
inline constexpr uint32_t kBackendBitVulkan = 4u;
inline constexpr uint32_t kBackendBitCuda = 8u;
inline constexpr uint32_t kBackendBitRocm = 16u;
inline constexpr uint32_t kBackendBitOther = 0x80000000u;
inline constexpr uint32_t kBackendBitsAll = 0xFFFFFFFFu;

// The classification of a compute device.
enum class BackendKind : int32_t {
    kUnknown = 0,  // no device, or a device type the engine does not classify
    kCpu = 1,
    kMetal = 2,
    kVulkan = 3,
    kCuda = 4,
    kRocm = 5,
    kSycl = 6,
    kAccel = 7,
    kGpu = 8,  // any other GPU; as a wanted kind, any GPU
};

// The devices a model runs on, kept in the model for its whole life.
struct DeviceSelection {
    // The backend request it was made for (0 after an invalid request).
    int32_t request = 0;
    // The backend whose buffers hold the model's weights; one of `backends`.
    ggml_backend_t primary = nullptr;
    BackendKind primary_kind = BackendKind::kUnknown;
    // Every backend of the model: the primary first unless it is the CPU,
    // then accelerators, the CPU backend always last. Owned. Its sessions
    // compute on backends of their own on the same devices, in this order
    // (runtime/session_backends.h).
    std::vector<ggml_backend_t> backends;
};

// The mask AURALIS_BACKENDS names, without the CPU bit; all bits when the
// variable is unset or empty. Unknown names are logged and ignored. Reads
// the environment at each call.
uint32_t parse_backend_allowlist();
// The allow mask, parsed once per process, with the CPU bit always set.
uint32_t backend_allow_mask();
// The bit of a ggml registry name ("CPU", "Vulkan", ...), ignoring case;
// unknown and null names map to kBackendBitOther.
uint32_t registry_name_bit(const char* registry_name);

// Every device of ggml's registry whose registry passes the mask, in
// registry order. The first form uses backend_allow_mask().
std::vector<ggml_backend_dev_t> allowed_devices();
std::vector<ggml_backend_dev_t> allowed_devices(uint32_t mask);

BackendKind classify_device(ggml_backend_dev_t device);
// The kind's name for messages; "unknown" outside 0..8.
const char* backend_kind_name(int32_t kind);
inline const char* backend_kind_name(BackendKind kind) { return backend_kind_name(static_cast<int32_t>(kind)); }

// GPU candidate order over device types: every GPU in order, then every
// integrated GPU in order; other types are never candidates. Returns indices.
std::vector<size_t> gpu_candidate_order(const std::vector<enum ggml_backend_dev_type>& types);

// Fills `selection` for a backend request (0..6) and an optional device.
// 1: invalid request, unregistered device, accelerator as primary or kind
// mismatch; 8: no usable device of the requested kind, or no CPU backend.
// After a failure the selection may hold backends: free it with
// free_device_backends.
auralis_status select_devices(int32_t request, ggml_backend_dev_t device, const char* tag, DeviceSelection* selection);
// The selection for a caller-supplied device (part of select_devices).
auralis_status select_given_device(int32_t request, ggml_backend_dev_t device, const char* tag,
                                   DeviceSelection* selection);
// The first GPU of the wanted kind (BackendKind::kGpu for any) whose backend
// initialises; reports its kind. Null when none does.
ggml_backend_t select_backend_device(BackendKind wanted, const char* tag, BackendKind* found_kind);
// Appends the backend of every allowed accelerator device that initialises.
void add_accel_devices(const char* tag, std::vector<ggml_backend_t>* backends);
// Initialises a device's backend; an exception is logged and gives null.
ggml_backend_t init_device_backend(ggml_backend_dev_t device, const char* tag);
// The CPU backend, or null after logging why.
ggml_backend_t cpu_backend_init(const char* tag);

// Frees the selection's backends in reverse list order (the CPU first) and
// clears it. The model calls it after releasing its weight storage.
void free_device_backends(DeviceSelection* selection);

// Teardown guards: run the ggml free (a null handle is skipped), contain any
// exception as a warning naming the ggml operation, and carry on.
void guarded_backend_free(ggml_backend_t backend);
void guarded_buffer_free(ggml_backend_buffer_t buffer);
void guarded_sched_free(ggml_backend_sched_t scheduler);

// Frees a session's scheduler (guarded, and forgets its logged buffer sizes)
// and its compute context, clearing both slots.
void release_session_compute(ggml_backend_sched_t* scheduler_slot, ggml_context** compute_slot);

// ggml_backend_sched_alloc_graph, then one debug line per backend whose
// compute-buffer size changed since this scheduler's last logged allocation:
// "<site>@<number>: sched buffer <backend> -> <MB> MB (extent <extent>)"
// (no extent part when extent < 0). Returns whether the allocation succeeded.
bool sched_alloc_logged(ggml_backend_sched_t scheduler, ggml_cgraph* graph, const char* site, int32_t site_number,
                        int64_t extent);

}  // namespace auralis
