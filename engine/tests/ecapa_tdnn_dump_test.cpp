// The debug dumps of a language identification: with AURALIS_DUMP_DIR set,
// the named tensors are written, the scores stay as they were, and the
// attention logits carry the attention bias the pooling itself leaves out.
// A program of its own, because the dump folder is read once per process.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "arch/ecapa_tdnn/ecapa_session.h"
#include "ecapa_tdnn_fixture.h"
#include "log_capture.h"
#include "runtime/role_ops.h"
#include "runtime/role_sessions.h"

namespace {

std::vector<float> floats(const std::string& path) {
    const std::vector<uint8_t> bytes = fixture::read_file(path);
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

TEST(EcapaTdnnDumps, NamedTensorsAreWrittenAndScoresUnchanged) {
    const std::string folder = fixture::temp_folder("ecapa_tdnn_dump");
    const std::string dumps = folder + "/dumps";
    std::filesystem::create_directories(dumps);
    log_capture::ScopedEnv dir("AURALIS_DUMP_DIR", dumps);
    const ecapa_fixture::Model fx = ecapa_fixture::make_model();
    const std::string path = folder + "/langid.gguf";
    fx.file.write(path);
    auralis_model* model = nullptr;
    ASSERT_EQ(auralis_model_load_file(path.c_str(), nullptr, &model), AURALIS_STATUS_OK);
    auralis_langid_session* session = nullptr;
    ASSERT_EQ(auralis::open_role_session(model, {.n_threads = 2}, &session), AURALIS_STATUS_OK);
    const std::vector<float> pcm = fixture::fill_values(fixture::Fill::random(2, 0.3f), 2400);
    std::vector<float> scores;
    ASSERT_EQ(model->ops->langid_ops->identify(session, pcm.data(), int32_t(pcm.size()), &scores), AURALIS_STATUS_OK);

    const auto& s = *static_cast<const auralis::ecapa_tdnn::Session*>(session);
    const int frames = int(s.mel_t.size() / 8);
    const std::vector<double> want = ecapa_fixture::Reference(fx.values).scores(s.mel_t, frames);
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(scores[i], want[i], 1e-4 * std::max(1.0, std::fabs(want[i])));

    for (const char* name : {"fe.mel", "enc.blk.0.out", "enc.blk.1.tdnn1.out", "enc.blk.1.res2.out", "enc.blk.1.se.out",
                             "enc.blk.1.out", "enc.blk.2.out", "enc.blk.3.out", "enc.mfa.out", "enc.asp.attn_logits",
                             "enc.asp.out", "enc.emb", "cls.hidden", "cls.logits_raw"}) {
        EXPECT_TRUE(std::filesystem::exists(dumps + "/" + name + ".f32")) << name;
    }
    EXPECT_EQ(floats(dumps + "/cls.logits_raw.f32"), scores);
    // The Res2 write-back leaves the dumped first TDNN output whole: its
    // chunk 0 equals the Res2 output's chunk 0, and the later chunks differ.
    const std::vector<float> tdnn1 = floats(dumps + "/enc.blk.1.tdnn1.out.f32");
    const std::vector<float> res2 = floats(dumps + "/enc.blk.1.res2.out.f32");
    ASSERT_EQ(tdnn1.size(), size_t(frames) * 32);
    ASSERT_EQ(res2.size(), tdnn1.size());
    EXPECT_EQ(std::vector<float>(tdnn1.begin(), tdnn1.begin() + 4), std::vector<float>(res2.begin(), res2.begin() + 4));
    EXPECT_NE(std::vector<float>(tdnn1.begin() + 4, tdnn1.begin() + 32),
              std::vector<float>(res2.begin() + 4, res2.begin() + 32));

    // The attention logits carry the attention bias: with the bias zeroed
    // the scores stay (the softmax over time cannot see a per-channel
    // constant) and the logits are lower by exactly the bias.
    const std::vector<float> with_bias = floats(dumps + "/enc.asp.attn_logits.f32");
    ecapa_fixture::Model zero = fx;
    const size_t m = 96;
    zero.file.tensor("asp.attn.bias")->fill = fixture::Fill::constant(0.0f);
    zero.file.write(path);
    auralis_model* unbiased = nullptr;
    ASSERT_EQ(auralis_model_load_file(path.c_str(), nullptr, &unbiased), AURALIS_STATUS_OK);
    auralis_langid_session* second = nullptr;
    ASSERT_EQ(auralis::open_role_session(unbiased, {.n_threads = 2}, &second), AURALIS_STATUS_OK);
    std::vector<float> same;
    ASSERT_EQ(unbiased->ops->langid_ops->identify(second, pcm.data(), int32_t(pcm.size()), &same), AURALIS_STATUS_OK);
    for (size_t i = 0; i < scores.size(); ++i)
        EXPECT_NEAR(same[i], scores[i], 1e-5) << "the bias cannot move the scores";
    const std::vector<float> without_bias = floats(dumps + "/enc.asp.attn_logits.f32");
    const std::vector<float>& bias = fx.values.at("asp.attn.bias");
    ASSERT_EQ(with_bias.size(), size_t(frames) * m);
    for (size_t i = 0; i < with_bias.size(); ++i) {
        ASSERT_NEAR(with_bias[i] - without_bias[i], bias[i % m], 1e-4) << i;
    }
    auralis::free_role_session(second);
    auralis_model_free(unbiased);
    auralis::free_role_session(session);
    auralis_model_free(model);
    std::filesystem::remove_all(folder);
}

}  // namespace
