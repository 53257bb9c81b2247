// FunASR-Nano on a graphics device (lavapipe): the encoder and the adaptor
// give the CPU's rows, and a forced-output file transcribes as on the CPU.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/funasr_nano/funasr_nano_model.h"
#include "auralis.h"
#include "causal_lm_reference.h"
#include "funasr_nano_fixture.h"

namespace {

namespace ff = funasr_nano_fixture;
using auralis::funasr_nano::FunAsrNanoSession;

// Gives read access to the encoder and adaptor rows that the last run left in the session.
const FunAsrNanoSession& session_of(const ff::Loaded& loaded) {
    return *static_cast<const FunAsrNanoSession*>(loaded.session());
}

// Both backends get the same description and the same samples, so a difference in the rows comes
// from the device.
TEST(FunAsrNanoOnVulkan, TheEncoderAndTheAdaptorGiveTheRowsOfTheCpu) {
    const fixture::ModelSpec description = ff::model_description();
    const std::vector<float> samples = ff::clip(16000);
    ff::Loaded cpu(description, AURALIS_BACKEND_CPU);
    ff::Loaded gpu(description, AURALIS_BACKEND_VULKAN);
    ASSERT_EQ(gpu.status, AURALIS_STATUS_OK) << ff::kNoVulkan;
    // The rows kept in the session are compared and not the transcript, so the statuses of the
    // runs are not looked at.
    cpu.run(samples);
    gpu.run(samples);
    // Without this check two empty results could be compared and pass.
    ASSERT_FALSE(session_of(cpu).encoder_out.empty());
    // A relative error of 1e-3 allows the device a rounding difference of a thousandth of the
    // signal's size.
    EXPECT_LT(lmref::relative_rms(session_of(gpu).encoder_out, session_of(cpu).encoder_out), 1e-3);
    ASSERT_FALSE(session_of(cpu).adaptor_out.empty());
    EXPECT_LT(lmref::relative_rms(session_of(gpu).adaptor_out, session_of(cpu).adaptor_out), 1e-3);
}

// With a forced answer the text must match exactly, whatever small rounding differences the device
// has.
TEST(FunAsrNanoOnVulkan, TranscribesLikeTheCpu) {
    ff::Loaded gpu(ff::forced_description(ff::hello_chain()), AURALIS_BACKEND_VULKAN);
    ASSERT_EQ(gpu.status, AURALIS_STATUS_OK) << ff::kNoVulkan;
    ASSERT_EQ(gpu.run(ff::clip(16000)), AURALIS_STATUS_OK);
    EXPECT_EQ(gpu.text(), " hello world");
}

}  // namespace
