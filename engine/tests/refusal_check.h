// The shape of every refusal test of a graph builder: the unspoilt call
// builds a tensor without a log line; once spoilt it gives no tensor and
// exactly one error line, which names the builder.
#pragma once

#include <ggml.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "log_capture.h"

inline void expect_one_refusal(const std::function<ggml_tensor*()>& build, const std::function<void()>& spoil,
                               const char* builder) {
    {
        log_capture::LogCapture quiet;
        ASSERT_NE(build(), nullptr) << "the unspoilt call must build";
        ASSERT_TRUE(quiet.lines().empty());
    }
    spoil();
    log_capture::LogCapture log;
    EXPECT_EQ(build(), nullptr);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, auralis::kLogError);
    EXPECT_NE(log.lines()[0].text.find(builder), std::string::npos) << log.lines()[0].text;
}
