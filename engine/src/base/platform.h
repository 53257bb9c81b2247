// The engine's own layer over the operating system: read-only file mapping
// with a read-ahead hint, the process's core count, and the one-time start.
#pragma once

#include <cstdint>
#include <string>

namespace auralis {

// A read-only view of a whole file.
struct FileView {
    void* data = nullptr;
    uint64_t size = 0;
};

// Maps the whole file at `path` read-only and asks the system to read it
// ahead. On failure returns false with the reason ("empty file", or the
// failing call and the system's error text) in *reason.
bool map_file_readonly(const std::string& path, FileView* view, std::string* reason);
// Closes a view made by map_file_readonly; an empty view is left alone.
void unmap_file(FileView* view);

// Number of cores in the process's affinity mask; 0 when the query fails.
int32_t affinity_core_count();

// The engine's one-time start: initialises the tensor library's timer once
// per process. Concurrent first callers wait until it has finished.
void engine_start_once();

}  // namespace auralis
