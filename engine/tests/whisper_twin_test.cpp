// A legacy Whisper file and its GGUF twin (the same weights, and what the
// legacy loader derives written as keys and tensors) load into equal
// models: hyper-parameters, capabilities, languages, special ids, the bytes
// of every weight, the front end's features and the decoded text.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>

#include "arch/whisper/whisper_model.h"
#include "whisper_fixture.h"
#include "whisper_loading.h"

namespace {

using auralis::whisper::WhisperModel;
using whisper_loading::bytes_of;
using whisper_loading::loaded;
using whisper_loading::ModelPtr;

// Every catalog tensor of a model, in catalog order.
std::vector<const ggml_tensor*> catalog(const WhisperModel& m) {
    // Both models are listed by this one function, so equal positions mean the same weight and the
    // comparison can go by index. With one encoder and two decoder layers the list has 9 + 15 + 4
    // + 2 * 24 = 76 entries.
    const auto& w = m.weights;
    std::vector<const ggml_tensor*> all{w.frontend_mel_filterbank, w.frontend_window, w.enc_conv0_w, w.enc_conv0_b,
                                        w.enc_conv1_w,             w.enc_conv1_b,     w.enc_pos_emb, w.enc_final_norm_w,
                                        w.enc_final_norm_b};
    for (const auto& b : w.enc_blocks) {
        // Whisper's key projection has no bias, so the key gives one tensor where query, value and
        // output give two.
        for (const ggml_tensor* t : {b.norm_attn_w, b.norm_attn_b, b.attn_q_w, b.attn_q_b, b.attn_k_w, b.attn_v_w,
                                     b.attn_v_b, b.attn_out_w, b.attn_out_b, b.norm_ffn_w, b.norm_ffn_b, b.ffn_fc1_w,
                                     b.ffn_fc1_b, b.ffn_fc2_w, b.ffn_fc2_b}) {
            all.push_back(t);
        }
    }
    // No output matrix is listed: Whisper reuses the token embedding to turn decoder states into
    // logits.
    for (const ggml_tensor* t : {w.dec_token_embd, w.dec_pos_emb, w.dec_final_norm_w, w.dec_final_norm_b}) {
        all.push_back(t);
    }
    for (const auto& b : w.dec_blocks) {
        // A decoder layer adds a cross-attention set to the self-attention and feed-forward ones,
        // again without key biases.
        for (const ggml_tensor* t :
             {b.norm_self_w,  b.norm_self_b, b.self_q_w,  b.self_q_b,  b.self_k_w,    b.self_v_w,
              b.self_v_b,     b.self_out_w,  b.self_out_b, b.norm_cross_w, b.norm_cross_b, b.cross_q_w,
              b.cross_q_b,    b.cross_k_w,   b.cross_v_w, b.cross_v_b, b.cross_out_w, b.cross_out_b,
              b.norm_ffn_w,   b.norm_ffn_b,  b.ffn_fc1_w, b.ffn_fc1_b, b.ffn_fc2_w,   b.ffn_fc2_b}) {
            all.push_back(t);
        }
    }
    return all;
}

// The comparisons are exact throughout, floats included: both files carry the same data, so a
// tolerance would only hide a loader that changes it.
void expect_equal_models(const WhisperModel& legacy, const WhisperModel& gguf) {
    EXPECT_TRUE(legacy.hparams == gguf.hparams);
    EXPECT_EQ(legacy.variant, gguf.variant);
    EXPECT_EQ(legacy.features, gguf.features);
    EXPECT_EQ(legacy.caps.sample_rate, gguf.caps.sample_rate);
    EXPECT_EQ(legacy.caps.timestamps, gguf.caps.timestamps);
    EXPECT_EQ(legacy.caps.lang_detect, gguf.caps.lang_detect);
    EXPECT_EQ(legacy.caps.translate, gguf.caps.translate);
    EXPECT_EQ(legacy.languages, gguf.languages);
    EXPECT_EQ(legacy.language_names, gguf.language_names);
    EXPECT_EQ(legacy.language_token_ids, gguf.language_token_ids);
    EXPECT_EQ(legacy.vocabulary.eos_id, gguf.vocabulary.eos_id);
    // The ids behind these names shift with the vocabulary size, and the timestamps are probed at
    // both ends of their range, where an offset or a wrong count would show. Cantonese is a
    // language of the largest size only, so for the others both lookups must agree on a name
    // outside their language list.
    for (const char* special : {"<|endoftext|>", "<|startoftranscript|>", "<|translate|>", "<|transcribe|>",
                                "<|startofprev|>", "<|nospeech|>", "<|notimestamps|>", "<|en|>", "<|de|>",
                                "<|yue|>", "<|0.00|>", "<|0.02|>", "<|29.98|>", "<|30.00|>"}) {
        EXPECT_EQ(legacy.vocabulary.token_id(special), gguf.vocabulary.token_id(special)) << special;
    }
    const auto a = catalog(legacy), b = catalog(gguf);
    // The loop indexes both lists by one counter, so the lengths must agree first.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        // A tensor the legacy loader left unset ends the test here, before its name is read.
        ASSERT_NE(a[i], nullptr);
        EXPECT_STREQ(ggml_get_name(a[i]), ggml_get_name(b[i]));
        EXPECT_EQ(a[i]->type, b[i]->type) << ggml_get_name(b[i]);
        for (int d = 0; d < 4; ++d) EXPECT_EQ(a[i]->ne[d], b[i]->ne[d]) << ggml_get_name(b[i]);
        // Raw storage is compared, so quantized blocks are checked without unpacking them.
        EXPECT_EQ(bytes_of(a[i]), bytes_of(b[i])) << ggml_get_name(b[i]);
    }

    // One signal, the same features.
    std::vector<float> pcm(16000);
    // One second of a slow and a fast sine, so that low and high mel bands both get energy; the
    // peak stays within 0.33.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * float(std::sin(0.05 * double(i)) + 0.1 * std::sin(0.9 * double(i)));
    std::vector<float> fa, fb;
    int32_t mels_a = 0, frames_a = 0, mels_b = 0, frames_b = 0;
    // The outputs mean nothing after a failure, hence ASSERT. Both calls take the same trailing
    // arguments, so a difference can come only from the loaded front ends.
    ASSERT_EQ(legacy.frontend->compute(pcm.data(), pcm.size(), fa, mels_a, frames_a, 1, 0), AURALIS_STATUS_OK);
    ASSERT_EQ(gguf.frontend->compute(pcm.data(), pcm.size(), fb, mels_b, frames_b, 1, 0), AURALIS_STATUS_OK);
    EXPECT_EQ(mels_a, mels_b);
    EXPECT_EQ(frames_a, frames_b);
    EXPECT_EQ(fa, fb);

    // Text tokens decode to the same bytes.
    const std::vector<int32_t> ids{
        gguf.vocabulary.token_id(fixture::byte_symbols(" hello")), gguf.vocabulary.token_id(fixture::byte_symbols(" world")),
        int32_t(','), 0xC3, 0xA9, int32_t('.'), 300};
    // 0xC3 and 0xA9 are the two UTF-8 bytes of one accented letter held in two tokens, so decoding
    // must join bytes and not characters.
    EXPECT_EQ(legacy.vocabulary.decode(ids.data(), int64_t(ids.size())),
              gguf.vocabulary.decode(ids.data(), int64_t(ids.size())));
    // Only the first two ids are decoded. The literal catches an error that both vocabularies
    // share, which the comparison above would let through.
    EXPECT_EQ(legacy.vocabulary.decode(ids.data(), 2), " hello world");
}

// The parameter is the vocabulary size.
class WhisperTwin : public ::testing::TestWithParam<int64_t> {};

TEST_P(WhisperTwin, LegacyFileAndItsGgufTwinLoadAlike) {
    whisper_fixture::Options o;
    o.vocab = GetParam();
    o.enc_layers = 1;
    // Two layers, so that swapped or repeated decoder layers would show up in the comparison.
    o.dec_layers = 2;
    // Q8_0 packs 32 values to a block, so the row length has to be a multiple of 32.
    o.d_model = 32;
    o.kernel_type = GGML_TYPE_F16;
    // One size takes the quantized path and the others half floats, which covers both storage
    // types without running each size twice.
    o.matrix_type = o.vocab == 51865 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
    // Both files are written from this one description, so the loaders are the only source of a
    // difference.
    const whisper_fixture::Description d = whisper_fixture::describe_twin(o);
    const std::string folder = fixture::temp_folder("whisper_twin");
    whisper_fixture::legacy_file(d).write(folder + "/twin.bin");
    whisper_fixture::gguf_spec(d).write(folder + "/twin.gguf");
    const ModelPtr legacy = loaded(folder + "/twin.bin");
    const ModelPtr gguf = loaded(folder + "/twin.gguf");
    ASSERT_NE(legacy, nullptr);
    ASSERT_NE(gguf, nullptr);
    // The handle is of the public model type; the cast is valid because both files describe
    // Whisper models.
    const auto& a = *static_cast<const WhisperModel*>(legacy.get());
    const auto& b = *static_cast<const WhisperModel*>(gguf.get());
    // Fixed numbers, since two equal but wrong values would pass the comparison. The 3000 frames
    // of a 30 s window are halved by the second convolution's stride of 2, which gives 1500
    // positions.
    EXPECT_EQ(a.hparams.enc_max_source_positions, 1500);
    EXPECT_EQ(a.hparams.fe_nb_max_frames, 3000);
    expect_equal_models(a, b);
    std::filesystem::remove_all(folder);
}

// The sizes of the English-only, the multilingual and the extended multilingual vocabulary.
// Special and timestamp ids sit at different offsets in them.
INSTANTIATE_TEST_SUITE_P(VocabularySizes, WhisperTwin, ::testing::Values(51864, 51865, 51866));

}  // namespace
