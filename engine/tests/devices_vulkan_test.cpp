// Device selection and weight placement with a Vulkan device present (the
// software device in CI): the allow-list keeps it out of every list when it
// is excluded, a Vulkan primary copies its weights, and faults in device
// start-up fall back to the CPU. No Vulkan device is a failure, never a skip.
#include <ggml-backend.h>
#include <gguf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "auralis.h"
#include "base/threads.h"
#include "gguf_fixture.h"
#include "log_capture.h"
#include "runtime/devices.h"
#include "runtime/weights.h"

namespace {

using auralis::BackendKind;
using auralis::DeviceSelection;
using log_capture::LogCapture;
using log_capture::ScopedEnv;

// Frees the selection's backends at scope exit, which also covers an ASSERT that returns early
// from the test. Tests declare it before whatever borrows those backends, so they go last.
struct SelectionOwner {
    DeviceSelection selection;
    ~SelectionOwner() { auralis::free_device_backends(&selection); }
};

// Takes the first match in list order. The null result means "absent", so the same helper serves
// the tests that need the device and those that need it kept out.
ggml_backend_dev_t first_vulkan_device(const std::vector<ggml_backend_dev_t>& devices) {
    for (ggml_backend_dev_t device : devices) {
        if (auralis::classify_device(device) == BackendKind::kVulkan) return device;
    }
    return nullptr;
}

const char* kNoDevice = "no Vulkan device: install mesa-vulkan-drivers and set GGML_VK_VISIBLE_DEVICES=0";

// The allow-list excludes Vulkan before ggml's registry is first built: the
// backend never starts and no request can reach it. Runs in a fresh process.
TEST(VulkanAllowList, ExcludedVulkanNeverStarts) {
    // The threadsafe style starts the test binary again for the child, so ggml's registry is not
    // yet built when the variable is set. A plain fork could inherit a registry that an earlier
    // test had already filled.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Failed expectations in the child would not reach the parent, so both checks are folded into
    // the exit code. The message is matched separately against the child's stderr.
    EXPECT_EXIT(
        {
            ::setenv("AURALIS_BACKENDS", "cpu", 1);
            const bool excluded = first_vulkan_device(auralis::allowed_devices()) == nullptr &&
                                  ggml_backend_reg_by_name("Vulkan") == nullptr;
            DeviceSelection selection;
            const bool refused = auralis::select_devices(AURALIS_BACKEND_VULKAN, nullptr, "arch", &selection) ==
                                 AURALIS_STATUS_BACKEND_ERROR;
            auralis::free_device_backends(&selection);
            std::exit(excluded && refused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "arch: vulkan backend requested but not available");
}

TEST(VulkanAllowList, EnumerationFollowsTheMask) {
    ggml_backend_dev_t vulkan = first_vulkan_device(auralis::allowed_devices());
    ASSERT_NE(vulkan, nullptr) << kNoDevice;
    // The device was just found without a mask, so its absence here can only come from the mask.
    EXPECT_EQ(first_vulkan_device(auralis::allowed_devices(auralis::kBackendBitCpu)), nullptr);
    EXPECT_NE(first_vulkan_device(auralis::allowed_devices(auralis::kBackendBitCpu | auralis::kBackendBitVulkan)),
              nullptr);
    // A mask that names a different GPU kind must not let Vulkan through either.
    EXPECT_EQ(first_vulkan_device(auralis::allowed_devices(auralis::kBackendBitCuda)), nullptr);
}

TEST(VulkanSelection, RequestsPickTheVulkanDevice) {
    ASSERT_NE(first_vulkan_device(auralis::allowed_devices()), nullptr) << kNoDevice;
    // An explicit request and AUTO must end in the same place. Each pass gets a fresh owner and
    // log, so the count of one message below holds per request.
    for (const int32_t request : {AURALIS_BACKEND_VULKAN, AURALIS_BACKEND_AUTO}) {
        SelectionOwner owner;
        LogCapture log;
        ASSERT_EQ(auralis::select_devices(request, nullptr, "arch", &owner.selection), AURALIS_STATUS_OK) << log.all();
        EXPECT_EQ(owner.selection.primary_kind, BackendKind::kVulkan);
        // This stops the test before front() and back() could touch an empty list. The order
        // matters to ggml's scheduler: earlier backends have priority and the CPU comes last as
        // the fallback.
        ASSERT_GE(owner.selection.backends.size(), 2u);
        EXPECT_EQ(owner.selection.backends.front(), owner.selection.primary);
        EXPECT_EQ(auralis::classify_device(ggml_backend_get_device(owner.selection.backends.back())),
                  BackendKind::kCpu);
        EXPECT_EQ(log.count("arch: using vulkan backend: "), 1u) << log.all();
    }
}

TEST(VulkanSelection, CallerSuppliedVulkanDevice) {
    ggml_backend_dev_t vulkan = first_vulkan_device(auralis::allowed_devices());
    ASSERT_NE(vulkan, nullptr) << kNoDevice;
    {
        SelectionOwner owner;
        LogCapture log;
        ASSERT_EQ(auralis::select_devices(AURALIS_BACKEND_VULKAN, vulkan, "arch", &owner.selection), AURALIS_STATUS_OK);
        EXPECT_EQ(log.count(std::string("arch: using selected vulkan device: ") + ggml_backend_dev_name(vulkan)), 1u)
            << log.all();
        // With a device handed in, the list is exactly that device plus one more, where the
        // requests by kind above only promise at least two.
        ASSERT_EQ(owner.selection.backends.size(), 2u);
        EXPECT_EQ(owner.selection.backends[0], owner.selection.primary);
    }
    // The same device with a CPU request is a contradiction, and it is reported as an invalid
    // argument instead of one side quietly winning.
    SelectionOwner owner;
    LogCapture log;
    EXPECT_EQ(auralis::select_devices(AURALIS_BACKEND_CPU, vulkan, "arch", &owner.selection),
              AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(log.count("arch: selected vulkan device does not match requested cpu backend"), 1u) << log.all();
}

TEST(VulkanSelection, InitFaultFallsBackToCpu) {
    ggml_backend_dev_t vulkan = first_vulkan_device(auralis::allowed_devices());
    ASSERT_NE(vulkan, nullptr) << kNoDevice;
    // The fault stays set for both selections below. The CPU backend still starts under it, as the
    // first one shows.
    ScopedEnv fault("AURALIS_TEST_DEV_INIT_THROW", "*");
    {
        SelectionOwner owner;
        LogCapture log;
        // AUTO treats a device that throws as one to skip, so the call succeeds with the CPU as
        // primary and sole backend.
        ASSERT_EQ(auralis::select_devices(AURALIS_BACKEND_AUTO, nullptr, "arch", &owner.selection), AURALIS_STATUS_OK);
        EXPECT_EQ(owner.selection.primary_kind, BackendKind::kCpu);
        EXPECT_EQ(owner.selection.backends.size(), 1u);
        EXPECT_EQ(log.count(std::string("arch: device \"") + ggml_backend_dev_name(vulkan) +
                            "\" init threw: AURALIS_TEST_DEV_INIT_THROW fault injection - skipping it"),
                  1u)
            << log.all();
    }
    // An explicit Vulkan request has no fallback: the same fault now ends in a backend error.
    SelectionOwner owner;
    LogCapture log;
    EXPECT_EQ(auralis::select_devices(AURALIS_BACKEND_VULKAN, nullptr, "arch", &owner.selection),
              AURALIS_STATUS_BACKEND_ERROR);
    EXPECT_EQ(log.count("arch: vulkan backend requested but not available"), 1u) << log.all();
}

TEST(VulkanSelection, ThreadCountReachesOnlyBackendsThatTakeIt) {
    SelectionOwner owner;
    ASSERT_EQ(auralis::select_devices(AURALIS_BACKEND_VULKAN, nullptr, "arch", &owner.selection), AURALIS_STATUS_OK)
        << kNoDevice;
    std::vector<ggml_backend_t>& backends = owner.selection.backends;
    // The null second argument gives each backend its default buffer type. The scheduler borrows
    // the backends, so it has to be released before the owner frees them.
    ggml_backend_sched_t scheduler =
        ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 64, false, false);
    ASSERT_NE(scheduler, nullptr);
    EXPECT_EQ(auralis::default_thread_count(scheduler, 3), 3);
    // Zero asks for the default, which is the core count capped at 8: 4 cores give 4 threads, 16
    // cores give 8. A positive request, such as 3 above, is returned as it is.
    EXPECT_EQ(auralis::default_thread_count(scheduler, 0), std::min(auralis::available_cores(), 8));
    ggml_context* no_context = nullptr;
    // Takes the addresses so that it can null the scheduler after freeing it. A null context is
    // accepted, since this test never makes one.
    auralis::release_session_compute(&scheduler, &no_context);
    EXPECT_EQ(scheduler, nullptr);
}

TEST(VulkanWeights, VulkanPrimaryCopiesWeights) {
    ASSERT_NE(first_vulkan_device(auralis::allowed_devices()), nullptr) << kNoDevice;
    const std::string folder = fixture::temp_folder("devices_vulkan_test");
    const std::string path = folder + "/w.gguf";
    fixture::GgufBuilder builder;
    builder.set_str("general.architecture", "test");
    // The two tensors take 64 * 16 * 4 = 4096 and 32 * 4 * 2 = 256 bytes. That is about 0.004 MiB,
    // which is why the log line below reads 0.0 MiB.
    builder.add_tensor("w", GGML_TYPE_F32, {64, 16}, fixture::Fill::random(5));
    builder.add_tensor("h", GGML_TYPE_F16, {32, 4}, fixture::Fill::random(6));
    builder.write(path);

    auralis::ModelFile file;
    file.path = path;
    // The first field is no_alloc and no context is requested, so only the file's metadata is read
    // here and the tensor data stays on disk.
    gguf_init_params gguf_params{true, nullptr};
    file.gguf = gguf_init_from_file(path.c_str(), gguf_params);
    // Room for tensor headers only, with no_alloc set: w and h have no data until load_weights
    // gives them storage. Their names, types and shapes repeat those written to the file.
    ggml_init_params init{4 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* weights = ggml_init(init);
    ggml_tensor* w = ggml_new_tensor_2d(weights, GGML_TYPE_F32, 64, 16);
    ggml_set_name(w, "w");
    ggml_tensor* h = ggml_new_tensor_2d(weights, GGML_TYPE_F16, 32, 4);
    ggml_set_name(h, "h");

    SelectionOwner owner;
    ASSERT_EQ(auralis::select_devices(AURALIS_BACKEND_VULKAN, nullptr, "test", &owner.selection), AURALIS_STATUS_OK);
    auralis_model_params params;
    auralis_model_params_init(&params);
    auralis::WeightStorage storage;
    // Capture starts after device selection, so the single line expected below belongs to
    // load_weights alone.
    LogCapture log;
    ASSERT_EQ(auralis::load_weights(file, file.gguf, weights, owner.selection, params, "test", &storage),
              AURALIS_STATUS_OK)
        << log.all();
    ASSERT_EQ(log.lines().size(), 1u) << log.all();
    // rfind with position 0 is a prefix test, which leaves the rest of the device name open.
    EXPECT_EQ(log.lines()[0].text.rfind("test: weights copied: 0.0 MiB in Vulkan", 0), 0u) << log.all();
    EXPECT_NE(log.lines()[0].text.find("(device keeps weights in its own memory)"), std::string::npos) << log.all();
    EXPECT_EQ(storage.mapping, nullptr);

    std::vector<float> got(64 * 16);
    // The weights may sit in device memory that the host cannot address, so they are read back
    // through the backend and not through w->data.
    ggml_backend_tensor_get(w, got.data(), 0, ggml_nbytes(w));
    EXPECT_EQ(got, fixture::fill_values(fixture::Fill::random(5), 64 * 16));
    std::vector<ggml_fp16_t> halves(32 * 4);
    ggml_backend_tensor_get(h, halves.data(), 0, ggml_nbytes(h));
    // Half precision loses digits, so the expected values take the same trip through F16. That
    // allows an exact comparison instead of a tolerance.
    const std::vector<float> expected =
        fixture::round_trip(GGML_TYPE_F16, fixture::fill_values(fixture::Fill::random(6), 128));
    for (size_t i = 0; i < halves.size(); ++i) EXPECT_EQ(ggml_fp16_to_fp32(halves[i]), expected[i]) << i;

    // The storage is released while the owner's backends are still alive, and the folder goes once
    // nothing needs the file.
    auralis::release_mapped_weights(&storage);
    ggml_free(weights);
    std::filesystem::remove_all(folder);
}

}  // namespace
