// Spinning workers that keep some cores busy beside a measured run, the way
// other programs on a desktop do. They stop when the object goes, and on
// their own after a time limit, so a benchmark that dies cannot leave them
// spinning for long.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace bench {

class BusyCores {
public:
    // `workers` spinning threads (none for 0) that stop by themselves after
    // `limit_seconds`.
    explicit BusyCores(int32_t workers, double limit_seconds = 600.0);
    ~BusyCores();
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// The K of a "--busy K" among the program's arguments; 0 without one.
int32_t busy_workers_argument(int argc, char** argv);

}  // namespace bench
