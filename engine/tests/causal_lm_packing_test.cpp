// Gate/up packing: blocks whose up tensor follows the gate tensor become
// aliases over the same bytes; every other layout is copied, in row order,
// and counted under its reason in the info line; tensors that cannot be
// packed fail with a status and leave no slot pointing into the store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "blocks/causal_lm/gate_up_packing.h"
#include "blocks/causal_lm/kv_cache.h"
#include "blocks/graph.h"
#include "causal_lm_fixture.h"
#include "log_capture.h"

namespace {

using auralis::GateUpEntry;
using auralis::TensorStore;

// 64 values make two whole Q8_0 blocks per row. One matrix takes 8192 bytes as F32, 4096 as F16
// and 2176 as Q8_0, all multiples of 64, so alignment padding opens no gap between gate and up.
// The expected log lines below spell out 64, 32 and 24, and must change along with these
// constants.
constexpr int32_t kHidden = 64, kIntermediate = 32, kBlocks = 24;

// Tensors in one context, allocated together in creation order, filled with
// random values.
class TensorSet {
public:
    explicit TensorSet(ggml_backend_t backend) : backend_(backend) {
        // Metadata for up to 128 tensors, views included; the data comes from allocate().
        ctx_ = ggml_init({ggml_tensor_overhead() * 128, nullptr, true});
    }
    ~TensorSet() {
        // There is no buffer if allocate() was not called or found the set empty.
        if (buffer_ != nullptr) ggml_backend_buffer_free(buffer_);
        ggml_free(ctx_);
    }
    TensorSet(const TensorSet&) = delete;
    TensorSet& operator=(const TensorSet&) = delete;

    ggml_tensor* matrix(ggml_type type, int64_t ne0, int64_t ne1) { return ggml_new_tensor_2d(ctx_, type, ne0, ne1); }
    ggml_context* ctx() { return ctx_; }

    // Call once, after the last tensor of the set has been created: creation order decides the
    // addresses, and with them whether up follows gate.
    void allocate(uint32_t seed) {
        // An empty set is normal here, as most layouts below put nothing in `other`. ggml returns
        // a null buffer when there is nothing to allocate, which would otherwise be taken for a
        // failure.
        if (ggml_get_first_tensor(ctx_) == nullptr) return;
        buffer_ = ggml_backend_alloc_ctx_tensors(ctx_, backend_);
        if (buffer_ == nullptr) throw std::runtime_error("tensors: allocation failed");
        // Each tensor gets its own seed, so gate and up differ and a swapped copy would show.
        // Views are in this list too, and their values overwrite those of the tensor they look
        // into.
        for (ggml_tensor* t = ggml_get_first_tensor(ctx_); t != nullptr; t = ggml_get_next_tensor(ctx_, t)) {
            GraphRunner::set_values(t, random_values(size_t(ggml_nelements(t)), ++seed));
        }
    }

private:
    ggml_backend_t backend_;
    ggml_context* ctx_ = nullptr;
    ggml_backend_buffer_t buffer_ = nullptr;
};

// The blocks of a model, their slots, and the store the packing fills.
struct Model {
    std::vector<ggml_tensor*> gates, ups, packed;
    TensorStore store;
    // The packed tensors point into the store or at the gates' bytes, so they must not be used
    // once the model is gone.
    ~Model() { auralis::ctx_buffer_free(store); }

    std::vector<GateUpEntry> entries() {
        // Sized before the addresses of its elements are taken, because a later resize would leave
        // the entries dangling. Calling entries() again also clears earlier results.
        packed.assign(gates.size(), nullptr);
        std::vector<GateUpEntry> list;
        for (size_t i = 0; i < gates.size(); ++i) list.push_back({gates[i], ups[i], &packed[i]});
        return list;
    }
};

// `blocks` blocks of gate then up, one after the other; block `reversed`
// stores up first.
void consecutive_blocks(TensorSet& set, Model& model, ggml_type type, int blocks, int reversed = -1) {
    for (int i = 0; i < blocks; ++i) {
        // `first` gets the lower address, whichever role it is given below.
        ggml_tensor* first = set.matrix(type, kHidden, kIntermediate);
        ggml_tensor* second = set.matrix(type, kHidden, kIntermediate);
        model.gates.push_back(i == reversed ? second : first);
        model.ups.push_back(i == reversed ? first : second);
    }
}

// A model of kBlocks blocks of gate then up, one after the other.
struct ConsecutiveModel {
    // The member order matters: destruction runs backwards, so the store goes first, then the
    // tensors its aliases point at, then the backend.
    CpuBackend backend;
    TensorSet set{backend.get()};
    Model model;
    explicit ConsecutiveModel(ggml_type type) {
        consecutive_blocks(set, model, type, kBlocks);
        set.allocate(3);
    }
    auralis_status pack() {
        return auralis::pack_gate_up(backend.get(), kHidden, kIntermediate, model.entries(), model.store, "lm");
    }
};

std::vector<uint8_t> bytes_of(const ggml_tensor* t) {
    std::vector<uint8_t> out(ggml_nbytes(t));
    // Copies raw bytes with no conversion, so quantised tensors can be compared exactly.
    ggml_backend_tensor_get(t, out.data(), 0, out.size());
    return out;
}

// Appending bytes equals appending rows, because each contiguous row takes a whole number of
// bytes: two Q8_0 matrices of 2176 bytes give 4352.
std::vector<uint8_t> joined(const ggml_tensor* gate, const ggml_tensor* up) {
    std::vector<uint8_t> out = bytes_of(gate);
    const std::vector<uint8_t> second = bytes_of(up);
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

// The one info line of the packing.
std::string info_line(const log_capture::LogCapture& log) {
    std::string line;
    for (const auto& [level, text] : log.lines()) {
        // No info line yields an empty string and several yield a fixed text, so comparing with
        // the expected line also checks that there was exactly one.
        if (level == auralis::kLogInfo) line = line.empty() ? text : "more than one line";
    }
    return line;
}

TEST(GateUpPacking, AliasesBlocksWhoseUpFollowsTheGate) {
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        SCOPED_TRACE(ggml_type_name(type));
        ConsecutiveModel m(type);
        Model& model = m.model;
        // Starts after the model is built, so that only lines logged from here on are captured.
        log_capture::LogCapture log;
        ASSERT_EQ(m.pack(), AURALIS_STATUS_OK);
        // The size covers both halves of the 24 blocks: for F32, 24 * 2 * 8192 bytes is 0.375 MiB,
        // printed as 0.4; F16 gives 0.2 and Q8_0 0.1.
        const double mib = double(kBlocks) * 2.0 * double(ggml_nbytes(model.gates[0])) / 1048576.0;
        char want[128];
        std::snprintf(want, sizeof(want), "lm: gate+up aliased for 24/24 blocks (%.1f MiB not duplicated)", mib);
        EXPECT_EQ(info_line(log), want);
        EXPECT_EQ(model.store.buffer, nullptr) << "nothing was copied";
        for (int i = 0; i < kBlocks; ++i) {
            ggml_tensor* p = model.packed[size_t(i)];
            ASSERT_NE(p, nullptr);
            // Equal data pointers show that the packed tensor is the gate's own memory; with twice
            // the rows it runs on into up.
            EXPECT_EQ(p->data, model.gates[size_t(i)]->data);
            EXPECT_EQ(p->buffer, model.gates[size_t(i)]->buffer);
            EXPECT_EQ(p->type, type);
            EXPECT_TRUE(auralis::has_extents(p, {kHidden, 2 * kIntermediate}));
        }
    }
}

TEST(GateUpPacking, CopiesEveryBlockWhenTheSwitchIsOn) {
    log_capture::ScopedEnv off("AURALIS_NO_GATE_UP_ALIAS", "1");
    // The same layout that is aliased in the previous test, so the switch is the sole cause of the
    // copies.
    ConsecutiveModel m(GGML_TYPE_Q8_0);
    Model& model = m.model;
    log_capture::LogCapture log;
    ASSERT_EQ(m.pack(), AURALIS_STATUS_OK);
    EXPECT_EQ(info_line(log), "lm: gate+up packed by copying (24 blocks; disabled by AURALIS_NO_GATE_UP_ALIAS x24)");
    ASSERT_NE(model.store.buffer, nullptr);
    // ggml's scheduler looks at this usage flag when it picks a backend for an operation that
    // reads the tensor.
    EXPECT_EQ(ggml_backend_buffer_get_usage(model.store.buffer), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    for (int i = 0; i < kBlocks; ++i) {
        ggml_tensor* p = model.packed[size_t(i)];
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->buffer, model.store.buffer);
        // Compared as bytes: the copy has to keep the Q8_0 blocks as they are, without
        // requantising.
        EXPECT_EQ(bytes_of(p), joined(model.gates[size_t(i)], model.ups[size_t(i)])) << "block " << i;
    }
}

// One block laid out otherwise among aliased ones: copied, in row order,
// and counted under its reason.
TEST(GateUpPacking, CopiesOtherLayoutsAndNamesWhy) {
    struct Layout {
        const char* name;
        const char* reason;
        // Makes block 0's gate and up in `set` or `other`; returns its
        // expected packed values (gate rows, then up rows, as floats).
        std::function<std::vector<float>(TensorSet& set, TensorSet& other, Model& model)> make;
    };
    // Stride-only tensors and the stored matrices they read, pointed there
    // once allocated.
    std::vector<std::pair<ggml_tensor*, ggml_tensor*>> pending_strided;
    // Reads F32 tensors only, finding each element through the strides. With nb[0] = 128 and nb[1]
    // = 4, the second value of row 0 is at byte 128 and the first value of row 1 at byte 4.
    auto as_floats = [](const ggml_tensor* gate, const ggml_tensor* up) {
        std::vector<float> out;
        for (const ggml_tensor* t : {gate, up}) {
            // Logical row order, whatever the strides.
            const std::vector<uint8_t> raw = bytes_of(t);
            for (int64_t i1 = 0; i1 < t->ne[1]; ++i1) {
                for (int64_t i0 = 0; i0 < t->ne[0]; ++i0) {
                    float v;
                    std::memcpy(&v, raw.data() + i0 * t->nb[0] + i1 * t->nb[1], sizeof(v));
                    out.push_back(v);
                }
            }
        }
        return out;
    };
    const Layout layouts[] = {
        {"up stored before gate", "up does not follow gate",
         [&](TensorSet& set, TensorSet&, Model& model) {
             // Created first, so up gets the lower address and the gate comes after it.
             ggml_tensor* up = set.matrix(GGML_TYPE_F32, kHidden, kIntermediate);
             ggml_tensor* gate = set.matrix(GGML_TYPE_F32, kHidden, kIntermediate);
             model.gates.push_back(gate);
             model.ups.push_back(up);
             return std::vector<float>{};
         }},
        {"up in another buffer", "gate/up in different buffers",
         [&](TensorSet& set, TensorSet& other, Model& model) {
             model.gates.push_back(set.matrix(GGML_TYPE_F32, kHidden, kIntermediate));
             // The second set has a buffer of its own, so the two halves cannot be covered by one
             // tensor.
             model.ups.push_back(other.matrix(GGML_TYPE_F32, kHidden, kIntermediate));
             return std::vector<float>{};
         }},
        {"views of one fused tensor", "gate/up is a view",
         [&](TensorSet& set, TensorSet&, Model& model) {
             // The two views are adjacent, with up starting at byte 32 * 256 = 8192, yet a copy is
             // expected: being a view is enough to rule out aliasing.
             ggml_tensor* fused = set.matrix(GGML_TYPE_F32, kHidden, 2 * kIntermediate);
             model.gates.push_back(ggml_view_2d(set.ctx(), fused, kHidden, kIntermediate, fused->nb[1], 0));
             model.ups.push_back(
                 ggml_view_2d(set.ctx(), fused, kHidden, kIntermediate, fused->nb[1], kIntermediate * fused->nb[1]));
             return std::vector<float>{};
         }},
        {"transposed views", "gate/up is a view",
         [&](TensorSet& set, TensorSet&, Model& model) {
             // Stored as [32, 64] and seen as [64, 32]. These are both views and not contiguous;
             // the expected reason shows that the view is what gets reported.
             model.gates.push_back(ggml_transpose(set.ctx(), set.matrix(GGML_TYPE_F32, kIntermediate, kHidden)));
             model.ups.push_back(ggml_transpose(set.ctx(), set.matrix(GGML_TYPE_F32, kIntermediate, kHidden)));
             return std::vector<float>{};
         }},
        {"strides of a transposed matrix", "gate/up not contiguous",
         [&](TensorSet& set, TensorSet&, Model& model) {
             // Tensors of their own (not views) whose rows run down the
             // columns of the stored matrices.
             for (auto* list : {&model.gates, &model.ups}) {
                 ggml_tensor* stored = set.matrix(GGML_TYPE_F32, kIntermediate, kHidden);
                 ggml_tensor* t = set.matrix(GGML_TYPE_F32, kHidden, kIntermediate);
                 // The stored matrix has strides 4 and 128, so this tensor gets 128 and 4. It
                 // still spans 8192 bytes, and as it has no view source the packer gets as far as
                 // its contiguity reason.
                 t->nb[0] = stored->nb[1];
                 t->nb[1] = stored->nb[0];
                 t->nb[2] = t->nb[3] = ggml_nbytes(stored);
                 list->push_back(t);
                 // Neither tensor has data yet, so the pair is kept until after allocation.
                 pending_strided.push_back({t, stored});
             }
             return std::vector<float>{};
         }},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        pending_strided.clear();
        CpuBackend backend;
        TensorSet set(backend.get()), other(backend.get());
        Model model;
        // Runs before the regular blocks are added, which makes the odd block number 0 and the
        // aliased ones 1 to 23.
        layout.make(set, other, model);
        consecutive_blocks(set, model, GGML_TYPE_F32, kBlocks - 1);
        set.allocate(7);
        other.allocate(8);
        // Has to come after allocate(), which sets both data pointers, and before the expected
        // values are read through the new one.
        for (const auto& [t, stored] : pending_strided) t->data = stored->data;
        // Read from the sources before packing, so the expectation does not depend on what the
        // packer does.
        const std::vector<float> want = as_floats(model.gates[0], model.ups[0]);
        log_capture::LogCapture log;
        ASSERT_EQ(auralis::pack_gate_up(backend.get(), kHidden, kIntermediate, model.entries(), model.store, "lm"),
                  AURALIS_STATUS_OK);
        // 23 blocks of 16384 bytes are about 0.36 MiB, printed as 0.4; the copied block is not
        // counted in that size.
        EXPECT_EQ(info_line(log), "lm: gate+up aliased for 23/24 blocks (0.4 MiB not duplicated); copied " +
                                      std::string(layout.reason) + " x1");
        ASSERT_NE(model.store.buffer, nullptr);
        EXPECT_EQ(model.packed[0]->buffer, model.store.buffer);
        // The packed tensor is contiguous, so its 4096 values have to come out as 2048 of gate and
        // then 2048 of up, even where the sources were strided.
        EXPECT_EQ(GraphRunner::values_of(model.packed[0]), want);
        EXPECT_EQ(model.packed[1]->data, model.gates[1]->data) << "the others stay aliased";
    }
}

// Tensors that cannot be packed: a status, and no slot left filled.
TEST(GateUpPacking, RefusesWhatItCannotPack) {
    CpuBackend backend;
    TensorSet set(backend.get());
    ggml_tensor* gate = set.matrix(GGML_TYPE_F16, kHidden, kIntermediate);
    ggml_tensor* up = set.matrix(GGML_TYPE_F16, kHidden, kIntermediate);
    ggml_tensor* up_q8 = set.matrix(GGML_TYPE_Q8_0, kHidden, kIntermediate);
    // 24 and 40 rows add up to the 64 of a proper pair, and the two are allocated one after the
    // other, so a check of the total size alone would accept them.
    ggml_tensor* short_gate = set.matrix(GGML_TYPE_F16, kHidden, 24);
    ggml_tensor* long_up = set.matrix(GGML_TYPE_F16, kHidden, 40);
    set.allocate(9);
    // This context gets no backend buffer, so `unplaced` has a valid type and shape but no data.
    ggml_context* loose = ggml_init({ggml_tensor_overhead() * 2, nullptr, true});
    ggml_tensor* unplaced = ggml_new_tensor_2d(loose, GGML_TYPE_F16, kHidden, kIntermediate);
    ggml_tensor* slots[3] = {};
    // Several cases put valid entries ahead of the bad one, to check that slots of earlier entries
    // are left null as well. The numbers in the type mismatch line are ggml's type values, 1 for
    // F16 and 8 for Q8_0.
    const struct {
        const char* name;
        ggml_backend_t backend;
        int32_t hidden;
        std::vector<GateUpEntry> entries;
        auralis_status status;
        const char* line;
    } cases[] = {
        {"no backend",
         nullptr,
         kHidden,
         {{gate, up, &slots[0]}},
         AURALIS_STATUS_GGUF_LOAD_ERROR,
         "lm: pack_gate_up invalid args (hidden=64 intermediate=32 n=1)"},
        {"no hidden width",
         backend.get(),
         0,
         {{gate, up, &slots[0]}},
         AURALIS_STATUS_GGUF_LOAD_ERROR,
         "lm: pack_gate_up invalid args (hidden=0 intermediate=32 n=1)"},
        {"no entries",
         backend.get(),
         kHidden,
         {},
         AURALIS_STATUS_GGUF_LOAD_ERROR,
         "lm: pack_gate_up invalid args (hidden=64 intermediate=32 n=0)"},
        {"null member",
         backend.get(),
         kHidden,
         {{gate, up, &slots[0]}, {gate, nullptr, &slots[1]}},
         AURALIS_STATUS_GGUF_LOAD_ERROR,
         "lm: pack_gate_up entry 1 has null member"},
        {"type mismatch",
         backend.get(),
         kHidden,
         {{gate, up, &slots[0]}, {gate, up, &slots[1]}, {gate, up_q8, &slots[2]}},
         AURALIS_STATUS_GGUF_LOAD_ERROR,
         "lm: pack_gate_up entry 2 gate/up type mismatch (1 vs 8)"},
        {"mis-split halves of the right total",
         backend.get(),
         kHidden,
         {{gate, up, &slots[0]}, {short_gate, long_up, &slots[1]}},
         AURALIS_STATUS_GGUF_LOAD_ERROR,
         "lm: pack_gate_up entry 1 gate/up is [64, 24, 1, 1], not [64, 32]"},
        {"gate without data",
         backend.get(),
         kHidden,
         {{gate, up, &slots[0]}, {unplaced, up, &slots[1]}},
         AURALIS_STATUS_GGUF_LOAD_ERROR,
         "lm: pack_gate_up entry 1 gate/up has no data in a backend buffer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the slots, so they are cleared to keep a leftover of one case from
        // failing the next.
        std::fill(std::begin(slots), std::end(slots), nullptr);
        TensorStore store;
        log_capture::LogCapture log;
        EXPECT_EQ(auralis::pack_gate_up(c.backend, c.hidden, kIntermediate, c.entries, store, "lm"), c.status);
        // On a mismatch the first captured line is printed, or a note that nothing was logged.
        EXPECT_TRUE(log.has(auralis::kLogError, c.line)) << (log.lines().empty() ? "no line" : log.lines()[0].text);
        for (ggml_tensor* slot : slots) EXPECT_EQ(slot, nullptr);
        auralis::ctx_buffer_free(store);
    }
    // Freed after the loop, since an entry in the table points at its tensor.
    ggml_free(loose);
}

}  // namespace
