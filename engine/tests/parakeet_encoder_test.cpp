// The whole FastConformer encoder of a tiny random model against a plain
// double-precision reference (subsampling, every conformer layer, the
// position table), in the full-context, banded and windowed attention forms;
// and the attention geometry the builder chooses.
#include "arch/parakeet/parakeet_encoder.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "arch/parakeet/parakeet_model.h"
#include "blocks/conformer/encoder_inputs.h"
#include "blocks/conformer/fastconformer_encoder.h"
#include "conformer_reference.h"
#include "fastconformer_reference.h"
#include "log_capture.h"
#include "parakeet_fixture.h"
#include "runtime/tensor_binding.h"

namespace {

using ref::host;
using ref::position_table;
using ref::reference_layer;
using ref::Values;

// The expected side of the comparison. It reads the weights of the loaded model through host, so
// both sides start from the same stored numbers, and carries every intermediate value in double.
// The result is flat, d_model values per encoder frame, in the order the graph's output is read
// back.
Values reference_encoder(const auralis::ParakeetModel& m, const std::vector<float>& mel, int64_t frames) {
    const auralis::ParakeetHparams& hp = m.hparams;
    const auralis::PreEncodeWeights& p = m.weights.pre_encode;
    // The fields are filled by position: weight before bias for each convolution, then the output
    // projection, then the two sizes. A swapped pair would still compile, so the order has to
    // follow PreEncodeValues.
    ref::PreEncodeValues pv{host(p.conv0_weight),    host(p.conv0_bias), host(p.conv2_weight), host(p.conv2_bias),
                            host(p.conv3_weight),    host(p.conv3_bias), host(p.conv5_weight), host(p.conv5_bias),
                            host(p.conv6_weight),    host(p.conv6_bias), host(p.out_weight),   host(p.out_bias),
                            hp.subsampling_channels, hp.d_model};
    Values x = ref::pre_encode(pv, Values(mel.begin(), mel.end()), frames, hp.num_mels, false, frames);
    if (hp.xscaling) {
        // Scaling comes after subsampling and before the first layer, so the factor sqrt(d_model)
        // reaches the layers' residual paths as well.
        for (double& v : x) v *= std::sqrt(double(hp.d_model));
    }
    // The subsampling decides the frame count, so it is taken from the result's size: 101 mel
    // frames become 51, 26 and then 13.
    const int64_t t = int64_t(x.size()) / hp.d_model;
    // The farthest key from any query is t - 1 frames away, so a context that wide on both sides
    // limits nothing. With 13 frames, 256/256 passes (256 >= 12) and the layers get -1 for no
    // limit, while 2/2 keeps its band.
    const bool full = std::min(hp.att_context_left, hp.att_context_right) >= t - 1;
    for (const auralis::ConformerLayerWeights& w : m.weights.blocks) {
        x = reference_layer(w, x, hp.d_model, hp.n_heads, hp.d_ff, hp.conv_kernel, full ? -1 : hp.att_context_left,
                            full ? -1 : hp.att_context_right);
    }
    return x;
}

// What the tests compare after a graph run. The defaults are what a caller sees when the graph
// could not be built: an empty output and no chunks.
struct EncoderRun {
    std::vector<float> output;
    int32_t chunk_size = 0;
    bool full_context = false;
    int64_t table_rows = 0;
};

// Builds, allocates, feeds and computes one encoder graph on the model's own backends. The graph
// is built from the model's weight slots at the time of the call, so a test may redirect the slots
// and call again to compare.
EncoderRun run_graph(const auralis::ParakeetModel& m, const std::vector<float>& mel, int32_t frames) {
    EncoderRun r;
    // The last member is no_alloc: the 4 MiB hold tensor and graph descriptions only, and the data
    // gets its memory from the scheduler below.
    ggml_init_params params{4194304, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    auralis::EncoderGraph g =
        auralis::build_fastconformer_encoder(ctx, m.weights, m.hparams, frames, 43, "CPU", 1, false);
    EXPECT_TRUE(g.usable());
    // A gtest ASSERT returns void and cannot be used in a function that returns a value, hence the
    // expectation followed by an explicit exit that still frees the context.
    if (!g.usable()) {
        ggml_free(ctx);
        return r;
    }
    // The scheduler wants a mutable array of handles and the model is const, so the vector is
    // copied. The backends themselves still belong to the model.
    std::vector<ggml_backend_t> backends = m.devices.backends;
    ggml_backend_sched_t sched =
        ggml_backend_sched_new(backends.data(), nullptr, int(backends.size()), 8192, false, true);
    // Until this call the input tensors have no memory, so the mel, the position table and the
    // mask can be set only after it.
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    const int64_t t = g.output->ne[1];
    std::vector<float> table, inv_freq;
    r.table_rows = g.pos_emb_in->ne[1];
    // The number of rows comes from the graph and the centre row from the attention form. A wrong
    // centre would shift every relative distance without changing a shape.
    auralis::fill_position_table(table, inv_freq, m.hparams.d_model, r.table_rows,
                                 auralis::position_centre(g, m.hparams, r.table_rows));
    ggml_backend_tensor_set(g.pos_emb_in, table.data(), 0, table.size() * sizeof(float));
    // The mask input exists only in some attention forms; the full-context and banded graphs can
    // leave it null. Passing t as both the valid and the total length marks no frame as padding.
    if (g.chunked_mask_in != nullptr) {
        std::vector<float> mask;
        auralis::fill_local_window_mask(mask, t, t, g.chunk_size, m.hparams.att_context_left,
                                        m.hparams.att_context_right);
        ggml_backend_tensor_set(g.chunked_mask_in, mask.data(), 0, mask.size() * sizeof(float));
    }
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
    r.output.resize(size_t(ggml_nelements(g.output)));
    // The output lives in the scheduler's memory, so it is copied out before the scheduler and
    // then the context are freed.
    ggml_backend_tensor_get(g.output, r.output.data(), 0, ggml_nbytes(g.output));
    r.chunk_size = g.chunk_size;
    r.full_context = g.full_context;
    ggml_backend_sched_free(sched);
    ggml_free(ctx);
    return r;
}

// Keeps the loaded models alive until the end of a test, so the references that load returns stay
// usable there, even after further loads.
class ParakeetEncoder : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("parakeet_encoder"); }
    void TearDown() override {
        // Models go before the folder, since their weights may still be mapped from the files in
        // it.
        for (auralis_model* m : models_) auralis_model_free(m);
        std::filesystem::remove_all(folder_);
    }
    // Writes the file under a name numbered by the models loaded so far (m0.gguf, m1.gguf), so a
    // later load does not overwrite a file that an earlier model may still map. The returned
    // reference points at the model, not into the vector, so growth of the vector leaves it valid.
    const auralis::ParakeetModel& load(parakeet_fixture::ParakeetFile file) {
        const std::string path = folder_ + "/m" + std::to_string(models_.size()) + ".gguf";
        file.write(path);
        auralis_model_params mp;
        auralis_model_params_init(&mp);
        mp.backend = AURALIS_BACKEND_CPU;
        auralis_model* m = nullptr;
        EXPECT_EQ(auralis_model_load_file(path.c_str(), &mp, &m), AURALIS_STATUS_OK);
        models_.push_back(m);
        return *static_cast<auralis::ParakeetModel*>(m);
    }
    std::string folder_;
    std::vector<auralis_model*> models_;
};

TEST_F(ParakeetEncoder, MatchesThePlainReferenceInEachAttentionForm) {
    struct Case {
        const char* name;
        int32_t left, right;  // -1: the file has none (local 256 then)
        int32_t mel_frames;
        bool flash;
        bool xscaling, layer_norm;
        bool full;
        int32_t chunk;
        double tolerance;
    };
    // With 101 mel frames the encoder has 13 frames, and a 2/2 context is still served by a band.
    // With 400 it has 50 (400, 200, 100, 50), and the same context is expected to switch to chunks
    // of 16.
    const Case cases[] = {
        {"full context", -1, -1, 101, false, false, false, true, 0, 2e-3},
        {"full context, fused attention", -1, -1, 101, true, false, false, true, 0, 2e-3},
        {"banded", 2, 2, 101, false, false, false, false, 0, 2e-3},
        {"windowed", 2, 2, 400, false, false, false, false, 16, 2e-3},
        {"scaled input, layer-norm convolution", -1, -1, 101, false, true, true, true, 0, 2e-3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Held for the whole iteration, so the setting covers both loading the model and building
        // its graph. Cases without fused attention set the variable to 1.
        log_capture::ScopedEnv flash("AURALIS_NO_FLASH", c.flash ? std::nullopt : std::optional<std::string>("1"));
        parakeet_fixture::Options o;
        o.seed = 11;
        parakeet_fixture::ParakeetFile file = parakeet_fixture::make_parakeet_file(o);
        if (c.xscaling) file.keys["stt.parakeet.encoder.xscaling"] = true;
        if (c.layer_norm) {
            file.keys["stt.parakeet.encoder.conv_norm_type"] = std::string("layer_norm");
            // Layer norm has no running statistics, so the batch-norm mean and variance of both
            // blocks are taken out of the file.
            for (int i = 0; i < 2; ++i) {
                file.erase_tensor("enc.blocks." + std::to_string(i) + ".conv.bn.running_mean");
                file.erase_tensor("enc.blocks." + std::to_string(i) + ".conv.bn.running_var");
            }
        }
        // At -1 the keys stay absent, which exercises the loader's default instead of a stored
        // value.
        if (c.left >= 0) {
            file.keys["stt.parakeet.encoder.att_context_left"] = c.left;
            file.keys["stt.parakeet.encoder.att_context_right"] = c.right;
        }
        const auralis::ParakeetModel& m = load(file);
        std::vector<float> mel(size_t(c.mel_frames) * size_t(o.mels));
        // Seeded anew for each case, so the cases with 101 frames get the same mel and differ only
        // in the model and the attention form.
        std::mt19937 rng(5);
        std::normal_distribution<float> n(0.0f, 1.0f);
        for (float& v : mel) v = n(rng);
        const EncoderRun got = run_graph(m, mel, c.mel_frames);
        EXPECT_EQ(got.full_context, c.full);
        EXPECT_EQ(got.chunk_size, c.chunk);
        const Values want = reference_encoder(m, mel, c.mel_frames);
        // Must stop the test on a mismatch, because the loop below indexes both arrays by the
        // reference's size.
        ASSERT_EQ(got.output.size(), want.size());
        double worst = 0.0;
        for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(double(got.output[i]) - want[i]));
        EXPECT_LT(worst, c.tolerance);
    }
}

// The token ids of a run of `pcm` on the model.
std::vector<int32_t> token_ids(auralis_model* model, const std::vector<float>& pcm) {
    // Goes through the public API with a session of its own, so each call builds on the weight
    // slots as they stand at that moment.
    auralis_session_params sp;
    auralis_session_params_init(&sp);
    sp.n_threads = 2;
    auralis_session* session = nullptr;
    std::vector<int32_t> ids;
    EXPECT_EQ(auralis_session_init(model, &sp, &session), AURALIS_STATUS_OK);
    EXPECT_EQ(auralis_run(session, pcm.data(), int32_t(pcm.size()), nullptr), AURALIS_STATUS_OK);
    for (int32_t i = 0; i < auralis_result_n_tokens(session); ++i) {
        auralis_token_info info;
        auralis_token_info_init(&info);
        auralis_result_get_token(session, i, &info);
        // The ids are copied out because the result belongs to the session, which is freed before
        // returning.
        ids.push_back(info.id);
    }
    auralis_session_free(session);
    return ids;
}

// Runs one model twice, first with the repacked weights it was loaded with and then with its slots
// pointed back at the mapped tensors. The repacked runs must come first, as the redirection is not
// undone.
TEST_F(ParakeetEncoder, RepackedMatricesGiveTheEncoderAndTokensOfTheMappedOnes) {
    parakeet_fixture::Options o;
    o.seed = 11;
    o.matrix_type = GGML_TYPE_Q4_0;
    o.channels = 16;  // the subsampling's output rows hold whole blocks of 32
    // load returns a const reference, but the weight slots are rewritten further down. The model
    // stays the last one in models_, so token_ids on models_.back() sees the same slots.
    auto& m = const_cast<auralis::ParakeetModel&>(load(parakeet_fixture::make_parakeet_file(o)));
    if (m.repack_buffer == nullptr) GTEST_SKIP() << "ggml repacks no Q4_0 weight on this processor";
    const int32_t frames = 101;
    std::vector<float> mel(size_t(frames) * size_t(o.mels));
    std::mt19937 rng(5);
    std::normal_distribution<float> n(0.0f, 1.0f);
    for (float& v : mel) v = n(rng);
    std::vector<float> pcm(16000);
    for (float& v : pcm) v = 0.3f * n(rng);

    // Samples four matrices per block, from both feed-forward parts, the query and the position
    // projection. Without this count the comparison could pass with both runs on the mapped
    // weights.
    size_t repacked = 0;
    for (auralis::ConformerLayerWeights& b : m.weights.blocks) {
        for (ggml_tensor* w : {b.ff1_linear1_weight, b.linear_q_weight, b.linear_pos_weight, b.ff2_linear2_weight}) {
            repacked += w->buffer == m.repack_buffer ? 1 : 0;
        }
    }
    EXPECT_EQ(repacked, 4 * m.weights.blocks.size());
    const EncoderRun tiled = run_graph(m, mel, frames);
    const std::vector<int32_t> tiled_tokens = token_ids(models_.back(), pcm);

    // The same model with every slot back on the mapped tensor of its name.
    for (auralis::ConformerLayerWeights& b : m.weights.blocks) {
        // The list holds addresses of the model's fields, so assigning through slot changes the
        // model itself. The lookup works because a repacked tensor carries the name of the mapped
        // one, and that name is read before the slot is overwritten.
        for (ggml_tensor** slot :
             {&b.ff1_linear1_weight, &b.ff1_linear2_weight, &b.linear_q_weight, &b.linear_k_weight, &b.linear_v_weight,
              &b.linear_out_weight, &b.linear_pos_weight, &b.ff2_linear1_weight, &b.ff2_linear2_weight}) {
            *slot = ggml_get_tensor(m.weight_ctx, ggml_get_name(*slot));
            ASSERT_NE(*slot, nullptr);
            // Proves that the lookup left the repack buffer; otherwise the second run would
            // compare the repacked weights with themselves.
            ASSERT_NE((*slot)->buffer, m.repack_buffer);
        }
    }
    const EncoderRun mapped = run_graph(m, mel, frames);
    ASSERT_EQ(tiled.output.size(), mapped.output.size());
    // An empty output would leave norm at zero and make the ratio below 0/0.
    ASSERT_FALSE(mapped.output.empty());
    double diff = 0.0, norm = 0.0;
    for (size_t i = 0; i < mapped.output.size(); ++i) {
        diff += std::pow(double(tiled.output[i]) - mapped.output[i], 2.0);
        norm += double(mapped.output[i]) * mapped.output[i];
    }
    // A relative error over the whole output: the two layouts may add up in a different order and
    // round differently, so bit equality is not asked for. The token ids, being discrete, must
    // match exactly.
    EXPECT_LT(std::sqrt(diff / norm), 1e-3);
    EXPECT_EQ(tiled_tokens, token_ids(models_.back(), pcm));
}

TEST(ParakeetEncoderGeometry, ChoosesChunksAndTablesByContext) {
    struct Case {
        auralis::AttContextStyle style;
        int32_t left, right;
        int64_t frames;  // encoder frames
        int32_t chunk, window;
        bool full, chunking, square_mask;
        int64_t table;
    };
    // A chunked window is the chunk plus its context, and its table has window + chunk - 1 rows:
    // 128 + 256 + 256 = 640 and 767, or 16 + 4 + 4 = 24 and 39. For the limited style 70/13, a
    // chunk is 13 + 1 = 14 and the window 5 left chunks plus its own, 6 * 14 = 84, giving 97 rows.
    // Unchunked limited attention needs left + right + 1 rows (513, 8), and the other unchunked
    // rows 2T - 1 (199, 2015). The 1008 and 1009 rows pin the switch from the square mask to
    // chunks.
    const Case cases[] = {
        {auralis::AttContextStyle::kRegular, 256, 256, 600, 0, 0, false, false, false, 513},
        {auralis::AttContextStyle::kRegular, 256, 256, 700, 128, 640, false, true, false, 767},
        {auralis::AttContextStyle::kRegular, 4, 4, 30, 16, 24, false, true, false, 39},
        {auralis::AttContextStyle::kRegular, 2, 5, 30, 0, 0, false, false, false, 8},
        {auralis::AttContextStyle::kRegular, 256, 256, 100, 0, 0, true, false, false, 199},
        {auralis::AttContextStyle::kRegular, -1, -1, 100, 0, 0, false, false, false, 199},
        {auralis::AttContextStyle::kChunkedLimited, 70, 13, 1008, 0, 0, false, false, true, 2015},
        {auralis::AttContextStyle::kChunkedLimited, 70, 13, 1009, 14, 84, false, true, false, 97},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.style) << " " << c.left << "/" << c.right << " T=" << c.frames);
        auralis::ParakeetHparams hp;
        hp.att_context_style = c.style;
        hp.att_context_left = c.left;
        hp.att_context_right = c.right;
        const auralis::AttentionGeometry g = auralis::attention_geometry(hp, c.frames);
        EXPECT_EQ(g.chunk_size, c.chunk);
        EXPECT_EQ(g.chunk_window, c.window);
        EXPECT_EQ(g.full_context, c.full);
        EXPECT_EQ(g.chunking, c.chunking);
        EXPECT_EQ(g.square_mask, c.square_mask);
        EXPECT_EQ(g.table_length, c.table);
    }
}

TEST(ParakeetEncoderInputs, PositionTableMasksAndStageLengths) {
    {
        SCOPED_TRACE("limited attention without chunking centres the table on the left context");
        auralis::ParakeetHparams hp;
        hp.att_context_left = hp.att_context_right = 256;
        auralis::EncoderGraph g;
        // The same graph object is changed step by step here. A fresh one is neither full nor
        // chunked, so the centre is the left context, 256.
        EXPECT_EQ(auralis::position_centre(g, hp, 513), 256);
        g.full_context = true;
        // Full context puts distance zero in the middle row: (75 - 1) / 2 = 37.
        EXPECT_EQ(auralis::position_centre(g, hp, 75), 37);
        g.chunk_size = 128;
        g.chunk_left = 256;
        // Chunked, the centre is left + chunk - 1 = 256 + 127 = 383, which is also the middle of
        // the 767 rows.
        EXPECT_EQ(auralis::position_centre(g, hp, 767), 383);
    }
    {
        SCOPED_TRACE("the table holds sin and cos of the distance");
        std::vector<float> table, inv_freq;
        // Five rows around centre row 2. The two functions order their arguments differently: rows
        // then centre here, centre then rows in the reference.
        auralis::fill_position_table(table, inv_freq, 8, 5, 2);
        const Values want = position_table(8, 2, 5);
        for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(table[i], want[i], 1e-6) << i;
    }
    {
        SCOPED_TRACE("a [T, T] chunked mask with right 1 and left 4 lets query 5 see keys 0 to 5");
        std::vector<float> mask;
        auralis::fill_square_chunk_mask(mask, 8, 4, 1);
        // Right 1 makes chunks of 2, and left 4 spans two of them. Query 5 is in chunk 2 and so
        // sees chunks 0 to 2, keys 0 to 5; query 1 is in chunk 0 and sees keys 0 and 1. Zero in
        // the mask means open.
        for (int64_t k = 0; k < 8; ++k) EXPECT_EQ(mask[size_t(5 * 8 + k)] == 0.0f, k <= 5) << k;
        for (int64_t k = 0; k < 8; ++k) EXPECT_EQ(mask[size_t(1 * 8 + k)] == 0.0f, k <= 1) << k;
    }
    {
        SCOPED_TRACE("the local window mask passes keys within [q - L, q + R] of valid frames");
        std::vector<float> mask;
        const int64_t p = 4, l = 2, r = 1, t = 10, valid = 9, columns = p + l + r;
        auralis::fill_local_window_mask(mask, valid, t, p, l, r);
        // Ten frames are rounded up to three chunks of 4, so there are 12 query rows of 4 + 2 + 1
        // = 7 columns.
        ASSERT_EQ(mask.size(), size_t(3 * p * columns));
        for (int64_t q = 0; q < 3 * p; ++q) {
            for (int64_t col = 0; col < columns; ++col) {
                // Column 0 is the key l frames before the query's chunk. Query 5 is in chunk 1, so
                // its columns stand for keys 2 to 8, and the window 3 to 6 opens columns 1 to 4.
                const int64_t key = (q / p) * p - l + col;
                // A padding query keeps just column 0 open: a softmax over a fully closed row
                // would have nothing to normalise. Query 8 loses key 9, which is inside its window
                // but not a valid frame.
                const bool open = q < valid ? key >= q - l && key <= q + r && key >= 0 && key < valid : col == 0;
                EXPECT_EQ(mask[size_t(q * columns + col)] == 0.0f, open) << q << " " << col;
            }
        }
    }
    {
        SCOPED_TRACE("the chunked-limited mask passes the own and c left chunks");
        std::vector<float> mask;
        const int64_t p = 2, c = 1, t = 6, valid = 5, columns = p * (c + 1);
        auralis::fill_chunk_limited_mask(mask, valid, t, p, c);
        for (int64_t q = 0; q < t; ++q) {
            for (int64_t col = 0; col < columns; ++col) {
                // The columns start c chunks before the query's own. For query 0 they are keys -2
                // to 1, so the first two are closed; for query 4 they are keys 2 to 5, and key 5
                // is closed as padding.
                const int64_t key = col + (q / p - c) * p;
                const bool open = q < valid ? key >= 0 && key < valid : col == 0;
                EXPECT_EQ(mask[size_t(q * columns + col)] == 0.0f, open) << q << " " << col;
            }
        }
    }
    {
        SCOPED_TRACE("stage lengths come from the sample count");
        // Whole hops first, 16000 / 160 = 100, then three halvings that round up: 50, 25, 13. The
        // extra 100 samples of the next line make no full hop and change nothing.
        EXPECT_EQ(auralis::stage_lengths(16000, 160, false), (std::vector<int64_t>{100, 50, 25, 13}));
        EXPECT_EQ(auralis::stage_lengths(16100, 160, false), (std::vector<int64_t>{100, 50, 25, 13}));
        // With the flag set a stage gives n / 2 + 1 frames, rounded down: 51, 26, 14.
        EXPECT_EQ(auralis::stage_lengths(16000, 160, true), (std::vector<int64_t>{100, 51, 26, 14}));
    }
    {
        SCOPED_TRACE("prompt ids: exact locale, auto id, first index");
        auralis::ParakeetHparams hp;
        hp.has_prompt = true;
        hp.num_prompts = 3;
        hp.prompt_locales = {"en", "de"};
        hp.prompt_indices = {2, 1};
        // Locales and indices are parallel lists, so the second locale yields the second index, 1.
        // The match is case-sensitive, and a null locale falls back to the first index, 2, while
        // no auto id is set.
        EXPECT_EQ(auralis::prompt_id_of(hp, "de"), 1);
        EXPECT_EQ(auralis::prompt_id_of(hp, "EN"), -1);
        EXPECT_EQ(auralis::prompt_id_of(hp, nullptr), 2);
        hp.prompt_auto_id = 0;
        EXPECT_EQ(auralis::prompt_id_of(hp, ""), 0);
        hp.has_prompt = false;
        // Without a prompt even a listed locale gives -1.
        EXPECT_EQ(auralis::prompt_id_of(hp, "en"), -1);
    }
}

TEST(ParakeetEncoderGraph, RefusesWhatItCannotBuild) {
    struct Case {
        int32_t frames, subsampling, mels;
        const char* message;
    };
    // Each row breaks one condition and keeps the others valid, so the message identifies the
    // check: 16 mels divide by 4 as well as by 8, while 81 leaves a remainder of 1.
    const Case cases[] = {
        {0, 8, 16, "parakeet encoder: invalid arg"},
        {10, 4, 16, "parakeet encoder: unsupported subsampling_factor=4 (only 8 implemented)"},
        {10, 8, 81, "parakeet encoder: n_mels=81 not divisible by subsampling_factor=8"},
    };
    ggml_init_params params{1 << 20, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    for (const Case& c : cases) {
        // A new capture per case, so a message logged for one row cannot satisfy the next.
        log_capture::LogCapture log;
        auralis::ParakeetHparams hp;
        hp.subsampling_factor = c.subsampling;
        hp.num_mels = c.mels;
        // The weights are default-constructed with no model loaded, so the refusal has to come
        // from the arguments and hyperparameters alone.
        auralis::ParakeetWeights w;
        const auralis::EncoderGraph g = auralis::build_fastconformer_encoder(ctx, w, hp, c.frames, 43, "CPU", 1, false);
        EXPECT_FALSE(g.usable());
        EXPECT_TRUE(log.has(c.message)) << log.all();
    }
    ggml_free(ctx);
}

}  // namespace
