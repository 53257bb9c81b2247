/*
 * Wraps the system calls for mapping a file, counting cores and starting the tensor library's
 * timer. A FileView filled by map_file_readonly owns its mapping until it is passed to unmap_file.
 */
#include "base/platform.h"

#include <fcntl.h>
#include <ggml.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace auralis {
namespace {

std::string failure(const char* call) {
    // Saved first, because building the string may change errno. Callers likewise build the reason
    // before they call ::close.
    const int error = errno;
    return std::string(call) + " failed: error " + std::to_string(error) + " (" + std::strerror(error) + ")";
}

}  // namespace

bool map_file_readonly(const std::string& path, FileView* view, std::string* reason) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *reason = failure("open");
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        *reason = failure("fstat");
        ::close(fd);
        return false;
    }
    // mmap rejects a length of zero, so an empty file gets its own reason here.
    if (info.st_size <= 0) {
        *reason = "empty file";
        ::close(fd);
        return false;
    }
    const size_t size = static_cast<size_t>(info.st_size);
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) {
        *reason = failure("mmap");
        ::close(fd);
        return false;
    }
    ::close(fd);                           // the mapping stays valid without the descriptor
    ::madvise(data, size, MADV_WILLNEED);  // a hint; its result does not matter
    // The view is written only on success; after a failure it holds what the caller put there.
    view->data = data;
    view->size = size;
    return true;
}

void unmap_file(FileView* view) {
    if (view->data != nullptr) ::munmap(view->data, static_cast<size_t>(view->size));
    // Cleared so that a second call finds nothing to unmap.
    view->data = nullptr;
    view->size = 0;
}

int32_t affinity_core_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return CPU_COUNT(&set);
}

void engine_start_once() {
    static std::once_flag started;
    std::call_once(started, [] { ggml_time_init(); });
}

}  // namespace auralis
