// The backend allow-list, device classification and the selection planner
// on a CPU-only process, the teardown guards and buffer-size logging, and
// the backends each session computes on.
// This program allows only the CPU (set before anything touches ggml's
// registry), so the results do not depend on the machine's graphics card.
#include "runtime/devices.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "runtime/compute_pass.h"
#include "runtime/session.h"

namespace {

using auralis::BackendKind;
using auralis::DeviceSelection;
using log_capture::LogCapture;
using log_capture::ScopedEnv;

// A namespace-scope initialiser runs before main, hence before any test body. The last argument
// makes setenv replace a value inherited from the shell, which could otherwise let a graphics
// backend start.
const bool kCpuOnlyProcess = [] { return ::setenv("AURALIS_BACKENDS", "cpu", 1) == 0; }();

ggml_backend_dev_t cpu_device() { return ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU); }

// Frees the backends when the scope ends, also when an ASSERT returns early. It runs after failed
// selections and after a test has already freed the selection itself, so free_device_backends has
// to accept an empty one.
struct SelectionOwner {
    DeviceSelection selection;
    ~SelectionOwner() { auralis::free_device_backends(&selection); }
};

TEST(AllowList, ParsingTable) {
    struct Case {
        std::optional<std::string> value;
        uint32_t mask;             // without the CPU bit
        const char* error_allows;  // the "it now allows" part of the error, or null for no message
    };
    // A list that names backends yields no CPU bit, not even for "cpu" or "all";
    // backend_allow_mask is where the CPU is sure to be present. An unset or empty variable yields
    // kBackendBitsAll as it stands.
    const uint32_t all_but_cpu = auralis::kBackendBitsAll & ~auralis::kBackendBitCpu;
    // Commas, spaces and tabs separate names, and case does not matter. A value of separators
    // alone allows nothing extra, unlike the empty string, which allows everything. Names must
    // match whole, so "vulkanx" and "cud" are unknown, and an unknown name does not cancel the
    // valid ones beside it.
    const Case cases[] = {
        {std::nullopt, auralis::kBackendBitsAll, nullptr},
        {"", auralis::kBackendBitsAll, nullptr},
        {"vulkan", auralis::kBackendBitVulkan, nullptr},
        {"Vulkan", auralis::kBackendBitVulkan, nullptr},
        {"cpu", 0, nullptr},
        {",, ", 0, nullptr},
        {"gpu", 0, "cpu"},
        {"cpu,cuda rocm\tMETAL", auralis::kBackendBitCuda | auralis::kBackendBitRocm | auralis::kBackendBitMetal,
         nullptr},
        {"other", auralis::kBackendBitOther, nullptr},
        {"all", all_but_cpu, nullptr},
        {"vulkan,bogus", auralis::kBackendBitVulkan, "cpu,vulkan"},
        {"gpu all", all_but_cpu, "all"},
        {"vulkanx,cud", 0, "cpu"},
        {"rocm, other ,x", auralis::kBackendBitRocm | auralis::kBackendBitOther, "cpu,rocm,other"},
    };
    for (const Case& c : cases) {
        ScopedEnv env("AURALIS_BACKENDS", c.value);
        LogCapture log;
        EXPECT_EQ(auralis::parse_backend_allowlist(), c.mask) << (c.value ? *c.value : "(unset)");
        if (c.error_allows == nullptr) {
            // Rows without an expected message demand silence, so a warning about a valid list
            // would fail here too.
            EXPECT_TRUE(log.lines().empty()) << log.all();
            continue;
        }
        // The value can be dereferenced here because the unset row expects no message and has
        // already left through the continue above. The message quotes the value exactly as it was
        // set.
        const std::string expected = "AURALIS_BACKENDS='" + *c.value +
                                     "': unknown backend name(s) ignored; it now allows: " + c.error_allows +
                                     " (valid: cpu, metal, vulkan, cuda, rocm, other, all)";
        ASSERT_EQ(log.lines().size(), 1u) << log.all();
        EXPECT_EQ(log.lines()[0].text, expected);
        EXPECT_EQ(log.lines()[0].level, auralis::kLogError);
    }
}

// The process started with "cpu", so the mask is the CPU bit alone, and a later change of the
// variable must not alter it. ParsingTable does not disturb this: it calls the parser directly,
// which reads the variable afresh on each call.
TEST(AllowList, MaskIsReadOncePerProcessWithCpuAlwaysAllowed) {
    EXPECT_EQ(auralis::backend_allow_mask(), auralis::kBackendBitCpu);
    ScopedEnv env("AURALIS_BACKENDS", "all");
    EXPECT_EQ(auralis::backend_allow_mask(), auralis::kBackendBitCpu);
}

// An allow-list of unknown names only leaves the CPU: the error is logged
// once, on first use, and an automatic request runs on the CPU. Runs in a
// fresh process, since the mask is read once per process.
TEST(AllowList, UnknownNamesLeaveOnlyTheCpu) {
    // The threadsafe style runs the test program again for the child instead of continuing from a
    // fork, so the mask has not been read there. The child's static initialiser sets "cpu" once
    // more, and the setenv in the statement replaces it before the first use.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Expectations inside the child would not reach the parent's results, so the outcome travels
    // as the exit code. The last argument is a regular expression matched against the child's
    // stderr, which is why its parentheses are escaped.
    EXPECT_EXIT(
        {
            ::setenv("AURALIS_BACKENDS", "gpu", 1);
            DeviceSelection selection;
            const bool on_cpu =
                auralis::select_devices(AURALIS_BACKEND_AUTO, nullptr, "arch", &selection) == AURALIS_STATUS_OK &&
                selection.primary_kind == BackendKind::kCpu && selection.backends.size() == 1 &&
                auralis::backend_allow_mask() == auralis::kBackendBitCpu;
            auralis::free_device_backends(&selection);
            std::exit(on_cpu ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "AURALIS_BACKENDS='gpu': unknown backend name\\(s\\) ignored; it now allows: cpu \\(valid");
}

// Helpers that compute on the processor, such as BLAS and ZenDNN, count as CPU and so stay allowed
// under "cpu". HIP is ggml's name for what the list calls rocm. A null, empty or unfamiliar name
// falls to the "other" bit instead of failing.
TEST(AllowList, RegistryNamesMapToBits) {
    struct Case {
        const char* name;
        uint32_t bit;
    };
    const Case cases[] = {
        {"CPU", auralis::kBackendBitCpu},       {"BLAS", auralis::kBackendBitCpu},
        {"ZenDNN", auralis::kBackendBitCpu},    {"Metal", auralis::kBackendBitMetal},
        {"Vulkan", auralis::kBackendBitVulkan}, {"CUDA", auralis::kBackendBitCuda},
        {"HIP", auralis::kBackendBitRocm},      {"RPC", auralis::kBackendBitOther},
        {"", auralis::kBackendBitOther},        {nullptr, auralis::kBackendBitOther},
        {"vulkan2", auralis::kBackendBitOther},
    };
    for (const Case& c : cases) EXPECT_EQ(auralis::registry_name_bit(c.name), c.bit) << (c.name ? c.name : "(null)");
}

TEST(AllowList, ExcludedBackendsAreNeverListedNorStarted) {
    for (ggml_backend_dev_t device : auralis::allowed_devices()) {
        EXPECT_EQ(auralis::registry_name_bit(ggml_backend_reg_name(ggml_backend_dev_backend_reg(device))),
                  auralis::kBackendBitCpu);
    }
    // The loop above would also pass on an empty list, so this makes sure it had something to
    // check.
    EXPECT_FALSE(auralis::allowed_devices().empty());
    // The Vulkan backend was kept from starting, so ggml never registered it.
    EXPECT_EQ(ggml_backend_reg_by_name("Vulkan"), nullptr);
}

TEST(Classification, KindNamesAndDevices) {
    // A name's place in this array is the numeric value of its kind, so inserting or reordering
    // kinds breaks the test. The values -1 and 9 lie just outside the range and must give
    // "unknown" instead of reading past a table.
    const char* names[] = {"unknown", "cpu", "metal", "vulkan", "cuda", "rocm", "sycl", "accel", "gpu"};
    for (int32_t kind = 0; kind <= 8; ++kind) EXPECT_STREQ(auralis::backend_kind_name(kind), names[kind]);
    EXPECT_STREQ(auralis::backend_kind_name(-1), "unknown");
    EXPECT_STREQ(auralis::backend_kind_name(9), "unknown");
    EXPECT_EQ(auralis::classify_device(nullptr), BackendKind::kUnknown);
    EXPECT_EQ(auralis::classify_device(cpu_device()), BackendKind::kCpu);
}

// The result holds indices into the input, not types: discrete GPUs first, then integrated ones,
// in input order within each group. In the third row the GPUs at 3 and 4 precede the integrated
// one at 1, and CPU, accelerator and meta devices are dropped.
TEST(Classification, DiscreteGpusComeBeforeIntegratedOnes) {
    using Types = std::vector<enum ggml_backend_dev_type>;
    struct Case {
        Types types;
        std::vector<size_t> order;
    };
    const Case cases[] = {
        {{GGML_BACKEND_DEVICE_TYPE_IGPU, GGML_BACKEND_DEVICE_TYPE_GPU}, {1, 0}},
        {{GGML_BACKEND_DEVICE_TYPE_GPU, GGML_BACKEND_DEVICE_TYPE_IGPU}, {0, 1}},
        {{GGML_BACKEND_DEVICE_TYPE_CPU, GGML_BACKEND_DEVICE_TYPE_IGPU, GGML_BACKEND_DEVICE_TYPE_ACCEL,
          GGML_BACKEND_DEVICE_TYPE_GPU, GGML_BACKEND_DEVICE_TYPE_GPU, GGML_BACKEND_DEVICE_TYPE_META},
         {3, 4, 1}},
        {{GGML_BACKEND_DEVICE_TYPE_CPU, GGML_BACKEND_DEVICE_TYPE_ACCEL}, {}},
        {{}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(auralis::gpu_candidate_order(c.types), c.order);
}

// Automatic and CPU requests succeed here, a known backend that is not present is a backend error,
// and a number outside the request values is an invalid argument. A named GPU backend must not
// quietly fall back to the CPU.
TEST(Selection, RequestsOnCpuOnlyProcess) {
    struct Case {
        int32_t request;
        auralis_status status;
        const char* message;  // a line the log must hold
    };
    const Case cases[] = {
        {AURALIS_BACKEND_AUTO, AURALIS_STATUS_OK, nullptr},
        {AURALIS_BACKEND_CPU, AURALIS_STATUS_OK, "arch: using cpu backend (strict)"},
        {AURALIS_BACKEND_CPU_ACCEL, AURALIS_STATUS_OK, "arch: using cpu backend (with accel)"},
        {AURALIS_BACKEND_METAL, AURALIS_STATUS_BACKEND_ERROR, "arch: metal backend requested but not available"},
        {AURALIS_BACKEND_VULKAN, AURALIS_STATUS_BACKEND_ERROR, "arch: vulkan backend requested but not available"},
        {AURALIS_BACKEND_CUDA, AURALIS_STATUS_BACKEND_ERROR, "arch: cuda backend requested but not available"},
        {AURALIS_BACKEND_ROCM, AURALIS_STATUS_BACKEND_ERROR, "arch: rocm backend requested but not available"},
        {7, AURALIS_STATUS_INVALID_ARGUMENT, "arch: invalid auralis_backend_request value 7"},
        {-1, AURALIS_STATUS_INVALID_ARGUMENT, "arch: invalid auralis_backend_request value -1"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        SelectionOwner owner;
        DeviceSelection& selection = owner.selection;
        EXPECT_EQ(auralis::select_devices(c.request, nullptr, "arch", &selection), c.status) << c.request;
        if (c.message != nullptr) {
            EXPECT_EQ(log.count(c.message), 1u) << c.request << "\n" << log.all();
        }
        if (c.status != AURALIS_STATUS_OK) {
            EXPECT_EQ(selection.primary, nullptr);
            // A request value that is not valid must not be recorded in the selection. For a
            // backend error the field is left unchecked.
            if (c.status == AURALIS_STATUS_INVALID_ARGUMENT) {
                EXPECT_EQ(selection.request, 0);
            }
            continue;
        }
        EXPECT_EQ(selection.request, c.request);
        EXPECT_EQ(selection.primary_kind, BackendKind::kCpu);
        // ggml's scheduler treats the last backend as its fallback and requires it to be a CPU
        // one, so the order of this list matters and not just its contents.
        ASSERT_FALSE(selection.backends.empty());
        EXPECT_EQ(selection.backends.back(), selection.primary);  // the CPU backend is last
        EXPECT_EQ(ggml_backend_get_device(selection.primary), cpu_device());
        // A strict CPU request excludes accelerator backends. The automatic and accelerated
        // requests may place some before the CPU, depending on the build, so their count is not
        // fixed.
        if (c.request == AURALIS_BACKEND_CPU) {
            EXPECT_EQ(selection.backends.size(), 1u);
        }
    }
}

TEST(Selection, CallerSuppliedDevice) {
    struct Case {
        int32_t request;
        ggml_backend_dev_t device;
        auralis_status status;
        const char* message;
    };
    // A made-up address that no registry holds. select_devices has to compare the handle with the
    // registered devices before using it, since reading through this one would crash.
    auto* stranger = reinterpret_cast<ggml_backend_dev_t>(static_cast<uintptr_t>(0x1000));
    const Case cases[] = {
        {AURALIS_BACKEND_AUTO, cpu_device(), AURALIS_STATUS_OK, "arch: using selected cpu device: CPU"},
        {AURALIS_BACKEND_CPU, cpu_device(), AURALIS_STATUS_OK, "arch: using selected cpu device: CPU"},
        {AURALIS_BACKEND_CPU_ACCEL, cpu_device(), AURALIS_STATUS_OK, "arch: using selected cpu device: CPU"},
        {AURALIS_BACKEND_VULKAN, cpu_device(), AURALIS_STATUS_INVALID_ARGUMENT,
         "arch: selected cpu device does not match requested vulkan backend"},
        {AURALIS_BACKEND_METAL, cpu_device(), AURALIS_STATUS_INVALID_ARGUMENT,
         "arch: selected cpu device does not match requested metal backend"},
        {AURALIS_BACKEND_AUTO, stranger, AURALIS_STATUS_INVALID_ARGUMENT,
         "arch: device handle is not registered with this runtime"},
    };
    // A supplied device must agree with the requested kind: the CPU device suits the automatic and
    // both CPU requests, while vulkan and metal reject it as an invalid argument, not as a backend
    // error.
    for (const Case& c : cases) {
        LogCapture log;
        SelectionOwner owner;
        EXPECT_EQ(auralis::select_devices(c.request, c.device, "arch", &owner.selection), c.status) << c.message;
        EXPECT_EQ(log.count(c.message), 1u) << log.all();
        if (c.status != AURALIS_STATUS_OK) continue;
        // A CPU device is the CPU backend itself: no second CPU backend.
        ASSERT_EQ(owner.selection.backends.size(), 1u);
        EXPECT_EQ(owner.selection.backends[0], owner.selection.primary);
        EXPECT_EQ(owner.selection.primary_kind, BackendKind::kCpu);
    }
}

TEST(Selection, DeviceInitFaultSkipsDevicesButNotTheCpuPath) {
    // The value "*" makes initialisation throw for every device that goes through
    // init_device_backend. The three parts below check that call itself, a device the caller
    // chose, and an automatic request.
    ScopedEnv fault("AURALIS_TEST_DEV_INIT_THROW", "*");
    {
        LogCapture log;
        EXPECT_EQ(auralis::init_device_backend(cpu_device(), "arch"), nullptr);
        EXPECT_EQ(
            log.count("arch: device \"CPU\" init threw: AURALIS_TEST_DEV_INIT_THROW fault injection - skipping it"), 1u)
            << log.all();
    }
    {
        // When the caller names the device, a failed start is an error, with no other device tried
        // in its place.
        LogCapture log;
        SelectionOwner owner;
        EXPECT_EQ(auralis::select_devices(AURALIS_BACKEND_CPU, cpu_device(), "arch", &owner.selection),
                  AURALIS_STATUS_BACKEND_ERROR);
        EXPECT_EQ(log.count("arch: failed to initialize selected device CPU"), 1u) << log.all();
    }
    // The automatic request still succeeds under the same fault, because the CPU backend it ends
    // with does not depend on the faulted path.
    SelectionOwner owner;
    EXPECT_EQ(auralis::select_devices(AURALIS_BACKEND_AUTO, nullptr, "arch", &owner.selection), AURALIS_STATUS_OK);
    EXPECT_EQ(owner.selection.primary_kind, BackendKind::kCpu);
}

TEST(Selection, NamePartOfInitFaultMarksOnlyMatchingDevices) {
    // Any other value is compared with part of the device name. "NoSuchGpu" does not occur in
    // "CPU", so this device must start as usual.
    ScopedEnv fault("AURALIS_TEST_DEV_INIT_THROW", "NoSuchGpu");
    ggml_backend_t backend = auralis::init_device_backend(cpu_device(), "arch");
    EXPECT_NE(backend, nullptr);
    auralis::guarded_backend_free(backend);
}

TEST(Teardown, FaultsAreContainedAndLogged) {
    ggml_backend_t backend = auralis::cpu_backend_init("arch");
    ASSERT_NE(backend, nullptr);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_buffer(backend, 1024);
    ggml_backend_sched_t scheduler = ggml_backend_sched_new(&backend, nullptr, 1, 64, false, false);
    // Room for the bookkeeping of one tensor is enough, as the context is there just to be
    // released. The last field, no_alloc, keeps tensor data out of it.
    ggml_init_params params{ggml_tensor_overhead(), nullptr, true};
    ggml_context* compute = ggml_init(params);

    // Set after the resources exist, so the fault strikes their release and nothing before it.
    ScopedEnv fault("AURALIS_TEST_TEARDOWN_THROW", "1");
    LogCapture log;
    // Both handles are passed by address and must come back null even though the scheduler's
    // release threw; otherwise a second teardown would free them again.
    auralis::release_session_compute(&scheduler, &compute);
    EXPECT_EQ(scheduler, nullptr);
    EXPECT_EQ(compute, nullptr);
    // The buffer goes before the backend it was allocated from, and the scheduler, which also
    // refers to that backend, has gone already.
    auralis::guarded_buffer_free(buffer);
    auralis::guarded_backend_free(backend);
    auralis::guarded_backend_free(nullptr);  // null handles are skipped without a line
    auralis::guarded_buffer_free(nullptr);
    auralis::release_session_compute(nullptr, nullptr);
    for (const char* operation : {"ggml_backend_sched_free", "ggml_backend_buffer_free", "ggml_backend_free"}) {
        EXPECT_EQ(log.count(std::string(operation) + " threw during teardown (contained; resource may leak): "
                                                     "AURALIS_TEST_TEARDOWN_THROW fault injection"),
                  1u)
            << log.all();
    }
    // Three lines in total show that releasing the context reported nothing and that the calls
    // with null handles added none.
    EXPECT_EQ(log.lines().size(), 3u) << log.all();
    for (const auto& line : log.lines()) EXPECT_EQ(line.level, auralis::kLogWarning);
}

TEST(Teardown, SelectionFreesEveryBackend) {
    SelectionOwner owner;
    ASSERT_EQ(auralis::select_devices(AURALIS_BACKEND_AUTO, nullptr, "arch", &owner.selection), AURALIS_STATUS_OK);
    // The owner's destructor frees the same selection again at the end of the test, so the list
    // and the primary handle must be cleared here to avoid a double free.
    auralis::free_device_backends(&owner.selection);
    EXPECT_TRUE(owner.selection.backends.empty());
    EXPECT_EQ(owner.selection.primary, nullptr);
}

// A graph c = a + b over n floats, in a context of its own.
struct AddGraph {
    ggml_context* context = nullptr;
    ggml_cgraph* graph = nullptr;
    explicit AddGraph(int64_t n) {
        // Eight tensor headers leave room to spare for the two inputs and their sum. With no_alloc
        // set, the context holds descriptions only and the scheduler provides the data memory, so
        // n does not affect the context's size.
        ggml_init_params params{8 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
        context = ggml_init(params);
        ggml_tensor* a = ggml_new_tensor_1d(context, GGML_TYPE_F32, n);
        ggml_tensor* b = ggml_new_tensor_1d(context, GGML_TYPE_F32, n);
        // No node computes a or b; the input flag tells the allocator to give them memory at the
        // start of the graph.
        ggml_set_input(a);
        ggml_set_input(b);
        graph = ggml_new_graph(context);
        ggml_build_forward_expand(graph, ggml_add(context, a, b));
    }
    ~AddGraph() { ggml_free(context); }
};

TEST(SchedulerBuffers, OnlyChangedSizesAreLogged) {
    ggml_backend_t backend = auralis::cpu_backend_init("arch");
    ASSERT_NE(backend, nullptr);
    ggml_backend_sched_t scheduler = ggml_backend_sched_new(&backend, nullptr, 1, 64, false, false);
    // release_session_compute takes the context by address as well, and this test has none to give
    // it.
    ggml_context* no_context = nullptr;
    LogCapture log;
    auto allocate = [&](int64_t n, int64_t extent) {
        AddGraph graph(n);
        // A scheduler that has allocated one graph must be reset before it takes another. This
        // also drops its assignments for the previous AddGraph, whose context is gone by then.
        ggml_backend_sched_reset(scheduler);
        EXPECT_TRUE(auralis::sched_alloc_logged(scheduler, graph.graph, "arch", 3, extent));
    };

    allocate(1000, 10);
    ASSERT_EQ(log.lines().size(), 1u) << log.all();
    EXPECT_EQ(log.lines()[0].level, auralis::kLogDebug);
    // The first allocation counts as a change from nothing. Its tensors take 4000 bytes each,
    // which rounds to 0.0 MB. Calling rfind with position 0 and comparing with 0 tests for a
    // prefix, so text after it is left open.
    EXPECT_EQ(log.lines()[0].text.rfind("arch@3: sched buffer CPU -> 0.0 MB (extent 10)", 0), 0u) << log.all();

    log.clear();
    allocate(1000, 10);  // same sizes: nothing
    EXPECT_TRUE(log.lines().empty()) << log.all();

    allocate(1000000, -1);  // 3 x 4 MB of floats: grown, one line, no extent part
    ASSERT_EQ(log.lines().size(), 1u) << log.all();
    EXPECT_EQ(log.lines()[0].text.rfind("arch@3: sched buffer CPU -> ", 0), 0u) << log.all();
    EXPECT_EQ(log.lines()[0].text.find("extent"), std::string::npos) << log.all();
    EXPECT_NE(log.lines()[0].text.find(" MB"), std::string::npos) << log.all();

    // The scheduler refers to the backend, so it is released first.
    auralis::release_session_compute(&scheduler, &no_context);
    auralis::guarded_backend_free(backend);
}

// Two sessions of one model: each scheduler computes on backends of the
// session's own on the model's devices, kept from one run to the next.
TEST(SessionBackends, EachSessionComputesOnBackendsOfItsOwn) {
    SelectionOwner owner;
    ASSERT_EQ(auralis::select_devices(AURALIS_BACKEND_CPU, nullptr, "arch", &owner.selection), AURALIS_STATUS_OK);
    const std::vector<ggml_backend_t>& model_backends = owner.selection.backends;
    auralis::SessionCore first, second;
    for (auralis::SessionCore* session : {&first, &second}) {
        ASSERT_EQ(auralis::session_scheduler(session, model_backends, 64, "arch"), AURALIS_STATUS_OK);
        ASSERT_EQ(ggml_backend_sched_get_n_backends(session->sched), int(model_backends.size()));
    }
    // A session's backend must be a different handle from the model's and from the other
    // session's, yet sit on the same device at the same position, so the model's order with the
    // CPU last carries over.
    for (size_t i = 0; i < model_backends.size(); ++i) {
        ggml_backend_t own = ggml_backend_sched_get_backend(first.sched, int(i));
        EXPECT_NE(own, model_backends[i]);
        EXPECT_NE(own, ggml_backend_sched_get_backend(second.sched, int(i)));
        EXPECT_EQ(ggml_backend_get_device(own), ggml_backend_get_device(model_backends[i]));
    }
    // A copy of the handles, taken before end_run, so the comparison below still has the old ones
    // whatever the session does to its own list.
    const std::vector<ggml_backend_t> kept = first.compute_backends.list();
    auralis::end_run(&first);
    EXPECT_EQ(first.sched, nullptr);
    // end_run drops the scheduler but not the backends. The new scheduler must pick up the same
    // handle, which shows that a second run does not start the device again.
    ASSERT_EQ(auralis::session_scheduler(&first, model_backends, 64, "arch"), AURALIS_STATUS_OK);
    EXPECT_EQ(ggml_backend_sched_get_backend(first.sched, 0), kept.front());
}

}  // namespace
