/*
 * Turns the environment's allow-list and a caller's backend request into the ordered backend list
 * a model runs on, and releases those backends again. Requests enter at select_devices, which
 * either checks a device the caller supplied or searches the allowed GPUs, then adds accelerators
 * where the request permits them and ends with the CPU. The allow mask has to be computed before
 * ggml builds its registry, because that is the last moment Vulkan can be kept from starting.
 * init_device_backend and the teardown helpers turn a throw into a warning. Sessions share the
 * cached mask and a mutex-guarded table of logged buffer sizes.
 */
#include "runtime/devices.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/switches.h"

namespace auralis {
namespace {

// One row of the name tables below. Several names may share a bit, and the "all" row carries every
// bit, so code that tests rows against a mask has to treat that row separately.
struct NamedBit {
    const char* name;
    uint32_t bit;
};

// The names AURALIS_BACKENDS accepts, in the order messages list them.
constexpr NamedBit kAllowListNames[] = {
    {"cpu", kBackendBitCpu},   {"metal", kBackendBitMetal}, {"vulkan", kBackendBitVulkan}, {"cuda", kBackendBitCuda},
    {"rocm", kBackendBitRocm}, {"other", kBackendBitOther}, {"all", kBackendBitsAll},
};

// ggml registry names and their bits.
constexpr NamedBit kRegistryNames[] = {
    {"cpu", kBackendBitCpu},       {"blas", kBackendBitCpu},  {"zendnn", kBackendBitCpu}, {"metal", kBackendBitMetal},
    {"vulkan", kBackendBitVulkan}, {"cuda", kBackendBitCuda}, {"hip", kBackendBitRocm},
};

bool same_ignoring_case(const std::string& a, const char* b) {
    const size_t length = std::strlen(b);
    if (a.size() != length) return false;
    for (size_t i = 0; i < length; ++i) {
        // The casts matter: std::tolower is undefined for negative values, which a plain char can
        // hold for non-ASCII bytes.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Lists a mask in table order for messages: 5 (1 for the CPU plus 4 for Vulkan) gives
// "cpu,vulkan". The CPU bit is filled in before the comparison with the full mask, so a mask that
// lost only that bit still reads "all".
std::string allowed_names(uint32_t mask) {
    if ((mask | kBackendBitCpu) == kBackendBitsAll) return "all";
    std::string names;
    for (const NamedBit& entry : kAllowListNames) {
        // The "all" row overlaps every nonzero mask and would otherwise appear in each list.
        if (entry.bit == kBackendBitsAll || (mask & entry.bit) == 0) continue;
        if (!names.empty()) names += ",";
        names += entry.name;
    }
    return names;
}

// Never returns null, so the result can go straight into a %s format or strstr.
const char* device_name(ggml_backend_dev_t device) {
    const char* name = device != nullptr ? ggml_backend_dev_name(device) : nullptr;
    return name != nullptr ? name : "?";
}

// A test switch marks a device when it is "*" or occurs within its name.
bool switch_marks_device(const char* switch_name, ggml_backend_dev_t device) {
    const char* value = env_value(switch_name);
    if (value == nullptr) return false;
    return std::strcmp(value, "*") == 0 || std::strstr(device_name(device), value) != nullptr;
}

// True only for a Metal device that the test switch marks. An open GPU search then passes over the
// device, while a request for Metal or for this very device keeps it and logs a warning.
bool lacks_simdgroup_mm(ggml_backend_dev_t device, BackendKind kind) {
    return kind == BackendKind::kMetal && switch_marks_device("AURALIS_TEST_METAL_NO_SIMDGROUP_MM", device);
}

void warn_no_simdgroup_mm(const char* tag, ggml_backend_dev_t device) {
    engine_log(kLogWarning,
               "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription may be "
               "incorrect and very slow",
               tag, device_name(device));
}

// Decides whether a caller-supplied device fits the request. Kinds without a request of their own,
// such as kSycl or the general kGpu, pass only under AUTO.
bool kind_suits_request(BackendKind kind, int32_t request) {
    switch (request) {
        case AURALIS_BACKEND_AUTO: return true;
        case AURALIS_BACKEND_CPU:
        case AURALIS_BACKEND_CPU_ACCEL: return kind == BackendKind::kCpu;
        case AURALIS_BACKEND_METAL: return kind == BackendKind::kMetal;
        case AURALIS_BACKEND_VULKAN: return kind == BackendKind::kVulkan;
        case AURALIS_BACKEND_CUDA: return kind == BackendKind::kCuda;
        case AURALIS_BACKEND_ROCM: return kind == BackendKind::kRocm;
        default: return false;
    }
}

// The kind a request asks for, as messages name it.
BackendKind requested_kind(int32_t request) {
    switch (request) {
        case AURALIS_BACKEND_CPU:
        case AURALIS_BACKEND_CPU_ACCEL: return BackendKind::kCpu;
        case AURALIS_BACKEND_METAL: return BackendKind::kMetal;
        case AURALIS_BACKEND_VULKAN: return BackendKind::kVulkan;
        case AURALIS_BACKEND_CUDA: return BackendKind::kCuda;
        case AURALIS_BACKEND_ROCM: return BackendKind::kRocm;
        default: return BackendKind::kGpu;
    }
}

// Frees what an earlier selection still owns, so a DeviceSelection can be filled again without
// leaking. The struct must therefore be initialised before its first use.
void clear_selection(DeviceSelection* selection) {
    free_device_backends(selection);
    selection->request = 0;
    selection->primary = nullptr;
    selection->primary_kind = BackendKind::kUnknown;
}

// Has to be the last step of a selection, because it is what puts the CPU backend at the end of
// the list. When no GPU was chosen before it, the same CPU backend also becomes the primary; on
// failure the backends gathered so far stay in the selection for the caller to free.
auralis_status finish_with_cpu(const char* tag, DeviceSelection* selection) {
    ggml_backend_t cpu = cpu_backend_init(tag);
    if (cpu == nullptr) return AURALIS_STATUS_BACKEND_ERROR;
    selection->backends.push_back(cpu);
    if (selection->primary == nullptr) {
        selection->primary = cpu;
        selection->primary_kind = BackendKind::kCpu;
    }
    return AURALIS_STATUS_OK;
}

// Runs one ggml free under the teardown guard.
template <class Free>
void guarded_free(const char* operation, Free free_call) {
    try {
        // The real free runs before the injected throw, so the test switch exercises the handlers
        // below without keeping the handle alive.
        free_call();
        if (env_value("AURALIS_TEST_TEARDOWN_THROW") != nullptr)
            throw std::runtime_error("AURALIS_TEST_TEARDOWN_THROW fault injection");
    } catch (const std::exception& error) {
        engine_log(kLogWarning, "%s threw during teardown (contained; resource may leak): %s", operation, error.what());
    } catch (...) {
        engine_log(kLogWarning, "%s threw an unknown exception during teardown (contained; resource may leak)",
                   operation);
    }
}

// Compute-buffer sizes per scheduler as last logged, shared by all sessions.
std::mutex g_buffer_memo_mutex;
// Keyed by the scheduler's address, which a later scheduler may get again, so an entry must be
// erased when its scheduler is freed; release_session_compute does that.
std::map<ggml_backend_sched_t, std::vector<size_t>> g_buffer_memo;

// The mask an allow-list value names, without the CPU bit; all bits for a
// missing or empty value. *unknown tells whether a name was not recognised.
uint32_t allowlist_mask(const char* value, bool* unknown) {
    *unknown = false;
    if (value == nullptr || value[0] == '\0') return kBackendBitsAll;
    uint32_t mask = 0;
    const std::string text(value);
    size_t position = 0;
    while (position < text.size()) {
        const size_t end = text.find_first_of(", \t", position);
        const std::string token = text.substr(position, end == std::string::npos ? std::string::npos : end - position);
        position = end == std::string::npos ? text.size() : end + 1;
        // Separators can follow one another: in "cuda, metal" the comma ends the first token and
        // the space then ends an empty one, which is skipped here.
        if (token.empty()) continue;
        bool known = false;
        for (const NamedBit& entry : kAllowListNames) {
            if (same_ignoring_case(token, entry.name)) {
                mask |= entry.bit;
                known = true;
                break;
            }
        }
        if (!known) *unknown = true;
    }
    // Example: "Vulkan, foo" gives 4 and sets *unknown. "cpu" alone gives 1 and becomes 0 here;
    // compute_allow_mask puts the CPU bit back, so only registries mapped to that bit remain
    // allowed.
    return mask & ~kBackendBitCpu;
}

// ggml starts its Vulkan backend when its registry is first built, and its
// own switch GGML_DISABLE_VULKAN keeps it from starting. An allow-list that
// excludes Vulkan sets that switch, before the engine first uses the
// registry, unless it is already set.
void keep_vulkan_off_when_excluded(uint32_t mask) {
    // Any existing value counts as set, even an empty one, and is left alone.
    if ((mask & kBackendBitVulkan) == 0 && std::getenv("GGML_DISABLE_VULKAN") == nullptr)
        ::setenv("GGML_DISABLE_VULKAN", "1", 0);
}

uint32_t compute_allow_mask() {
    // The CPU bit is added here, not in the parser, so a list that names only "metal" still leaves
    // the CPU available as the last backend.
    const uint32_t mask = parse_backend_allowlist() | kBackendBitCpu;
    keep_vulkan_off_when_excluded(mask);
    return mask;
}

// The same step once at process start, while the process still has a single
// thread, so that the usual case (the variable set before the program
// starts) never changes the environment while other threads may read it.
const bool g_vulkan_checked_at_start = [] {
    bool unknown = false;
    // Unknown names are not reported at this point. The first backend_allow_mask call parses the
    // variable again and logs them.
    keep_vulkan_off_when_excluded(allowlist_mask(std::getenv("AURALIS_BACKENDS"), &unknown));
    return true;
}();

}  // namespace

uint32_t parse_backend_allowlist() {
    const char* value = std::getenv("AURALIS_BACKENDS");
    bool unknown = false;
    const uint32_t mask = allowlist_mask(value, &unknown);
    // `value` cannot be null here: a missing variable returns the full mask before any name is
    // looked at.
    if (unknown) {
        engine_log(kLogError,
                   "AURALIS_BACKENDS='%s': unknown backend name(s) ignored; it now allows: %s (valid: cpu, metal, "
                   "vulkan, cuda, rocm, other, all)",
                   value, allowed_names(mask | kBackendBitCpu).c_str());
    }
    return mask;
}

// The first call fixes the mask for the life of the process; later changes to AURALIS_BACKENDS
// have no effect on it. That call also carries the side effect of switching Vulkan off, which is
// why some callers ignore the result.
uint32_t backend_allow_mask() {
    static const uint32_t mask = compute_allow_mask();  // thread-safe one-time initialisation
    return mask;
}

// "blas" and "zendnn" share the CPU bit, and backend_allow_mask always has that bit, so the
// allow-list cannot exclude those registries.
uint32_t registry_name_bit(const char* registry_name) {
    const std::string name = registry_name != nullptr ? registry_name : "";
    for (const NamedBit& entry : kRegistryNames) {
        if (same_ignoring_case(name, entry.name)) return entry.bit;
    }
    return kBackendBitOther;
}

// Filters by the given mask alone. The process-wide mask is computed for its side effect and is
// not applied to the result, so a caller passing a wider mask gets the wider list.
std::vector<ggml_backend_dev_t> allowed_devices(uint32_t mask) {
    backend_allow_mask();  // before ggml's registry is first built
    std::vector<ggml_backend_dev_t> devices;
    const size_t registries = ggml_backend_reg_count();
    for (size_t r = 0; r < registries; ++r) {
        ggml_backend_reg_t registry = ggml_backend_reg_get(r);
        if ((registry_name_bit(ggml_backend_reg_name(registry)) & mask) == 0) continue;
        const size_t count = ggml_backend_reg_dev_count(registry);
        for (size_t d = 0; d < count; ++d) devices.push_back(ggml_backend_reg_dev_get(registry, d));
    }
    return devices;
}

std::vector<ggml_backend_dev_t> allowed_devices() { return allowed_devices(backend_allow_mask()); }

// The device type decides first; the registry name only tells GPUs apart. Names are matched by
// prefix and with case, unlike in registry_name_bit, and a GPU with no matching prefix is still
// usable as kGpu.
BackendKind classify_device(ggml_backend_dev_t device) {
    if (device == nullptr) return BackendKind::kUnknown;
    const enum ggml_backend_dev_type type = ggml_backend_dev_type(device);
    if (type == GGML_BACKEND_DEVICE_TYPE_CPU) return BackendKind::kCpu;
    if (type == GGML_BACKEND_DEVICE_TYPE_ACCEL) return BackendKind::kAccel;
    if (type != GGML_BACKEND_DEVICE_TYPE_GPU && type != GGML_BACKEND_DEVICE_TYPE_IGPU) return BackendKind::kUnknown;
    ggml_backend_reg_t registry = ggml_backend_dev_backend_reg(device);
    const char* name = registry != nullptr ? ggml_backend_reg_name(registry) : nullptr;
    if (name == nullptr) return BackendKind::kGpu;
    static constexpr std::pair<const char*, BackendKind> kPrefixes[] = {
        {"MTL", BackendKind::kMetal}, {"Metal", BackendKind::kMetal}, {"Vulkan", BackendKind::kVulkan},
        {"CUDA", BackendKind::kCuda}, {"ROCm", BackendKind::kRocm},   {"SYCL", BackendKind::kSycl},
    };
    for (const auto& [prefix, kind] : kPrefixes) {
        if (std::strncmp(name, prefix, std::strlen(prefix)) == 0) return kind;
    }
    return BackendKind::kGpu;
}

const char* backend_kind_name(int32_t kind) {
    // Indexed by the enum's value, so the order must follow BackendKind. A new kind needs an entry
    // here and a higher bound in the check below.
    static constexpr const char* kNames[] = {"unknown", "cpu",  "metal", "vulkan", "cuda",
                                             "rocm",    "sycl", "accel", "gpu"};
    if (kind < 0 || kind > 8) return "unknown";
    return kNames[kind];
}

// Two passes keep registry order within each type while putting discrete GPUs first: the types
// {IGPU, CPU, GPU, GPU} give {2, 3, 0}.
std::vector<size_t> gpu_candidate_order(const std::vector<enum ggml_backend_dev_type>& types) {
    std::vector<size_t> order;
    for (const enum ggml_backend_dev_type wanted : {GGML_BACKEND_DEVICE_TYPE_GPU, GGML_BACKEND_DEVICE_TYPE_IGPU}) {
        for (size_t i = 0; i < types.size(); ++i) {
            if (types[i] == wanted) order.push_back(i);
        }
    }
    return order;
}

// Null can mean a throw, which is logged here, or a plain null from ggml, which is not. Callers
// treat both alike: a search moves on to the next device, and select_given_device reports an
// error.
ggml_backend_t init_device_backend(ggml_backend_dev_t device, const char* tag) {
    const char* name = device_name(device);
    try {
        if (switch_marks_device("AURALIS_TEST_DEV_INIT_THROW", device))
            throw std::runtime_error("AURALIS_TEST_DEV_INIT_THROW fault injection");
        return ggml_backend_dev_init(device, nullptr);
    } catch (const std::exception& error) {
        engine_log(kLogWarning, "%s: device \"%s\" init threw: %s - skipping it", tag, name, error.what());
    } catch (...) {
        engine_log(kLogWarning, "%s: device \"%s\" init threw an unknown exception - skipping it", tag, name);
    }
    return nullptr;
}

// Tries candidates in gpu_candidate_order and returns the first that starts, so one failing GPU
// does not end the search. The caller owns the result. *found_kind is written only on success, so
// callers preset it to kUnknown.
ggml_backend_t select_backend_device(BackendKind wanted, const char* tag, BackendKind* found_kind) {
    const std::vector<ggml_backend_dev_t> devices = allowed_devices();
    std::vector<enum ggml_backend_dev_type> types;
    // Built in step with `devices`, so the indices that gpu_candidate_order returns are valid for
    // both lists.
    for (ggml_backend_dev_t device : devices) types.push_back(ggml_backend_dev_type(device));
    for (const size_t index : gpu_candidate_order(types)) {
        ggml_backend_dev_t device = devices[index];
        const BackendKind kind = classify_device(device);
        if (wanted != BackendKind::kGpu && kind != wanted) continue;
        ggml_backend_t backend = init_device_backend(device, tag);
        if (backend == nullptr) continue;
        if (lacks_simdgroup_mm(device, kind)) {
            if (wanted == BackendKind::kGpu) {
                engine_log(kLogWarning,
                           "%s: skipping Metal device \"%s\": no simdgroup matrix multiply (pre-Apple7 GPU)", tag,
                           device_name(device));
                // The backend was already started, so it has to be released before the search goes
                // on.
                guarded_backend_free(backend);
                continue;
            }
            warn_no_simdgroup_mm(tag, device);
        }
        engine_log(kLogInfo, "%s: using %s backend: %s", tag, backend_kind_name(kind), device_name(device));
        if (found_kind != nullptr) *found_kind = kind;
        return backend;
    }
    return nullptr;
}

// Accelerators are optional: one that fails to start is left out and no status is returned. Order
// matters to callers, which append the primary GPU before this call and the CPU after it.
void add_accel_devices(const char* tag, std::vector<ggml_backend_t>* backends) {
    for (ggml_backend_dev_t device : allowed_devices()) {
        if (ggml_backend_dev_type(device) != GGML_BACKEND_DEVICE_TYPE_ACCEL) continue;
        ggml_backend_t backend = init_device_backend(device, tag);
        if (backend == nullptr) continue;
        engine_log(kLogInfo, "%s: using accel backend: %s", tag, device_name(device));
        backends->push_back(backend);
    }
}

// Asks ggml for the CPU by type and does not filter by the mask, which always allows the CPU.
ggml_backend_t cpu_backend_init(const char* tag) {
    backend_allow_mask();  // before ggml's registry is first built
    ggml_backend_t backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (backend == nullptr) engine_log(kLogError, "%s: failed to initialize CPU backend", tag);
    return backend;
}

auralis_status select_given_device(int32_t request, ggml_backend_dev_t device, const char* tag,
                                   DeviceSelection* selection) {
    const std::vector<ggml_backend_dev_t> devices = allowed_devices();
    // The handle is only compared by address until it is found in the list, so an unknown pointer
    // is not passed to ggml. A device whose registry the allow-list excludes fails here too, with
    // the same message.
    if (std::find(devices.begin(), devices.end(), device) == devices.end()) {
        engine_log(kLogError, "%s: device handle is not registered with this runtime", tag);
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    if (ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_ACCEL) {
        engine_log(kLogError, "%s: accelerator device %s cannot be a model primary", tag, device_name(device));
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    const BackendKind kind = classify_device(device);
    if (!kind_suits_request(kind, request)) {
        engine_log(kLogError, "%s: selected %s device does not match requested %s backend", tag,
                   backend_kind_name(kind), backend_kind_name(requested_kind(request)));
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    ggml_backend_t backend = init_device_backend(device, tag);
    if (backend == nullptr) {
        engine_log(kLogError, "%s: failed to initialize selected device %s", tag, device_name(device));
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    engine_log(kLogInfo, "%s: using selected %s device: %s", tag, backend_kind_name(kind), device_name(device));
    if (lacks_simdgroup_mm(device, kind)) warn_no_simdgroup_mm(tag, device);
    selection->primary = backend;
    selection->primary_kind = kind;
    // The chosen CPU backend is both the primary and the last entry, so accelerators go in before
    // it. finish_with_cpu is not used on this path because it would start a second CPU backend.
    // Under AUTO or a plain CPU request, no accelerators join.
    if (kind == BackendKind::kCpu) {
        if (request == AURALIS_BACKEND_CPU_ACCEL) add_accel_devices(tag, &selection->backends);
        selection->backends.push_back(backend);
        return AURALIS_STATUS_OK;
    }
    selection->backends.push_back(backend);
    add_accel_devices(tag, &selection->backends);
    return finish_with_cpu(tag, selection);
}

auralis_status select_devices(int32_t request, ggml_backend_dev_t device, const char* tag, DeviceSelection* selection) {
    // Done before the range check, so an invalid request also leaves an empty selection with
    // request 0.
    clear_selection(selection);
    if (request < AURALIS_BACKEND_AUTO || request > AURALIS_BACKEND_ROCM) {
        engine_log(kLogError, "%s: invalid auralis_backend_request value %d", tag, request);
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    selection->request = request;
    if (device != nullptr) return select_given_device(request, device, tag, selection);

    switch (request) {
        case AURALIS_BACKEND_AUTO: {
            BackendKind kind = BackendKind::kUnknown;
            // Finding no GPU is not an error under AUTO: primary stays null and finish_with_cpu
            // makes the CPU the primary. A request for a specific GPU kind fails instead.
            if (ggml_backend_t gpu = select_backend_device(BackendKind::kGpu, tag, &kind)) {
                selection->primary = gpu;
                selection->primary_kind = kind;
                selection->backends.push_back(gpu);
            }
            add_accel_devices(tag, &selection->backends);
            return finish_with_cpu(tag, selection);
        }
        case AURALIS_BACKEND_CPU:
            engine_log(kLogInfo, "%s: using cpu backend (%s)", tag, "strict");
            return finish_with_cpu(tag, selection);
        case AURALIS_BACKEND_CPU_ACCEL:
            engine_log(kLogInfo, "%s: using cpu backend (%s)", tag, "with accel");
            add_accel_devices(tag, &selection->backends);
            return finish_with_cpu(tag, selection);
        // Reached by the four GPU requests: the range check has ruled out other values, and AUTO
        // and the CPU requests have cases of their own.
        default: {
            const BackendKind wanted = requested_kind(request);
            BackendKind kind = BackendKind::kUnknown;
            ggml_backend_t gpu = select_backend_device(wanted, tag, &kind);
            if (gpu == nullptr) {
                engine_log(kLogError, "%s: %s backend requested but not available", tag, backend_kind_name(wanted));
                return AURALIS_STATUS_BACKEND_ERROR;
            }
            selection->primary = gpu;
            selection->primary_kind = kind;
            selection->backends.push_back(gpu);
            add_accel_devices(tag, &selection->backends);
            return finish_with_cpu(tag, selection);
        }
    }
}

// `primary` points at an entry of the list, so it is cleared, not freed a second time. `request`
// and `primary_kind` keep their values; clear_selection resets those as well.
void free_device_backends(DeviceSelection* selection) {
    for (auto it = selection->backends.rbegin(); it != selection->backends.rend(); ++it) guarded_backend_free(*it);
    selection->backends.clear();
    selection->primary = nullptr;
}

// Takes the handle by value and cannot clear the caller's copy, so the caller must drop it
// afterwards, even when the free threw.
void guarded_backend_free(ggml_backend_t backend) {
    if (backend == nullptr) return;
    guarded_free("ggml_backend_free", [backend] { ggml_backend_free(backend); });
}

void guarded_buffer_free(ggml_backend_buffer_t buffer) {
    if (buffer == nullptr) return;
    guarded_free("ggml_backend_buffer_free", [buffer] { ggml_backend_buffer_free(buffer); });
}

void guarded_sched_free(ggml_backend_sched_t scheduler) {
    if (scheduler == nullptr) return;
    guarded_free("ggml_backend_sched_free", [scheduler] { ggml_backend_sched_free(scheduler); });
}

// Either slot pointer may be null to leave that part out. Because the slots are nulled after the
// free, a second call does nothing.
void release_session_compute(ggml_backend_sched_t* scheduler_slot, ggml_context** compute_slot) {
    if (scheduler_slot != nullptr && *scheduler_slot != nullptr) {
        guarded_sched_free(*scheduler_slot);
        {
            std::lock_guard<std::mutex> lock(g_buffer_memo_mutex);
            g_buffer_memo.erase(*scheduler_slot);
        }
        *scheduler_slot = nullptr;
    }
    if (compute_slot != nullptr && *compute_slot != nullptr) {
        ggml_free(*compute_slot);
        *compute_slot = nullptr;
    }
}

// A failed allocation returns before the size table is touched, so the next successful one is
// still compared with the sizes last logged.
bool sched_alloc_logged(ggml_backend_sched_t scheduler, ggml_cgraph* graph, const char* site, int32_t site_number,
                        int64_t extent) {
    if (!ggml_backend_sched_alloc_graph(scheduler, graph)) return false;
    std::vector<std::pair<std::string, size_t>> changes;
    {
        std::lock_guard<std::mutex> lock(g_buffer_memo_mutex);
        std::vector<size_t>& sizes = g_buffer_memo[scheduler];
        const int n_backends = ggml_backend_sched_get_n_backends(scheduler);
        // New entries start at the largest size_t, which no real buffer size equals, so a
        // scheduler's first allocation logs every backend, even one with a size of 0.
        sizes.resize(static_cast<size_t>(n_backends), std::numeric_limits<size_t>::max());
        for (int i = 0; i < n_backends; ++i) {
            ggml_backend_t backend = ggml_backend_sched_get_backend(scheduler, i);
            const size_t size = ggml_backend_sched_get_buffer_size(scheduler, backend);
            if (size == sizes[static_cast<size_t>(i)]) continue;
            sizes[static_cast<size_t>(i)] = size;
            const char* name = ggml_backend_name(backend);
            // The name is copied so that the messages can be written after the lock is released;
            // other sessions do not wait for logging.
            changes.emplace_back(name != nullptr ? name : "?", size);
        }
    }
    for (const auto& [name, size] : changes) {
        // Decimal megabytes: a buffer of 4194304 bytes is logged as 4.2 MB.
        const double megabytes = static_cast<double>(size) / 1e6;
        if (extent >= 0) {
            engine_log(kLogDebug, "%s@%d: sched buffer %s -> %.1f MB (extent %lld)", site, site_number, name.c_str(),
                       megabytes, static_cast<long long>(extent));
        } else {
            engine_log(kLogDebug, "%s@%d: sched buffer %s -> %.1f MB", site, site_number, name.c_str(), megabytes);
        }
    }
    return true;
}

}  // namespace auralis
