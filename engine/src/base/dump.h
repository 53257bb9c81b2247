// Debug tensor dumps. With AURALIS_DUMP_DIR naming an existing folder, the
// architectures write chosen intermediate values of a run as <name>.f32 (raw
// little-endian floats, memory order, no header) and <name>.json (name,
// stage, shape outermost first, dtype, layout, min/max/mean, producer tag)
// so that an outside tool can compare them tensor by tensor. Without the
// variable every operation here is one flag test and does nothing.
//
// A dump's base name is the current stage prefix (the latest pushed, per
// thread) followed directly by the name. The whole base name must be free
// of control characters, slashes and backslashes, so a dump never leaves
// its folder. A failing dump warns and never fails the run.
#pragma once

#include <ggml.h>

#include <cstdint>

namespace auralis {

// The producer tag written as source.kind in every description.
inline constexpr const char* kDumpProducer = "aur";

// Reads AURALIS_DUMP_DIR once per process; returns whether dumping is on.
// A folder that does not exist turns dumping off with one warning.
bool dump_init();
// True when dump_init has run and turned dumping on; reads no environment.
bool dump_enabled();

// Marks a graph tensor as an output so its data stays readable after the
// computation (only when dumping is on and the tensor is not null).
void dump_mark_output(ggml_tensor* tensor);

// Stage prefixes, e.g. "stream.chunk.2.", kept per thread, last in first out.
void dump_push_stage(const char* prefix);
void dump_pop_stage();

// Dumps an F32 tensor whose graph has been computed (any backend).
void dump_tensor(const char* name, const ggml_tensor* tensor, const char* stage = nullptr);
// Dumps host floats with the given dimensions, outermost first.
void dump_host_f32(const char* name, const float* data, int64_t count, const int64_t* dims, int32_t n_dims,
                   const char* stage = nullptr);

// Writes "auralis-debug: <message>\n" to the standard error stream.
void dump_warn(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace auralis
