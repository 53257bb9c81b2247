/*
 * Packs in two passes over the entries. The first checks each pair, creates its packed header
 * without storage and writes it to the slot; the second places headers over existing bytes where
 * copy_reason finds no obstacle and collects the rest. Those share one new buffer, and copy_halves
 * moves their bytes through host memory. A failure in either pass goes through FilledSlots, which
 * nulls the slots written so far. An aliased tensor borrows the gate tensor's buffer, so that
 * buffer must outlive it; store.buffer is not set when nothing is copied.
 */
#include "blocks/causal_lm/gate_up_packing.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/switches.h"

namespace auralis {

namespace {

// Indexed by GateUpCopyReason, so the order must follow the enum. A reason added there without a
// text here would leave a null pointer for the %s in describe_gate_up_packing.
constexpr const char* kReasonTexts[kGateUpReasonCount] = {
    "disabled by AURALIS_NO_GATE_UP_ALIAS",
    "gate/up in different buffers",
    "gate/up is a view",
    "gate/up not contiguous",
    "up does not follow gate",
    "mapping split into several views",
    "padded tensor storage",
};

// Room a mapped buffer keeps below its type's largest allocation.
constexpr size_t kMappingSlack = 16384;

// Clears the slots of a failed call, so none points into a store its owner
// is about to free.
class FilledSlots {
public:
    // Called after the slot is written; a slot that was not added keeps its value when the call
    // fails.
    void add(ggml_tensor** slot) { slots_.push_back(slot); }
    // Hands the status back so that a caller clears and returns in one statement. There is no
    // clearing on destruction, so success leaves the slots filled.
    auralis_status fail(auralis_status status) {
        for (ggml_tensor** slot : slots_) *slot = nullptr;
        return status;
    }

private:
    std::vector<ggml_tensor**> slots_;
};

// Gate and up can be packed: [hidden, intermediate] each, with data in a
// backend buffer that ggml can read back, in a layout a copy can follow.
bool halves_fit(const char* name, size_t index, const ggml_tensor* gate, const ggml_tensor* up, int32_t hidden,
                int32_t intermediate) {
    for (const ggml_tensor* half : {gate, up}) {
        if (half->ne[0] != hidden || half->ne[1] != intermediate || half->ne[2] != 1 || half->ne[3] != 1) {
            engine_log(kLogError, "%s: pack_gate_up entry %zu gate/up is [%lld, %lld, %lld, %lld], not [%d, %d]", name,
                       index, (long long)half->ne[0], (long long)half->ne[1], (long long)half->ne[2],
                       (long long)half->ne[3], hidden, intermediate);
            return false;
        }
        if (half->buffer == nullptr || half->data == nullptr) {
            engine_log(kLogError, "%s: pack_gate_up entry %zu gate/up has no data in a backend buffer", name, index);
            return false;
        }
        // read_in_row_order moves single elements. A quantized type stores its elements in blocks
        // that cannot be picked apart this way, so such a half must already be contiguous.
        if (!ggml_is_contiguous(half) && ggml_blck_size(half->type) != 1) {
            engine_log(kLogError,
                       "%s: pack_gate_up entry %zu gate/up of type %s is not contiguous and cannot be copied", name,
                       index, ggml_type_name(half->type));
            return false;
        }
    }
    return true;
}

// A largest size of 0 counts as no limit. With a limit of 1000000 bytes, buffers above 983616 are
// refused. A limit below the slack refuses every buffer, and testing that first keeps the unsigned
// subtraction from wrapping around.
bool near_largest_allocation(ggml_backend_buffer_t buffer) {
    const size_t largest = ggml_backend_buft_get_max_size(ggml_backend_buffer_get_type(buffer));
    return largest != 0 && (largest < kMappingSlack || ggml_backend_buffer_get_size(buffer) > largest - kMappingSlack);
}

// The first reason that keeps the block from being aliased, or
// kGateUpReasonCount when there is none.
int copy_reason(const GateUpEntry& e, const ggml_tensor* packed, bool alias_disabled) {
    if (alias_disabled) return kGateUpAliasDisabled;
    // Comes before the address comparison, which means something only inside one buffer.
    if (e.up->buffer != e.gate->buffer) return kGateUpDifferentBuffers;
    if (e.gate->view_src != nullptr || e.up->view_src != nullptr) return kGateUpView;
    if (!ggml_is_contiguous(e.gate) || !ggml_is_contiguous(e.up)) return kGateUpNotContiguous;
    // F32 halves of 4 by 3 take 48 bytes each, so up must start at gate + 48. If the file aligns
    // tensors to 32 bytes, up starts at gate + 64 and the block is copied, because a packed tensor
    // has no room for a gap between its rows.
    if (static_cast<const char*>(e.up->data) != static_cast<const char*>(e.gate->data) + ggml_nbytes(e.gate)) {
        return kGateUpNotAdjacent;
    }
    if (near_largest_allocation(e.gate->buffer)) return kGateUpSplitMapping;
    // The alias may claim just the bytes of the two halves; a buffer that wants more for the
    // packed shape would reach past the end of up.
    if (ggml_backend_buffer_get_alloc_size(e.gate->buffer, packed) != ggml_nbytes(packed)) return kGateUpPaddedStorage;
    return kGateUpReasonCount;
}

// The tensor's bytes as a contiguous tensor of its shape holds them. Only a
// tensor of single-element blocks may be non-contiguous (halves_fit).
void read_in_row_order(const ggml_tensor* half, std::vector<uint8_t>& host, std::vector<uint8_t>& scratch) {
    // Must not exceed the size of `host`, which copy_halves sets to the largest half.
    const size_t bytes = ggml_nbytes(half);
    if (ggml_is_contiguous(half)) {
        ggml_backend_tensor_get(half, host.data(), 0, bytes);
        return;
    }
    scratch.resize(bytes);
    ggml_backend_tensor_get(half, scratch.data(), 0, bytes);
    const size_t element = ggml_type_size(half->type);
    // Walks the target in row order and finds each source element by its strides. For an F32 half
    // of 4 by 3 with strides 12 and 4, the element i0 = 1, i1 = 2 is read at byte 1 * 12 + 2 * 4 =
    // 20 and written as element 2 * 4 + 1 = 9, at byte 36.
    for (int64_t i1 = 0; i1 < half->ne[1]; ++i1) {
        for (int64_t i0 = 0; i0 < half->ne[0]; ++i0) {
            std::memcpy(host.data() + size_t(i1 * half->ne[0] + i0) * element,
                        scratch.data() + size_t(i0) * half->nb[0] + size_t(i1) * half->nb[1], element);
        }
    }
}

// Needs storage behind every slot, so it runs after the buffer is allocated. One host buffer,
// sized for the largest half, serves all the copies in turn.
void copy_halves(const std::vector<const GateUpEntry*>& copies) {
    size_t largest = 0;
    for (const GateUpEntry* e : copies) largest = std::max({largest, ggml_nbytes(e->gate), ggml_nbytes(e->up)});
    std::vector<uint8_t> host(largest), scratch;
    for (const GateUpEntry* e : copies) {
        const size_t gate_bytes = ggml_nbytes(e->gate);
        read_in_row_order(e->gate, host, scratch);
        ggml_backend_tensor_set(*e->slot, host.data(), 0, gate_bytes);
        read_in_row_order(e->up, host, scratch);
        // The up rows start where the gate rows end, which is the same layout an alias has.
        ggml_backend_tensor_set(*e->slot, host.data(), gate_bytes, ggml_nbytes(e->up));
    }
}

}  // namespace

auralis_status pack_gate_up(ggml_backend_t backend, int32_t hidden, int32_t intermediate,
                            const std::vector<GateUpEntry>& entries, TensorStore& store, const char* name) {
    if (backend == nullptr || hidden <= 0 || intermediate <= 0 || entries.empty()) {
        engine_log(kLogError, "%s: pack_gate_up invalid args (hidden=%d intermediate=%d n=%zu)", name, hidden,
                   intermediate, entries.size());
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // The context holds tensor headers and no data: the last argument turns allocation off, so
    // that each header can later be aliased or given backend storage.
    store.context = ggml_init({entries.size() * ggml_tensor_overhead() + 1024, nullptr, true});
    if (store.context == nullptr) {
        engine_log(kLogError, "%s: pack_gate_up ggml_init failed", name);
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }

    FilledSlots filled;
    for (size_t i = 0; i < entries.size(); ++i) {
        const GateUpEntry& e = entries[i];
        if (e.gate == nullptr || e.up == nullptr || e.slot == nullptr) {
            engine_log(kLogError, "%s: pack_gate_up entry %zu has null member", name, i);
            return filled.fail(AURALIS_STATUS_GGUF_LOAD_ERROR);
        }
        if (e.gate->type != e.up->type) {
            engine_log(kLogError, "%s: pack_gate_up entry %zu gate/up type mismatch (%d vs %d)", name, i,
                       int(e.gate->type), int(e.up->type));
            return filled.fail(AURALIS_STATUS_GGUF_LOAD_ERROR);
        }
        if (!halves_fit(name, i, e.gate, e.up, hidden, intermediate)) {
            return filled.fail(AURALIS_STATUS_GGUF_LOAD_ERROR);
        }
        // Widened before doubling, so a large intermediate size does not overflow 32 bits.
        ggml_tensor* packed = ggml_new_tensor_2d(store.context, e.gate->type, hidden, 2 * int64_t{intermediate});
        if (packed == nullptr) {
            engine_log(kLogError, "%s: pack_gate_up new_tensor_2d failed at %zu", name, i);
            return filled.fail(AURALIS_STATUS_OUT_OF_MEMORY);
        }
        ggml_format_name(packed, "gate_up.%zu", i);
        // Both the alias and the copy rely on the halves filling the packed matrix exactly. This
        // also turns away a half with gaps between its rows, whose byte count includes the gaps,
        // while a transposed half without gaps passes.
        if (ggml_nbytes(packed) != ggml_nbytes(e.gate) + ggml_nbytes(e.up)) {
            engine_log(kLogError, "%s: pack_gate_up entry %zu size mismatch (%zu vs %zu + %zu)", name, i,
                       ggml_nbytes(packed), ggml_nbytes(e.gate), ggml_nbytes(e.up));
            return filled.fail(AURALIS_STATUS_GGUF_LOAD_ERROR);
        }
        *e.slot = packed;
        filled.add(e.slot);
    }

    // Read once per call, so one setting holds for all the blocks.
    const bool alias_disabled = env_flag("AURALIS_NO_GATE_UP_ALIAS");
    GateUpReasonCounts reasons{};
    std::vector<const GateUpEntry*> copies;
    size_t aliased = 0, bytes_saved = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const GateUpEntry& e = entries[i];
        ggml_tensor* packed = *e.slot;
        const int reason = copy_reason(e, packed, alias_disabled);
        if (reason != kGateUpReasonCount) {
            ++reasons[size_t(reason)];
            // The pointer stays valid because `entries` is not changed during the call.
            copies.push_back(&e);
            continue;
        }
        // Gives the header the gate's address; its second half then covers up, since copy_reason
        // has shown that up follows directly.
        if (ggml_backend_tensor_alloc(e.gate->buffer, packed, e.gate->data) != GGML_STATUS_SUCCESS) {
            engine_log(kLogError, "%s: pack_gate_up could not alias gate/up at block %zu", name, i);
            return filled.fail(AURALIS_STATUS_BACKEND_ERROR);
        }
        ++aliased;
        bytes_saved += ggml_nbytes(packed);
    }

    // The allocator gives storage to the headers that have none yet, so the aliases must be placed
    // before this point. With every block aliased there is nothing to allocate, and a null buffer
    // would be taken for a failure.
    if (!copies.empty()) {
        store.buffer = ggml_backend_alloc_ctx_tensors(store.context, backend);
        if (store.buffer == nullptr) {
            engine_log(kLogError, "%s: pack_gate_up backend buffer alloc failed", name);
            return filled.fail(AURALIS_STATUS_OUT_OF_MEMORY);
        }
        ggml_backend_buffer_set_usage(store.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        copy_halves(copies);
    }
    describe_gate_up_packing(name, aliased, entries.size(), bytes_saved, reasons);
    return AURALIS_STATUS_OK;
}

void describe_gate_up_packing(const char* name, size_t aliased, size_t blocks, size_t bytes_saved,
                              const GateUpReasonCounts& reasons) {
    // Joins the reasons that occurred, for example "gate/up in different buffers x2, gate/up is a
    // view x1".
    std::string why;
    for (size_t r = 0; r < reasons.size(); ++r) {
        if (reasons[r] == 0) continue;
        // Ample room: the longest text has 36 characters, and " x" with a 20-digit count adds 22.
        char part[96];
        std::snprintf(part, sizeof(part), "%s x%zu", kReasonTexts[r], reasons[r]);
        if (!why.empty()) why += ", ";
        why += part;
    }
    if (aliased > 0) {
        // The "copied" part appears only when some blocks were not aliased; 1048576 is the number
        // of bytes in a MiB.
        engine_log(kLogInfo, "%s: gate+up aliased for %zu/%zu blocks (%.1f MiB not duplicated)%s%s", name, aliased,
                   blocks, double(bytes_saved) / 1048576.0, why.empty() ? "" : "; copied ", why.c_str());
    } else {
        engine_log(kLogInfo, "%s: gate+up packed by copying (%zu blocks; %s)", name, blocks, why.c_str());
    }
}

}  // namespace auralis
