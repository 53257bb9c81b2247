// Weight placement on the CPU: mapped and copied weights hold the same
// bytes as the file; misaligned tensors are copied; tensors whose type or
// size differs from the file, or that the file cannot hold, fail with
// status 4; the small tensor utilities report as documented; a tensor
// store owns its tensors through moves; and a model's weights, its own
// stores and its devices are all released, the stores before the devices.
#include "runtime/weights.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auralis.h"
#include "gguf_fixture.h"
#include "log_capture.h"
#include "runtime/arch_hooks.h"
#include "runtime/devices.h"
#include "runtime/model_weights.h"
#include "runtime/tensor_binding.h"
#include "runtime/tensor_store.h"

namespace {

namespace fs = std::filesystem;
using auralis::F32TensorRead;
using auralis::WeightStorage;
using log_capture::LogCapture;
using log_capture::ScopedEnv;

// One description serves both sides of a test: it is written into the file and declared in the
// loader's context. The shape is in ggml order, row length first, and the seed fixes the values,
// so the expected contents can be recomputed without reading the file.
struct TensorSpec {
    std::string name;
    ggml_type type;
    std::vector<int64_t> shape;
    uint32_t seed;
};

// A namespace-scope initialiser runs before any test body, so the variable is in the environment
// before the first device selection. The last argument makes it replace a value inherited from the
// shell.
const bool kCpuOnlyProcess = [] { return ::setenv("AURALIS_BACKENDS", "cpu", 1) == 0; }();

// The element values a reader of `tensor_spec` gets back, as floats.
std::vector<float> expected_values(const TensorSpec& tensor_spec) {
    size_t count = 1;
    for (const int64_t n : tensor_spec.shape) count *= static_cast<size_t>(n);
    // The values pass through the storage type, so the precision lost by F16 or Q8_0 is already in
    // the expectation and tests can compare with exact equality.
    return fixture::round_trip(tensor_spec.type, fixture::fill_values(fixture::Fill::random(tensor_spec.seed), count));
}

// Reads through the backend interface, so it works alike for mapped and copied tensors; the tensor
// must already have a buffer.
std::vector<uint8_t> tensor_bytes(const ggml_tensor* tensor) {
    std::vector<uint8_t> bytes(ggml_nbytes(tensor));
    ggml_backend_tensor_get(tensor, bytes.data(), 0, bytes.size());
    return bytes;
}

std::vector<float> tensor_floats(const ggml_tensor* tensor) {
    const std::vector<uint8_t> bytes = tensor_bytes(tensor);
    std::vector<float> values(static_cast<size_t>(ggml_nelements(tensor)));
    // F32 is copied directly because ggml's type traits supply a to_float conversion for F16 and
    // the quantised types but not for F32 itself.
    if (tensor->type == GGML_TYPE_F32) {
        std::memcpy(values.data(), bytes.data(), bytes.size());
    } else {
        ggml_get_type_traits(tensor->type)->to_float(bytes.data(), values.data(), ggml_nelements(tensor));
    }
    return values;
}

// One model load's worth of state: the file, its declared tensors, the CPU
// selection and the storage, all released at the end.
class Load {
public:
    // `gguf_path` lets the metadata come from a different file than the one whose data is read,
    // which is how a file that shrank after parsing is imitated. When it is empty, both come from
    // `path`.
    Load(const std::string& path, const std::vector<TensorSpec>& declared, const std::string& gguf_path = "") {
        file_.path = path;
        gguf_init_params params{true, nullptr};
        file_.gguf = gguf_init_from_file((gguf_path.empty() ? path : gguf_path).c_str(), params);
        // The declared tensors are headers without data, as no_alloc is set; placing the weights
        // is what gives them memory. There is room for one header more than declared, so an empty
        // list still gets a usable context.
        ggml_init_params init{(declared.size() + 1) * ggml_tensor_overhead(), nullptr, true};
        weights_ = ggml_init(init);
        for (const TensorSpec& tensor_spec : declared) {
            ggml_tensor* t = ggml_new_tensor(weights_, tensor_spec.type, static_cast<int>(tensor_spec.shape.size()),
                                             tensor_spec.shape.data());
            ggml_set_name(t, tensor_spec.name.c_str());
        }
        // EXPECT is used because gtest's ASSERT macros return from the function, which a
        // constructor does not allow.
        EXPECT_EQ(auralis::select_devices(AURALIS_BACKEND_CPU, nullptr, "test", &devices_), AURALIS_STATUS_OK);
        auralis_model_params_init(&params_);
    }
    // The order matters: the buffers in the storage go first, while the backends they were made
    // for still exist, then the backends, and last the context with the tensor headers that
    // pointed into those buffers.
    ~Load() {
        auralis::release_mapped_weights(&storage_);
        auralis::free_device_backends(&devices_);
        ggml_free(weights_);
    }

    auralis_status run(bool no_mmap = false) {
        params_.no_mmap = no_mmap;
        return auralis::load_weights(file_, file_.gguf, weights_, devices_, params_, "test", &storage_);
    }
    // Gives null when no declared tensor has this name.
    ggml_tensor* tensor(const std::string& name) const { return ggml_get_tensor(weights_, name.c_str()); }

    auralis::ModelFile file_;
    ggml_context* weights_ = nullptr;
    auralis::DeviceSelection devices_;
    auralis_model_params params_{};
    WeightStorage storage_;
};

// Each test gets a folder of its own that is removed with its contents afterwards, so tests can
// overwrite, shorten or delete files freely.
class WeightsTest : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("weights_test"); }
    void TearDown() override { fs::remove_all(folder_); }

    // The optional "pad" string lengthens the metadata, which precedes the tensor data, and so
    // pushes the data section back. An alignment of 0 leaves the builder's default in place.
    std::string write(const std::string& name, const std::vector<TensorSpec>& tensors, uint32_t alignment = 0,
                      size_t padding = 0) {
        fixture::GgufBuilder builder;
        builder.set_str("general.architecture", "test");
        if (padding > 0) builder.set_str("pad", std::string(padding, 'p'));
        if (alignment != 0) builder.set_alignment(alignment);
        for (const TensorSpec& t : tensors) builder.add_tensor(t.name, t.type, t.shape, fixture::Fill::random(t.seed));
        const std::string path = folder_ + "/" + name;
        builder.write(path);
        return path;
    }

    // Writes a file whose data section starts at `residue` modulo 32.
    std::string write_with_data_start(const std::string& name, const std::vector<TensorSpec>& tensors,
                                      uint32_t alignment, size_t residue) {
        // The data section starts at the end of the metadata rounded up to the alignment. With
        // 8-byte alignment, 79 successive lengths pass through the residues 0, 8, 16 and 24 modulo
        // 32 more than once, so a residue that is a multiple of 8 is found. Each attempt
        // overwrites the same file, and the one that matches is left on disk.
        for (size_t padding = 1; padding < 80; ++padding) {
            const std::string path = write(name, tensors, alignment, padding);
            gguf_init_params params{true, nullptr};
            gguf_context* gguf = gguf_init_from_file(path.c_str(), params);
            const size_t start = gguf_get_data_offset(gguf);
            gguf_free(gguf);
            if (start % 32 == residue) return path;
        }
        // The function returns a value, so ASSERT cannot be used; the failure is recorded and the
        // empty path goes back to the caller.
        ADD_FAILURE() << "no padding gives a data start of " << residue << " modulo 32";
        return "";
    }

    std::string folder_;
};

// The stored sizes are 128, 192, 136 and 20 bytes. Other tests rely on these figures, for their
// expected messages and for where a shortened file ends, so changing a shape or the order here
// changes them too.
const std::vector<TensorSpec> kMixedTensors = {
    {"enc.w", GGML_TYPE_F32, {8, 4}, 1},
    {"enc.h", GGML_TYPE_F16, {32, 3}, 2},
    {"enc.q", GGML_TYPE_Q8_0, {64, 2}, 3},
    {"enc.b", GGML_TYPE_F32, {5}, 4},
};

TEST_F(WeightsTest, MappedAndCopiedWeightsAreIdentical) {
    const std::string path = write("mixed.gguf", kMixedTensors);
    struct Mode {
        bool no_mmap;
        std::optional<std::string> env;
        bool mapped;
        const char* line;
    };
    // The parameter and the environment variable can each switch mapping off, but the value "0"
    // does not count as a request to do so. All four tensors come to 476 bytes, which the log
    // rounds to 0.0 MiB.
    const Mode modes[] = {
        {false, std::nullopt, true, "test: weights memory-mapped: 0.0 MiB in CPU_Mapped"},
        {true, std::nullopt, false, "test: weights copied: 0.0 MiB in CPU (memory mapping disabled)"},
        {false, "1", false, "test: weights copied: 0.0 MiB in CPU (memory mapping disabled)"},
        {false, "0", true, "test: weights memory-mapped: 0.0 MiB in CPU_Mapped"},
    };
    std::vector<std::vector<uint8_t>> first;
    for (const Mode& mode : modes) {
        ScopedEnv env("AURALIS_NO_MMAP", mode.env);
        Load load(path, kMixedTensors);
        // Capturing starts after Load is built, so messages from device selection do not count
        // towards the single line expected from the load.
        LogCapture log;
        ASSERT_EQ(load.run(mode.no_mmap), AURALIS_STATUS_OK) << log.all();
        ASSERT_EQ(log.lines().size(), 1u) << log.all();
        EXPECT_EQ(log.lines()[0].text, mode.line);
        // With aligned tensors the load uses exactly one of the two ways: either a mapping with
        // its buffer and no copy buffer, or a copy buffer and neither of the others.
        EXPECT_EQ(load.storage_.mapped_buffer != nullptr, mode.mapped);
        EXPECT_EQ(load.storage_.copy_buffer == nullptr, mode.mapped);
        EXPECT_EQ(load.storage_.mapping != nullptr, mode.mapped);
        std::vector<std::vector<uint8_t>> bytes;
        for (const TensorSpec& tensor_spec : kMixedTensors) {
            const ggml_tensor* t = load.tensor(tensor_spec.name);
            // The ownership query is true only for a tensor in the mapped buffer, so it tells the
            // two ways apart per tensor.
            EXPECT_EQ(auralis::backend_owns_tensor(load.storage_, t), mode.mapped) << tensor_spec.name;
            EXPECT_EQ(tensor_floats(t), expected_values(tensor_spec)) << tensor_spec.name;
            bytes.push_back(tensor_bytes(t));
        }
        // The first mode, which maps the file, becomes the reference; the later modes must match
        // it byte for byte, which is stricter than comparing decoded floats.
        if (first.empty()) {
            first = bytes;
        } else {
            EXPECT_EQ(bytes, first);
        }
    }
}

TEST_F(WeightsTest, MisalignedTensorsAreCopied) {
    // With an 8-byte file alignment, 8-byte tensors after a 32-aligned data
    // start sit at 0, 8, 16 and 24 modulo 32: one can be mapped.
    const std::vector<TensorSpec> small = {
        {"t0", GGML_TYPE_F32, {2}, 11},
        {"t1", GGML_TYPE_F32, {2}, 12},
        {"t2", GGML_TYPE_F32, {2}, 13},
        {"t3", GGML_TYPE_F32, {2}, 14},
    };
    {
        // With the data start at residue 0, t0 can be mapped and t1 to t3, at 8, 16 and 24,
        // cannot. A load may therefore hold a mapped and a copied buffer together, reported in one
        // line.
        const std::string path = write_with_data_start("some.gguf", small, 8, 0);
        Load load(path, small);
        LogCapture log;
        ASSERT_EQ(load.run(), AURALIS_STATUS_OK) << log.all();
        EXPECT_EQ(log.all(),
                  "test: weights memory-mapped: 0.0 MiB in CPU_Mapped; 3 tensors (0.0 MiB) copied "
                  "(misaligned in the file)\n");
        EXPECT_TRUE(auralis::backend_owns_tensor(load.storage_, load.tensor("t0")));
        for (const TensorSpec& tensor_spec : small)
            EXPECT_EQ(tensor_floats(load.tensor(tensor_spec.name)), expected_values(tensor_spec));
    }
    // A data start 8 bytes past a multiple of 32 misaligns every 32-byte tensor.
    const std::vector<TensorSpec> rows = {{"r0", GGML_TYPE_F32, {8}, 21}, {"r1", GGML_TYPE_F32, {8}, 22}};
    // Here r0 starts at residue 8 and r1, 32 bytes later, at residue 8 again.
    const std::string path = write_with_data_start("all.gguf", rows, 8, 8);
    Load load(path, rows);
    LogCapture log;
    ASSERT_EQ(load.run(), AURALIS_STATUS_OK) << log.all();
    EXPECT_EQ(log.all(), "test: weights copied: 0.0 MiB in CPU (tensors misaligned in the file)\n");
    // When no tensor can use the mapping it is dropped instead of being kept for the life of the
    // model.
    EXPECT_EQ(load.storage_.mapping, nullptr);
    for (const TensorSpec& tensor_spec : rows)
        EXPECT_EQ(tensor_floats(load.tensor(tensor_spec.name)), expected_values(tensor_spec));
}

TEST_F(WeightsTest, DeclarationsThatDisagreeWithTheFileFail) {
    const std::string path = write("mixed.gguf", kMixedTensors);
    struct Case {
        TensorSpec declared;
        const char* message;
    };
    // The declared seeds are 0 because no values are generated from them. The "enc.b" case keeps
    // the size at 20 bytes and changes only the type, so comparing sizes alone would miss it; the
    // "enc.w" case does the reverse, keeping f32 and doubling the 128 bytes.
    const Case cases[] = {
        {{"enc.h", GGML_TYPE_F32, {32, 3}, 0},
         "test: tensor \"enc.h\" is stored as f16 (192 bytes) but declared as f32 (384 bytes)"},
        {{"enc.w", GGML_TYPE_F32, {8, 8}, 0},
         "test: tensor \"enc.w\" is stored as f32 (128 bytes) but declared as f32 (256 bytes)"},
        {{"enc.q", GGML_TYPE_F16, {64, 2}, 0},
         "test: tensor \"enc.q\" is stored as q8_0 (136 bytes) but declared as f16 (256 bytes)"},
        {{"enc.b", GGML_TYPE_I32, {5}, 0},
         "test: tensor \"enc.b\" is stored as f32 (20 bytes) but declared as i32 (20 bytes)"},
        {{"enc.missing", GGML_TYPE_F32, {4}, 0}, "test: tensor \"enc.missing\" not in gguf data"},
    };
    for (const Case& c : cases) {
        for (const bool no_mmap : {false, true}) {
            // Beside a tensor that is declared as stored, which could be mapped.
            const TensorSpec& companion = c.declared.name == "enc.b" ? kMixedTensors[0] : kMixedTensors[3];
            // The companion is "enc.b" unless the case itself declares "enc.b", in which case it
            // is "enc.w", so one name is never declared twice in a context.
            Load load(path, {companion, c.declared});
            LogCapture log;
            EXPECT_EQ(load.run(no_mmap), AURALIS_STATUS_GGUF_LOAD_ERROR) << c.message;
            // The same message must appear exactly once with mapping on and off, so the check may
            // not be repeated when one way of loading gives up.
            EXPECT_EQ(log.count(c.message), 1u) << log.all();
            EXPECT_EQ(log.lines().back().level, auralis::kLogError);
        }
    }
}

TEST_F(WeightsTest, FileShorterThanItsTensorsFails) {
    const std::string path = write("mixed.gguf", kMixedTensors);
    const std::vector<uint8_t> whole = fixture::read_file(path);
    size_t data_end = 0;  // where the last tensor's bytes end (padding follows)
    {
        gguf_init_params params{true, nullptr};
        gguf_context* gguf = gguf_init_from_file(path.c_str(), params);
        const int64_t last = gguf_get_n_tensors(gguf) - 1;
        // A tensor's offset counts from the start of the data section, so the position in the file
        // is data offset plus tensor offset plus size. For the mixed tensors this is 500 bytes
        // into the data section (480 + 20).
        data_end = gguf_get_data_offset(gguf) + gguf_get_tensor_offset(gguf, last) + gguf_get_tensor_size(gguf, last);
        gguf_free(gguf);
    }
    // Measured back from the end of "enc.b", a cut of 1 leaves it 19 of its 20 bytes, 20 leaves it
    // none, and 100 also removes the 24 bytes of padding before it and the last 56 bytes of
    // "enc.q".
    for (const size_t cut : {size_t{1}, size_t{20}, size_t{100}}) {
        const std::string cut_path = folder_ + "/cut.gguf";
        fixture::write_file(cut_path,
                            std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(data_end - cut)));
        for (const bool no_mmap : {false, true}) {
            LogCapture log;
            // The metadata as the loader read it before the file shrank.
            Load load(cut_path, kMixedTensors, path);
            EXPECT_EQ(load.run(no_mmap), AURALIS_STATUS_GGUF_LOAD_ERROR) << cut;
            // One report is expected even for the cut of 100, which leaves two tensors incomplete:
            // loading stops at the first short one.
            EXPECT_EQ(log.count("short read for tensor"), 1u) << log.all();
        }
    }
}

TEST_F(WeightsTest, MissingInputsAreInvalidArguments) {
    const std::string path = write("mixed.gguf", kMixedTensors);
    Load load(path, kMixedTensors);
    // A default selection has no primary backend, which is the missing input in the first call.
    // Each later call leaves out or replaces a different argument while the others stay valid.
    auralis::DeviceSelection none;
    EXPECT_EQ(
        auralis::place_weights(load.file_, load.file_.gguf, load.weights_, none, load.params_, "test", &load.storage_),
        AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(
        auralis::place_weights(load.file_, nullptr, load.weights_, load.devices_, load.params_, "test", &load.storage_),
        AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(auralis::place_weights(load.file_, load.file_.gguf, nullptr, load.devices_, load.params_, "test",
                                     &load.storage_),
              AURALIS_STATUS_INVALID_ARGUMENT);
    // A context that allocates its own data cannot take placed weights.
    ggml_init_params init{1024, nullptr, false};
    // With no_alloc false, ggml would give each tensor data inside the context's own 1024 bytes,
    // so there would be nothing for a backend buffer to take over.
    ggml_context* owning = ggml_init(init);
    EXPECT_EQ(auralis::place_weights(load.file_, load.file_.gguf, owning, load.devices_, load.params_, "test",
                                     &load.storage_),
              AURALIS_STATUS_INVALID_ARGUMENT);
    ggml_free(owning);
}

TEST_F(WeightsTest, ReleaseEmptiesTheStorage) {
    const std::string path = write("mixed.gguf", kMixedTensors);
    Load load(path, kMixedTensors);
    ASSERT_EQ(load.run(), AURALIS_STATUS_OK);
    // Load's destructor releases the same storage again, so the call must leave every field in a
    // state that a second release accepts.
    auralis::release_mapped_weights(&load.storage_);
    EXPECT_EQ(load.storage_.mapping, nullptr);
    EXPECT_EQ(load.storage_.mapping_size, 0u);
    EXPECT_EQ(load.storage_.mapped_buffer, nullptr);
    EXPECT_EQ(load.storage_.copy_buffer, nullptr);
}

TEST_F(WeightsTest, MapModelFileReportsWhy) {
    WeightStorage storage;
    std::string reason;
    EXPECT_FALSE(auralis::map_model_file(&storage, folder_ + "/absent.gguf", &reason));
    // Searching from position 0 and expecting 0 is a prefix test; the error number and text after
    // it are left open because they depend on the system.
    EXPECT_EQ(reason.rfind("open failed: error ", 0), 0u) << reason;
    // An empty file opens without trouble but has no bytes to map, so it gets a reason of its own.
    fixture::write_file(folder_ + "/empty.gguf", {});
    EXPECT_FALSE(auralis::map_model_file(&storage, folder_ + "/empty.gguf", &reason));
    EXPECT_EQ(reason, "empty file");
    fixture::write_file(folder_ + "/three.bin", {1, 2, 3});
    // The storage is the one used in the two failed attempts, so a failure must not leave it unfit
    // for a later mapping.
    ASSERT_TRUE(auralis::map_model_file(&storage, folder_ + "/three.bin", &reason));
    EXPECT_EQ(storage.mapping_size, 3u);
    EXPECT_EQ(static_cast<const uint8_t*>(storage.mapping)[2], 3);
    auralis::unmap_model_file(&storage);
    EXPECT_EQ(storage.mapping, nullptr);
}

TEST_F(WeightsTest, LegacyAllocationPlacesEveryUnallocatedTensor) {
    const std::string path = write("mixed.gguf", kMixedTensors);
    Load load(path, kMixedTensors);
    LogCapture log;
    // Called directly, without a file: the tensors receive memory in the copy buffer but no
    // contents, so only their buffers are checked.
    ASSERT_EQ(auralis::alloc_weight_storage(load.weights_, load.devices_, "test", &load.storage_), AURALIS_STATUS_OK);
    for (const TensorSpec& tensor_spec : kMixedTensors)
        EXPECT_EQ(load.tensor(tensor_spec.name)->buffer, load.storage_.copy_buffer);
    // Nothing left to allocate: nothing happens.
    EXPECT_EQ(auralis::alloc_weight_storage(load.weights_, load.devices_, "test", &load.storage_), AURALIS_STATUS_OK);
    EXPECT_TRUE(log.lines().empty()) << log.all();
}

TEST_F(WeightsTest, SecondCopyBufferIsRefused) {
    const std::string path = write("mixed.gguf", kMixedTensors);
    Load load(path, kMixedTensors);
    // Stands in for an earlier allocation. Unlike the repeated call in the previous test, the
    // tensors here still need memory, so accepting the call would overwrite the only pointer to
    // this buffer. Load's destructor releases it with the storage.
    ggml_backend_buffer_t earlier = ggml_backend_alloc_buffer(load.devices_.primary, 64);
    load.storage_.copy_buffer = earlier;
    LogCapture log;
    EXPECT_EQ(auralis::alloc_weight_storage(load.weights_, load.devices_, "test", &load.storage_),
              AURALIS_STATUS_BACKEND_ERROR);
    EXPECT_EQ(log.all(), "test: weight storage already allocated or no primary backend\n");
}

TEST_F(WeightsTest, ReadF32TensorResults) {
    const std::vector<TensorSpec> tensors = {
        {"mel.filters", GGML_TYPE_F32, {6, 2}, 31},
        {"mel.half", GGML_TYPE_F16, {4}, 32},
    };
    const std::string path = write("small.gguf", tensors);
    auralis::ModelFile file;
    file.path = path;
    gguf_init_params params{true, nullptr};
    file.gguf = gguf_init_from_file(path.c_str(), params);

    struct Case {
        const char* name;
        size_t expected_count;
        F32TensorRead result;
        const char* message;  // null: nothing logged
    };
    // An expected count of 0 means that any size will do; otherwise it must equal the element
    // count, 6 x 2 = 12 for "mel.filters". A wrong type or size is logged, while an absent tensor
    // is left for the caller to judge and logs nothing.
    const Case cases[] = {
        {"mel.filters", 0, F32TensorRead::kOk, nullptr},
        {"mel.filters", 12, F32TensorRead::kOk, nullptr},
        {"absent", 0, F32TensorRead::kMissing, nullptr},
        {"mel.half", 0, F32TensorRead::kWrongType, "test: tensor \"mel.half\" has type 1, expected F32 (0)"},
        {"mel.filters", 10, F32TensorRead::kWrongSize, "test: tensor \"mel.filters\" has 12 elements, expected 10"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        // The marker value shows that the output is replaced on success and emptied on failure,
        // never left with old contents or appended to.
        std::vector<float> values = {99.0f};
        EXPECT_EQ(auralis::read_f32_tensor(file.gguf, file, c.name, c.expected_count, "test", &values), c.result)
            << c.name;
        if (c.message == nullptr) {
            EXPECT_TRUE(log.lines().empty()) << log.all();
        } else {
            EXPECT_EQ(log.all(), std::string(c.message) + "\n");
        }
        if (c.result == F32TensorRead::kOk) {
            // Both successful cases read "mel.filters", the first entry of `tensors`.
            EXPECT_EQ(values, expected_values(tensors[0]));
        } else {
            EXPECT_TRUE(values.empty());
        }
    }

    // The file shrank after its metadata was read (it now ends 20 bytes into
    // mel.filters' 48), or went away.
    const std::vector<uint8_t> whole = fixture::read_file(path);
    const int64_t id = gguf_find_tensor(file.gguf, "mel.filters");
    // Computed from the metadata already in memory, which keeps describing the full file after the
    // cut. Keeping 20 bytes past this point leaves 5 of the 12 floats, and the partial data must
    // not reach the caller.
    const size_t filters_start = gguf_get_data_offset(file.gguf) + gguf_get_tensor_offset(file.gguf, id);
    fixture::write_file(path,
                        std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(filters_start + 20)));
    std::vector<float> values;
    {
        LogCapture log;
        EXPECT_EQ(auralis::read_f32_tensor(file.gguf, file, "mel.filters", 0, "test", &values),
                  F32TensorRead::kReadError);
        EXPECT_EQ(log.all(), "test: short read for tensor \"mel.filters\" (got 20 of 48 bytes)\n");
        EXPECT_TRUE(values.empty());
    }
    fs::remove(path);
    LogCapture log;
    // The data is read by opening the path again on each call, so a file deleted after its
    // metadata was parsed shows up here as a read error that names the path.
    EXPECT_EQ(auralis::read_f32_tensor(file.gguf, file, "mel.filters", 0, "test", &values), F32TensorRead::kReadError);
    EXPECT_EQ(log.all(), "test: failed to open " + path + " for tensor \"mel.filters\"\n");
}

TEST(TensorChecked, AcceptsOnlyTheDeclaredTypeAndShape) {
    // Only headers are needed, since the check looks at name, type and shape and never at data.
    ggml_init_params init{8 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* context = ggml_init(init);
    ggml_set_name(ggml_new_tensor_1d(context, GGML_TYPE_F32, 256), "vec");
    ggml_set_name(ggml_new_tensor_2d(context, GGML_TYPE_F32, 256, 2), "mat");
    ggml_set_name(ggml_new_tensor_2d(context, GGML_TYPE_Q8_0, 64, 3), "quant");

    struct Case {
        const char* name;
        std::vector<ggml_type> types;
        std::vector<int64_t> ne;
        const char* message;  // null: accepted
    };
    // Dimensions left out of the expected shape must be 1, so {256} and {256, 1, 1, 1} both fit
    // "vec", but {256} is refused for "mat", whose ne[1] is 2. The list must have one to four
    // entries. The type has to be one of those listed, so an empty type list accepts no tensor.
    const Case cases[] = {
        {"vec", {GGML_TYPE_F32}, {256}, nullptr},
        {"vec", {GGML_TYPE_F16, GGML_TYPE_F32}, {256, 1, 1, 1}, nullptr},
        {"mat", {GGML_TYPE_F32}, {256, 2}, nullptr},
        {"mat", {GGML_TYPE_F32}, {256}, "test: tensor \"mat\" has unexpected non-1 ne[1]=2 (rank too high)"},
        {"mat", {GGML_TYPE_F32}, {256, 3}, "test: tensor \"mat\" shape mismatch: expected ne[1]=3, got 2"},
        {"vec", {GGML_TYPE_F32}, {}, "test: bad expected_ne size 0 for \"vec\""},
        {"vec", {GGML_TYPE_F32}, {256, 1, 1, 1, 1}, "test: bad expected_ne size 5 for \"vec\""},
        {"quant",
         {GGML_TYPE_F32, GGML_TYPE_F16},
         {64, 3},
         "test: tensor \"quant\" type mismatch: expected one of {f32,f16}, got q8_0"},
        {"quant", {}, {64, 3}, "test: tensor \"quant\" type mismatch: expected one of {}, got q8_0"},
        {"absent", {GGML_TYPE_F32}, {1}, "test: missing tensor \"absent\""},
    };
    for (const Case& c : cases) {
        LogCapture log;
        ggml_tensor* found = auralis::tensor_checked(context, c.name, c.types, c.ne, "test");
        if (c.message == nullptr) {
            EXPECT_EQ(found, ggml_get_tensor(context, c.name)) << c.name;
            EXPECT_TRUE(log.lines().empty()) << log.all();
        } else {
            EXPECT_EQ(found, nullptr) << c.message;
            EXPECT_EQ(log.all(), std::string(c.message) + "\n");
        }
    }
    // A list of names too long for the message ends where the next name would not fit.
    std::vector<ggml_type> many(60, GGML_TYPE_F16);
    LogCapture log;
    // Sixty names of "f16" joined by commas would take 239 characters, more than the list has room
    // for, so it must be cut short and still leave a closing brace in the message.
    EXPECT_EQ(auralis::tensor_checked(context, "quant", many, {64, 3}, "test"), nullptr);
    const std::string text = log.all();
    const size_t open = text.find('{'), close = text.find('}');
    ASSERT_NE(close, std::string::npos);
    EXPECT_LT(close - open - 1, 192u);
    // Names of three letters with commas between them take 4n - 1 characters, so one more is a
    // multiple of 4: "f16,f16" has 7, and 7 + 1 = 8. A name cut in the middle or a trailing comma
    // would break this.
    EXPECT_EQ((close - open - 1 + 1) % 4, 0u) << text;  // whole "f16," names only
    ggml_free(context);
}

TEST_F(WeightsTest, PointwiseConvolutionPromotionOnCpu) {
    const std::vector<TensorSpec> tensors = {
        {"conv.pw1", GGML_TYPE_F16, {16, 4}, 41},
        {"conv.pw2", GGML_TYPE_F16, {8, 2}, 42},
    };
    const std::string path = write("conv.gguf", tensors);
    Load load(path, tensors);
    ASSERT_EQ(load.run(), AURALIS_STATUS_OK);
    ggml_tensor* slot1 = load.tensor("conv.pw1");
    ggml_tensor* slot2 = load.tensor("conv.pw2");
    // Each pair holds the address of a slot and the original F16 tensor. Promotion redirects the
    // slot, while the second member keeps the original reachable for the shape comparison below.
    std::vector<auralis::ConvPwPromotion> pairs = {{&slot1, slot1}, {&slot2, slot2}};

    // Not a CPU primary: nothing changes.
    auralis::DeviceSelection gpu_like = load.devices_;
    // The selection is a copy that still points at the CPU backend; only its kind differs, so the
    // kind alone decides that nothing is promoted.
    gpu_like.primary_kind = auralis::BackendKind::kVulkan;
    ggml_context* context = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    EXPECT_EQ(auralis::promote_conv_pw_f32(gpu_like, pairs, "test", &context, &buffer), AURALIS_STATUS_OK);
    EXPECT_EQ(slot1->type, GGML_TYPE_F16);
    EXPECT_EQ(context, nullptr);
    gpu_like.backends.clear();  // owned by load

    LogCapture log;
    ASSERT_EQ(auralis::promote_conv_pw_f32(load.devices_, pairs, "test", &context, &buffer), AURALIS_STATUS_OK);
    EXPECT_EQ(log.all(), "test: promoted 2 conv pointwise weights from F16 \u2192 F32 for CPU backend\n");
    ASSERT_NE(context, nullptr);
    for (size_t i = 0; i < tensors.size(); ++i) {
        // Reads through the slot, so it sees the new tensor and not the F16 original. The name and
        // all four dimensions must carry over, because code that finds the weight by either would
        // otherwise fail.
        ggml_tensor* promoted = *pairs[i].slot;
        EXPECT_EQ(promoted->type, GGML_TYPE_F32);
        EXPECT_STREQ(ggml_get_name(promoted), tensors[i].name.c_str());
        for (int d = 0; d < GGML_MAX_DIMS; ++d) EXPECT_EQ(promoted->ne[d], pairs[i].f16->ne[d]);
        // Every F16 value can be represented exactly in F32, so the promoted values must equal the
        // stored ones without a tolerance.
        EXPECT_EQ(tensor_floats(promoted), expected_values(tensors[i]));
    }
    // On success the caller owns both results. They are freed here, before `load` goes out of
    // scope and releases the backend.
    ggml_backend_buffer_free(buffer);
    ggml_free(context);
}

// A store of one F32 tensor named `name` on `backend`.
auralis::TensorStore one_tensor_store(ggml_backend_t backend, const char* name) {
    auralis::TensorStore store;
    // Sized for exactly one tensor header; a second tensor in this context would not fit.
    ggml_init_params init{ggml_tensor_overhead(), nullptr, true};
    store.context = ggml_init(init);
    ggml_set_name(ggml_new_tensor_1d(store.context, GGML_TYPE_F32, 16), name);
    store.buffer = ggml_backend_alloc_ctx_tensors(store.context, backend);
    return store;
}

// What is left behind shows as a leak under the sanitizer build.
TEST(TensorStore, OwnsItsTensorsThroughMoves) {
    auralis::DeviceSelection devices;
    ASSERT_EQ(auralis::select_devices(AURALIS_BACKEND_CPU, nullptr, "test", &devices), AURALIS_STATUS_OK);
    {
        auralis::TensorStore first = one_tensor_store(devices.primary, "first");
        ASSERT_NE(first.buffer, nullptr);
        auralis::TensorStore moved(std::move(first));
        // The source of a move must end up empty: if both stores kept the pointers, each
        // destructor would free the same context and buffer.
        EXPECT_EQ(first.context, nullptr);
        EXPECT_EQ(first.buffer, nullptr);
        EXPECT_NE(ggml_get_tensor(moved.context, "first"), nullptr);

        moved = one_tensor_store(devices.primary, "second");  // releases "first"
        EXPECT_EQ(ggml_get_tensor(moved.context, "first"), nullptr);
        EXPECT_NE(ggml_get_tensor(moved.context, "second"), nullptr);
        auralis::TensorStore& same = moved;
        // Moving through the reference assigns the store to itself. Assignment that released its
        // own tensors before taking over the source's would lose them here.
        moved = std::move(same);
        EXPECT_NE(ggml_get_tensor(moved.context, "second"), nullptr) << "a store moved onto itself keeps its tensors";

        auralis::TensorStore released = one_tensor_store(devices.primary, "third");
        auralis::ctx_buffer_free(released);
        // Freeing by hand also clears both pointers, so the store's destructor finds nothing left
        // to free at the end of the scope.
        EXPECT_EQ(released.context, nullptr);
        EXPECT_EQ(released.buffer, nullptr);
    }
    auralis::free_device_backends(&devices);
}

// A model with a store of its own beside its weights; the probe, destroyed
// right after the store, notes whether the devices were still there.
struct StoreKeepingModel : auralis::WeightedModel {
    struct DevicesProbe {
        const auralis::DeviceSelection* devices = nullptr;
        bool* there = nullptr;
        // Writes through a pointer to a flag outside the model, because the result is read after
        // the model has been destroyed.
        ~DevicesProbe() { *there = !devices->backends.empty(); }
    };
    explicit StoreKeepingModel(bool* devices_there) : probe{&devices, devices_there} {}

    DevicesProbe probe;
    auralis::TensorStore own;
};

TEST_F(WeightsTest, WeightedModelReleasesItsStoresBeforeItsDevices) {
    const std::string path = write("mixed.gguf", kMixedTensors);
    auralis::ModelFile file;
    file.path = path;
    auralis_model_params params;
    auralis_model_params_init(&params);
    for (const bool no_mmap : {false, true}) {
        params.no_mmap = no_mmap;
        // Starting at false means the final check also fails if the probe's destructor never runs.
        bool devices_there = false;
        auto model = std::make_unique<StoreKeepingModel>(&devices_there);
        auralis::GgufTensorFile tensors;
        // Opening the file also creates the tensor headers in the model's own weight context,
        // which is then passed on to be given memory.
        ASSERT_TRUE(tensors.open(path, &model->weight_ctx, "test"));
        ASSERT_EQ(auralis::place_model_weights(*model, file, tensors.gguf(), model->weight_ctx, params, "test",
                                               model->devices, model->storage),
                  AURALIS_STATUS_OK);
        EXPECT_EQ(model->primary_backend, model->devices.primary);
        model->own = one_tensor_store(model->devices.primary, "own");
        ASSERT_NE(model->own.buffer, nullptr);
        // Destroys the model inside the loop, once with mapped and once with copied weights, so
        // the release order is checked for both kinds of storage.
        model.reset();
        EXPECT_TRUE(devices_there) << "no_mmap " << no_mmap;
    }
}

}  // namespace

// Counting numbered records: only "<prefix><digits><suffix>" counts, whatever
// the numbers are.
TEST(CountNumberedTensors, CountsOnlyNamesOfTheExactForm) {
    // The first three names count. The numbers 0, 17 and 4000000 leave gaps, so counting upwards
    // until a number is missing would stop at 1 instead of 3. The others fail by having no digits,
    // a letter for a number, extra characters after the suffix, or a different suffix or prefix.
    const char* names[] = {"enc.blocks.0.norm.weight",  "enc.blocks.17.norm.weight", "enc.blocks.4000000.norm.weight",
                           "enc.blocks..norm.weight",   "enc.blocks.x.norm.weight",  "enc.blocks.3.norm.weights",
                           "enc.blocks.3.norm.weight.", "enc.blocks.2.attn.weight",  "dec.blocks.1.norm.weight"};
    ggml_init_params init{16 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* context = ggml_init(init);
    for (const char* name : names) ggml_set_name(ggml_new_tensor_1d(context, GGML_TYPE_F32, 4), name);
    EXPECT_EQ(auralis::count_numbered_tensors(context, "enc.blocks.", ".norm.weight"), 3);
    EXPECT_EQ(auralis::count_numbered_tensors(context, "enc.blocks.", ".attn.weight"), 1);
    EXPECT_EQ(auralis::count_numbered_tensors(context, "pred.lstm.", ".Wx"), 0);
    // A null context counts as holding no tensors, so callers need not test for one first.
    EXPECT_EQ(auralis::count_numbered_tensors(nullptr, "enc.blocks.", ".norm.weight"), 0);
    ggml_free(context);
}
