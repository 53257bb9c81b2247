// The ggml operations the architectures build on, on ggml's CPU backend:
// each is offered and matches its plain loop.
#include "op_probe.h"

#include <ggml-cpu.h>
#include <gtest/gtest.h>

TEST(OpProbe, TheCpuComputesEveryOperationAsThePlainLoop) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    for (const op_probe::Case& c : op_probe::cases()) {
        const op_probe::Result r = op_probe::run(cpu, c);
        EXPECT_TRUE(r.supported) << c.op << " is not offered by the CPU backend";
        EXPECT_LE(r.max_error, r.tolerance) << c.op;
    }
    ggml_backend_free(cpu);
}
