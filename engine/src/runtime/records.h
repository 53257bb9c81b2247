// Size-versioned caller records: how the engine reads and fills them without
// touching a byte past the caller's struct_size.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "auralis.h"

namespace auralis {

// Reads a caller record: `copy` holds the defaults; min(struct_size, size of
// T) bytes of the caller's record are copied over it, and the copy's
// struct_size becomes that byte count, so a hook that honours struct_size
// never reads past the copy. A null record leaves the defaults. A
// struct_size below `min_size` answers AURALIS_STATUS_BAD_STRUCT_SIZE.
template <class T>
auralis_status read_caller_record(const T* caller, uint64_t min_size, T* copy) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (caller == nullptr) return AURALIS_STATUS_OK;
    uint64_t size = 0;
    std::memcpy(&size, caller, sizeof size);
    if (size < min_size) return AURALIS_STATUS_BAD_STRUCT_SIZE;
    const uint64_t taken = std::min<uint64_t>(size, sizeof(T));
    std::memcpy(static_cast<void*>(copy), caller, static_cast<size_t>(taken));
    copy->struct_size = taken;
    return AURALIS_STATUS_OK;
}

// Fills a caller record from `source`: min(struct_size, size of T) bytes,
// keeping the caller's struct_size. The caller checked the minimum size.
template <class T>
void write_caller_record(const T& source, T* caller) {
    static_assert(std::is_trivially_copyable_v<T>);
    uint64_t size = 0;
    std::memcpy(&size, caller, sizeof size);
    T staged = source;
    staged.struct_size = size;
    std::memcpy(static_cast<void*>(caller), &staged, static_cast<size_t>(std::min<uint64_t>(size, sizeof(T))));
}

// The caller's struct_size of a record the engine fills.
template <class T>
uint64_t caller_struct_size(const T* caller) {
    uint64_t size = 0;
    std::memcpy(&size, caller, sizeof size);
    return size;
}

// Default-filled records, as the initialisers write them.
auralis_model_params default_model_params();
auralis_session_params default_session_params();
auralis_run_params default_run_params();
auralis_whisper_run_ext default_whisper_run_ext();

}  // namespace auralis

namespace auralis {

// A bool a caller wrote may hold any byte: any non-zero byte reads as true.
inline void normalize_bool(bool* field) {
    uint8_t byte = 0;
    std::memcpy(&byte, field, 1);
    *field = byte != 0;
}

}  // namespace auralis
