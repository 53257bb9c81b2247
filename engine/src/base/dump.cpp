/*
 * Writes chosen tensors to a folder as a raw float file with a JSON description beside it.
 * dump_init decides once whether dumping is on; until it has run, the marking, stage and dump
 * calls do nothing, even with the variable set. dump_tensor and dump_host_f32 check their input,
 * build a base name from the calling thread's latest stage prefix and hand host floats to
 * write_dump, which computes the statistics and writes both files. The switch and the folder are
 * shared by all threads without a lock, so dump_init has to finish before other threads dump.
 */
#include "base/dump.h"

#include <ggml-backend.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/switches.h"

namespace auralis {
namespace {

// `initialised` records that the environment was looked at, whatever came of it; `directory` is
// filled only when `enabled` becomes true.
struct DumpState {
    bool initialised = false;
    bool enabled = false;
    std::string directory;
};

// A function-local static is built on first use, so the state is ready even if another file's
// static initialiser asks for it.
DumpState& state() {
    static DumpState dump_state;
    return dump_state;
}

// Each thread keeps its own stage prefixes, so concurrent runs on different
// threads never see each other's prefixes.
std::vector<std::string>& stages() {
    thread_local std::vector<std::string> stage_list;
    return stage_list;
}

// Passing a null pointer to %s is undefined, so warnings that may run before the name is checked
// go through this.
const char* shown(const char* name) { return name != nullptr ? name : "(null)"; }

// stat follows symbolic links, so a link to a folder counts as a folder.
bool is_directory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A file name part is safe when it is free of control characters and path
// separators; the check covers the whole base name, stage prefix included.
bool safe_file_name(const std::string& base) {
    if (base.empty()) return false;
    for (const char c : base) {
        // Where plain char is signed, bytes from 128 up are negative and would fall under the 32
        // test; the cast lets UTF-8 names through.
        const auto code = static_cast<unsigned char>(c);
        if (code < 32 || c == '/' || c == '\\') return false;
    }
    return true;
}

// Only the latest prefix counts, and no separator is added: after pushing "a." and then "b.", the
// name "x" gives "b.x", not "a.b.x". The name must not be null, so callers test it first.
std::string base_name(const char* name) {
    const std::vector<std::string>& list = stages();
    return list.empty() ? std::string(name) : list.back() + name;
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto code = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (code < 32) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", code);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// JSON has no literal for infinity or NaN, so those become null. Nine significant digits are
// enough to recover a 32-bit float such as the minimum or maximum exactly.
std::string json_number(double value) {
    if (!std::isfinite(value)) return "null";
    char text[40];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

struct Summary {
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
    double mean = 0.0;
};

// Needs a count of at least one, which both callers ensure, because the mean divides by it. The
// sum is kept in double to limit rounding over many floats.
Summary summarise(const float* values, size_t count) {
    Summary summary;
    float low = std::numeric_limits<float>::infinity();
    float high = -std::numeric_limits<float>::infinity();
    double sum = 0.0;
    for (size_t i = 0; i < count; ++i) {
        const float value = values[i];
        // A NaN is added before it is skipped below, so it shows in the mean while min and max
        // still describe the other values: {1, NaN, 3} gives 1, 3 and a mean written as null. With
        // nothing but NaN, min and max stay infinite and are written as null too.
        sum += static_cast<double>(value);
        if (std::isnan(value)) continue;
        if (value < low) low = value;
        if (value > high) high = value;
    }
    summary.min = low;
    summary.max = high;
    summary.mean = sum / static_cast<double>(count);
    return summary;
}

// Writes the raw file and the description of one dump. `who` names the
// operation in warnings, `json_name` is what the description calls it.
void write_dump(const char* who, const char* name, const std::string& base, const std::string& json_name,
                const char* stage, const float* values, size_t count, const std::vector<int64_t>& shape) {
    const Summary summary = summarise(values, count);
    const std::string raw_path = state().directory + "/" + base + ".f32";
    const std::string json_path = state().directory + "/" + base + ".json";

    // The raw file comes first and a failure there returns early, so no new description is written
    // for data that did not get out. An earlier dump with the same base name is overwritten.
    FILE* raw = std::fopen(raw_path.c_str(), "wb");
    if (raw == nullptr) {
        dump_warn("%s(\"%s\"): cannot open %s for write", who, name, raw_path.c_str());
        return;
    }
    const bool written = std::fwrite(values, sizeof(float), count, raw) == count;
    // The close runs even after a short write, so the handle is released. Its result counts
    // because buffered data may reach the disk only here, where a full disk would show.
    const bool closed = std::fclose(raw) == 0;
    if (!written || !closed) {
        dump_warn("%s(\"%s\"): write failed for %s", who, name, raw_path.c_str());
        return;
    }

    FILE* json = std::fopen(json_path.c_str(), "w");
    if (json == nullptr) {
        dump_warn("%s(\"%s\"): cannot open %s for write", who, name, json_path.c_str());
        return;
    }
    std::string shape_text;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) shape_text += ", ";
        shape_text += std::to_string(shape[i]);
    }
    std::fprintf(json, "{\n");
    std::fprintf(json, "  \"name\": %s,\n", json_string(json_name).c_str());
    // This is the caller's stage label, not the pushed prefix; the field is left out when the
    // label is null or empty.
    if (stage != nullptr && stage[0] != '\0') std::fprintf(json, "  \"stage\": %s,\n", json_string(stage).c_str());
    std::fprintf(json, "  \"shape\": [%s],\n", shape_text.c_str());
    std::fprintf(json, "  \"dtype\": \"f32\",\n");
    std::fprintf(json, "  \"layout\": \"row-major\",\n");
    std::fprintf(json, "  \"min\": %s,\n", json_number(summary.min).c_str());
    std::fprintf(json, "  \"max\": %s,\n", json_number(summary.max).c_str());
    std::fprintf(json, "  \"mean\": %s,\n", json_number(summary.mean).c_str());
    std::fprintf(json, "  \"source\": { \"kind\": %s }\n", json_string(kDumpProducer).c_str());
    std::fprintf(json, "}\n");
    // The error flag must be read before fclose, after which the stream may not be touched. In the
    // next line fclose stands first, so it runs whether or not a write failed.
    const bool failed = std::ferror(json) != 0;
    if (std::fclose(json) != 0 || failed) dump_warn("%s(\"%s\"): write failed for %s", who, name, json_path.c_str());
}

// The shape of a ggml tensor, outermost first, up to its highest non-1
// dimension (at least one dimension).
std::vector<int64_t> tensor_shape(const ggml_tensor* tensor) {
    int rank = 1;
    for (int i = GGML_MAX_DIMS - 1; i > 0; --i) {
        if (tensor->ne[i] != 1) {
            rank = i + 1;
            break;
        }
    }
    std::vector<int64_t> shape;
    // ggml keeps the fastest-varying extent in ne[0], so reading backwards gives the row-major
    // shape: ne {80, 3000, 1, 1} becomes [3000, 80], and {5, 1, 2, 1} becomes [2, 1, 5], keeping
    // the inner 1.
    for (int i = rank - 1; i >= 0; --i) shape.push_back(tensor->ne[i]);
    return shape;
}

}  // namespace

// The message is formatted into a fixed buffer and cut at 1023 characters; if formatting fails, an
// empty message is printed after the prefix.
void dump_warn(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (written < 0) text[0] = '\0';
    std::fprintf(stderr, "auralis-debug: %s\n", text);
}

bool dump_init() {
    DumpState& dump = state();
    if (dump.initialised) return dump.enabled;
    // Set before the checks, so a missing or wrong folder is settled once too: later calls return
    // false without a second warning.
    dump.initialised = true;
    dump.enabled = false;
    const char* directory = env_value("AURALIS_DUMP_DIR");
    if (directory == nullptr) return false;
    if (!is_directory(directory)) {
        dump_warn("AURALIS_DUMP_DIR=%s is not an existing folder; tensor dumps are off (create the folder first)",
                  directory);
        return false;
    }
    dump.directory = directory;
    dump.enabled = true;
    std::fprintf(stderr, "auralis-debug: dumping tensors to %s\n", directory);
    return true;
}

bool dump_enabled() { return state().initialised && state().enabled; }

// Call it before the graph is allocated: the output flag keeps ggml's allocator from giving the
// tensor's memory to a later node.
void dump_mark_output(ggml_tensor* tensor) {
    if (dump_enabled() && tensor != nullptr) ggml_set_output(tensor);
}

void dump_push_stage(const char* prefix) {
    if (dump_enabled() && prefix != nullptr) stages().emplace_back(prefix);
}

void dump_pop_stage() {
    if (dump_enabled() && !stages().empty()) stages().pop_back();
}

void dump_tensor(const char* name, const ggml_tensor* tensor, const char* stage) {
    if (!dump_enabled()) return;
    if (tensor == nullptr) {
        dump_warn("dump_tensor(\"%s\"): null tensor", shown(name));
        return;
    }
    // The order of the tests matters: base_name would build a string from a null pointer. An empty
    // name is refused even when a stage prefix would make the file name non-empty.
    if (name == nullptr || name[0] == '\0' || !safe_file_name(base_name(name))) {
        dump_warn("dump_tensor: rejecting unsafe name \"%s\"", shown(name));
        return;
    }
    if (tensor->type != GGML_TYPE_F32) {
        dump_warn("dump_tensor(\"%s\"): only fp32 supported, got %s", name, ggml_type_name(tensor->type));
        return;
    }
    const size_t bytes = ggml_nbytes(tensor);
    if (bytes == 0) {
        dump_warn("dump_tensor(\"%s\"): tensor has 0 bytes", name);
        return;
    }
    if (bytes % sizeof(float) != 0) {
        dump_warn("dump_tensor(\"%s\"): nbytes (%zu) not a multiple of sizeof(float)", name, bytes);
        return;
    }
    // A view borrows its memory, so the buffer that holds the data is taken from the tensor it
    // views.
    const ggml_backend_buffer_t buffer = tensor->view_src != nullptr ? tensor->view_src->buffer : tensor->buffer;
    if (tensor->data == nullptr) {
        dump_warn("dump_tensor(\"%s\"): tensor has no data (was its graph computed?)", name);
        return;
    }
    const size_t count = bytes / sizeof(float);
    // The nothrow form turns a failed allocation into a warning; an exception would end the run
    // for the sake of a dump.
    std::unique_ptr<float[]> values(new (std::nothrow) float[count]);
    if (!values) {
        dump_warn("dump_tensor(\"%s\"): malloc failed for %zu bytes", name, bytes);
        return;
    }
    // Data in a backend buffer may sit in device memory that the host cannot read directly, so it
    // has to be copied out through the backend.
    if (buffer != nullptr) {
        ggml_backend_tensor_get(tensor, values.get(), 0, bytes);
    } else {
        std::memcpy(values.get(), tensor->data, bytes);  // a tensor of a context that holds its own data
    }
    // The prefix goes into the file name only; the description keeps the bare name. dump_host_f32
    // differs: it writes the prefixed name in both places.
    write_dump("dump_tensor", name, base_name(name), name, stage, values.get(), count, tensor_shape(tensor));
}

void dump_host_f32(const char* name, const float* data, int64_t count, const int64_t* dims, int32_t n_dims,
                   const char* stage) {
    if (!dump_enabled()) return;
    if (data == nullptr || count <= 0) {
        dump_warn("dump_host_f32(\"%s\"): null data or zero elements", shown(name));
        return;
    }
    if (name == nullptr || name[0] == '\0' || !safe_file_name(base_name(name))) {
        dump_warn("dump_host_f32: rejecting unsafe name \"%s\"", shown(name));
        return;
    }
    if (dims == nullptr || n_dims <= 0) {
        dump_warn("dump_host_f32(\"%s\"): missing shape", name);
        return;
    }
    int64_t product = 1;
    bool overflow = false;
    for (int32_t i = 0; i < n_dims; ++i) {
        if (dims[i] < 1) {
            dump_warn("dump_host_f32(\"%s\"): non-positive shape[%d]=%lld", name, i, static_cast<long long>(dims[i]));
            return;
        }
        // The flag is only ever set, not assigned, so a later multiplication that fits cannot hide
        // an earlier overflow. Two extents of 2^32 wrap the product to 0, for example.
        if (__builtin_mul_overflow(product, dims[i], &product)) overflow = true;
    }
    // The shape must account for exactly the given floats: {2, 3} passes with a count of 6 and is
    // refused with 5. An overflowed product is reported as -1.
    if (overflow || product != count) {
        dump_warn("dump_host_f32(\"%s\"): shape product %lld != n_elem %lld", name,
                  overflow ? -1LL : static_cast<long long>(product), static_cast<long long>(count));
        return;
    }
    const std::string base = base_name(name);
    write_dump("dump_host_f32", name, base, base, stage, data, static_cast<size_t>(count),
               std::vector<int64_t>(dims, dims + n_dims));
}

}  // namespace auralis
