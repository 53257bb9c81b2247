// Loading Parakeet files: every missing or ill-typed key and every missing,
// mistyped or mis-shaped tensor is refused with its status and message and
// leaves no model behind; accepted files get the derived settings right.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "arch/parakeet/parakeet_model.h"
#include "log_capture.h"
#include "parakeet_fixture.h"
#include "runtime/tensor_binding.h"

namespace {

using parakeet_fixture::Head;
using parakeet_fixture::ParakeetFile;

// Gives each test a folder of its own and one way to load a model. A test describes a file, load()
// writes it into the folder and keeps the resulting model, so the raw pointers a test receives
// stay valid until the fixture object is destroyed.
class ParakeetLoad : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("parakeet_load"); }
    // This runs before the members are destroyed, so the files go while models_ still holds the
    // models; these are freed afterwards, with the fixture object.
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // Loads the file on the CPU; the model is freed at the end of the test.
    auralis_status load(const ParakeetFile& file, auralis::ParakeetModel** out = nullptr) {
        // The counter gives the loads of one test different names (m0.gguf, m1.gguf, ...). Earlier
        // models of the same test are still alive, and a reused name would overwrite the file they
        // came from.
        const std::string path = folder_ + "/m" + std::to_string(count_++) + ".gguf";
        file.write(path);
        auralis_model_params params;
        auralis_model_params_init(&params);
        params.backend = AURALIS_BACKEND_CPU;
        // Starts as null, so the check after a refused load can tell that no model was handed out.
        auralis_model* model = nullptr;
        const auralis_status status = auralis_model_load_file(path.c_str(), &params, &model);
        // Ownership is taken before the status is looked at, so even a model returned together
        // with an error would be freed.
        if (model != nullptr) models_.emplace_back(model, auralis_model_free);
        // The downcast relies on the file describing the parakeet architecture, which
        // make_parakeet_file sets. After a refused load the pointer is null and the cast keeps it
        // null.
        if (out != nullptr) *out = static_cast<auralis::ParakeetModel*>(model);
        if (status != AURALIS_STATUS_OK) {
            // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot
            // be used in a function that returns a status.
            EXPECT_EQ(model, nullptr);
        }
        return status;
    }

    std::string folder_;
    int count_ = 0;
    // The deleter is a plain function pointer, since a model has to be released through
    // auralis_model_free and not with delete.
    std::vector<std::unique_ptr<auralis_model, void (*)(auralis_model*)>> models_;
};

// The smallest valid file for a head: one encoder layer and the defaults for the rest. The numbers
// in the expected messages below follow from those defaults: width 32, 4 heads, feed-forward width
// 64, 16 mels, 8 channels and 35 vocabulary pieces. A TDT joint therefore has 35 + 5 = 40 outputs.
// Changing a default in Options means changing these messages too.
ParakeetFile file_of(Head head) {
    parakeet_fixture::Options o;
    o.head = head;
    o.layers = 1;
    return parakeet_fixture::make_parakeet_file(o);
}

// One refused key: `change` edits the description from file_of(head) before it is written, and
// `message` is what the log must then hold. `name` only labels a failure.
struct KeyCase {
    const char* name;
    Head head;
    std::function<void(ParakeetFile&)> change;
    const char* message;
};

// Tries one change at a time, most of them to a single key, so the refusal can be traced to it.
// The values are chosen to pass neighbouring checks: n_fft 2048 is a power of 2 but above 4 * 400
// = 1600, and 1000 mels are within 1024 but cost too much. With 512 mels the frequency bins become
// 511 / 2 = 255, 127, 63, plus 1 = 64, so the output matrix needs 64 * 8 = 512 inputs, while the
// file, built for 16 mels, has 2 * 8 = 16.
TEST_F(ParakeetLoad, RefusesEachBadKeyWithItsMessage) {
    using V = parakeet_fixture::Value;
    // The returned lambda copies the key pointer and the value, because it runs long after set()
    // has returned; the keys are string literals, so the pointer stays good. The C++ type of the
    // value is part of the case: int32_t(32) and uint32_t(32) are stored as different types, and a
    // size given as int32_t is refused although the number is right.
    auto set = [](const char* key, V value) { return [=](ParakeetFile& f) { f.keys[key] = value; }; };
    // For a required key, a dropped key and one of the wrong type end in the same "missing or
    // wrong type" message; an optional key is reported only for its type.
    auto drop = [](const char* key) { return [=](ParakeetFile& f) { f.keys.erase(key); }; };
    const KeyCase cases[] = {
        {"missing n_layers", Head::kTdt, drop("stt.parakeet.encoder.n_layers"),
         "parakeet: required KV \"stt.parakeet.encoder.n_layers\" missing or wrong type"},
        {"signed d_model", Head::kTdt, set("stt.parakeet.encoder.d_model", int32_t(32)),
         "parakeet: required KV \"stt.parakeet.encoder.d_model\" missing or wrong type"},
        {"unsigned att left", Head::kTdt, set("stt.parakeet.encoder.att_context_left", uint32_t(4)),
         "parakeet: optional KV \"stt.parakeet.encoder.att_context_left\" has wrong type"},
        {"string use_bias", Head::kTdt, set("stt.parakeet.encoder.use_bias", std::string("yes")),
         "parakeet: optional KV \"stt.parakeet.encoder.use_bias\" has wrong type"},
        {"empty context menu", Head::kTdt, set("stt.parakeet.encoder.att_context_size_choices", std::vector<int32_t>{}),
         "att_context_size_choices has odd length 0 (expected pairs)"},
        {"inconsistent menu", Head::kTdt,
         [](ParakeetFile& f) {
             // The default context has to equal the first pair of the menu. Here (4, 4) is set
             // against a menu that starts with (8, 8), while the menu itself is well formed: two
             // entries, one pair.
             f.keys["stt.parakeet.encoder.att_context_left"] = int32_t(4);
             f.keys["stt.parakeet.encoder.att_context_right"] = int32_t(4);
             f.keys["stt.parakeet.encoder.att_context_size_choices"] = std::vector<int32_t>{8, 8};
         },
         "att_context_size_choices[0] = (8, 8) but att_context_left/right = (4, 4); GGUF is inconsistent"},
        {"menu as strings", Head::kTdt,
         set("stt.parakeet.encoder.att_context_size_choices", std::vector<std::string>{"a"}),
         "att_context_size_choices has wrong type (expected int32 array)"},
        {"chunk menu type", Head::kTdt, set("stt.parakeet.encoder.att_chunk_left_choices", uint32_t(1)),
         "parakeet: optional KV \"stt.parakeet.encoder.att_chunk_left_choices\" has wrong type"},
        {"rc without menus", Head::kTdt,
         set("stt.parakeet.encoder.att_context_style", std::string("chunked_limited_with_rc")),
         "requires non-empty att_chunk_{left,chunk,right}_choices arrays in the GGUF; got 0/0/0 entries"},
        {"unknown style", Head::kTdt, set("stt.parakeet.encoder.att_context_style", std::string("sliding")),
         "parakeet: unsupported att_context_style \"sliding\""},
        {"unknown norm", Head::kTdt, set("stt.parakeet.encoder.conv_norm_type", std::string("group_norm")),
         "parakeet: unsupported conv_norm_type \"group_norm\" (allowed: batch_norm, layer_norm)"},
        {"unknown head", Head::kTdt, set("stt.parakeet.head_kind", std::string("ctc_rnnt")),
         "parakeet: unsupported head_kind \"ctc_rnnt\" (allowed: tdt, rnnt, ctc)"},
        {"missing predictor", Head::kRnnt, drop("stt.parakeet.predictor.hidden"),
         "parakeet: required KV \"stt.parakeet.predictor.hidden\" missing or wrong type"},
        {"missing activation", Head::kTdt, drop("stt.parakeet.joint.activation"),
         "parakeet: required KV \"stt.parakeet.joint.activation\" missing or wrong type"},
        {"missing durations", Head::kTdt, drop("stt.parakeet.tdt.durations"),
         "parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type"},
        {"signed max_symbols", Head::kTdt, set("stt.parakeet.tdt.max_symbols", int32_t(3)),
         "parakeet: optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type"},
        {"missing f_max", Head::kTdt, drop("stt.frontend.f_max"),
         "parakeet: required KV \"stt.frontend.f_max\" missing or wrong type"},
        {"prompt without locales", Head::kTdt,
         [](ParakeetFile& f) {
             // A count above 0 makes the dictionary required. The other prompt keys are given, so
             // the load gets as far as the missing locales.
             f.keys["stt.parakeet.prompt.num_prompts"] = uint32_t(2);
             f.keys["stt.parakeet.prompt.hidden"] = uint32_t(8);
             f.keys["stt.parakeet.prompt.field"] = std::string("lang");
             f.keys["stt.parakeet.prompt.activation"] = std::string("relu");
         },
         "parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0"},
        {"prompt index out of range", Head::kTdt,
         [](ParakeetFile& f) {
             f.keys["stt.parakeet.prompt.num_prompts"] = uint32_t(2);
             f.keys["stt.parakeet.prompt.hidden"] = uint32_t(8);
             f.keys["stt.parakeet.prompt.field"] = std::string("lang");
             f.keys["stt.parakeet.prompt.activation"] = std::string("relu");
             f.keys["stt.parakeet.prompt.dictionary.locales"] = std::vector<std::string>{"en", "de"};
             // There are as many indices as locales, so only the value is wrong: with 2 prompts
             // the valid indices are 0 and 1, and 2 is the first one past the end.
             f.keys["stt.parakeet.prompt.dictionary.indices"] = std::vector<int32_t>{0, 2};
         },
         "parakeet: prompt dictionary index 2 out of range [0, 2)"},
        {"unknown masking", Head::kTdt, set("stt.parakeet.encoder.length_masking", std::string("full")),
         "parakeet: unsupported encoder.length_masking \"full\""},
        {"unknown budget", Head::kTdt, set("stt.parakeet.tdt.symbol_budget", std::string("none")),
         "parakeet: unsupported tdt.symbol_budget \"none\""},
        {"even vad kernel", Head::kTdt,
         [](ParakeetFile& f) {
             // Here the kernel is the bad value: the hidden size is positive and "silu" is the
             // activation with_vad_head uses too, with a kernel of 3. The keys are set by hand
             // because no VAD tensors are wanted; the refusal must come from the settings alone.
             f.keys["stt.parakeet.vad.hidden"] = uint32_t(8);
             f.keys["stt.parakeet.vad.context_kernel"] = uint32_t(4);
             f.keys["stt.parakeet.vad.activation"] = std::string("silu");
             for (const char* k : {"stt.parakeet.vad.speech_threshold", "stt.parakeet.vad.min_speech_seconds",
                                   "stt.parakeet.vad.min_gap_seconds", "stt.parakeet.segmenter.min_segment_seconds",
                                   "stt.parakeet.segmenter.min_pause_seconds"}) {
                 // The remaining required numbers only have to be present and plausible, so that a
                 // missing key is not reported before the kernel.
                 f.keys[k] = 0.5f;
             }
             // Set apart from the loop so that the longest segment, 30 s, stays above the
             // shortest, 0.5 s.
             f.keys["stt.parakeet.segmenter.max_segment_seconds"] = 30.0f;
             f.keys["stt.parakeet.segmenter.scan_block_seconds"] = 120.0f;
         },
         "parakeet: unsupported vad/segmenter config (activation \"silu\", hidden 8, kernel 4)"},
        {"masking needs regular", Head::kTdt,
         [](ParakeetFile& f) {
             // Kestrel masking alone loads, as AcceptedFilesGetTheirDerivedSettings shows. It is
             // the pairing with a chunked attention style that is refused.
             f.keys["stt.parakeet.encoder.length_masking"] = std::string("kestrel");
             f.keys["stt.parakeet.encoder.att_context_style"] = std::string("chunked_limited");
         },
         "parakeet: kestrel masking / VAD head require regular attention"},
        {"global budget on rnnt", Head::kRnnt, set("stt.parakeet.tdt.symbol_budget", std::string("global")),
         "parakeet: tdt.symbol_budget=global requires a TDT head"},
        {"speaker kernel layer", Head::kTdt,
         [](ParakeetFile& f) {
             // Layer 0 is the one entry supported. The file has a single layer, so entry 1 also
             // points past its last layer, but the message expected is the one about layer-0
             // injection.
             f.keys["stt.parakeet.encoder.spk_kernel_layers"] = std::vector<int32_t>{1};
             f.keys["stt.parakeet.encoder.spk_kernel_type"] = std::string("ff");
         },
         "parakeet: spk_kernel_layers entry 1 unsupported (only layer-0 injection implemented)"},
        {"heads do not divide", Head::kTdt, set("stt.parakeet.encoder.n_heads", uint32_t(5)),
         "parakeet: encoder d_model (32) not divisible by n_heads (5)"},
        {"zero channels", Head::kTdt, set("stt.parakeet.encoder.subsampling_channels", uint32_t(0)),
         "parakeet: stt.parakeet.encoder.subsampling_channels is 0; a size must be within [1, 16777216]"},
        {"vocab of one", Head::kTdt, set("stt.parakeet.predictor.vocab", uint32_t(1)),
         "parakeet: stt.parakeet.predictor.vocab is 1; a transducer needs at least 2 symbols"},
        {"gelu joint", Head::kTdt, set("stt.parakeet.joint.activation", std::string("gelu")),
         "parakeet: unsupported joint activation \"gelu\" (only relu, sigmoid, tanh are implemented)"},
        {"durations count", Head::kTdt, set("stt.parakeet.tdt.durations", std::vector<int32_t>{0, 1, 2}),
         "parakeet: stt.parakeet.tdt.durations length (3) must equal joint.num_extra_outputs (5)"},
        {"negative duration", Head::kTdt, set("stt.parakeet.tdt.durations", std::vector<int32_t>{0, 1, -2, 3, 4}),
         "parakeet: stt.parakeet.tdt.durations[2] is -2; a TDT duration must be within [0, 1000]"},
        {"duration past the bound", Head::kTdt,
         set("stt.parakeet.tdt.durations", std::vector<int32_t>{0, 1, 2, 3, 1001}),
         "parakeet: stt.parakeet.tdt.durations[4] is 1001; a TDT duration must be within [0, 1000]"},
        {"duration at the end of the 32-bit range", Head::kTdt,
         set("stt.parakeet.tdt.durations", std::vector<int32_t>{0, 1, 2, 3, 2147483647}),
         "parakeet: stt.parakeet.tdt.durations[4] is 2147483647; a TDT duration must be within [0, 1000]"},
        {"rnnt with extras", Head::kRnnt, set("stt.parakeet.joint.num_extra_outputs", uint32_t(1)),
         "parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got 1)"},
        {"window over n_fft", Head::kTdt, set("stt.frontend.win_length", uint32_t(600)),
         "parakeet: frontend win_length (600) > n_fft (512)"},
        {"inverted band", Head::kTdt, set("stt.frontend.f_min", 9000.0f), "parakeet: frontend mel band invalid"},
        {"negative dither", Head::kTdt, set("stt.frontend.dither", -1.0f),
         "parakeet: stt.frontend.dither is -1; a dither must be finite"},
        {"mfcc front end", Head::kTdt, set("stt.frontend.type", std::string("mfcc")),
         "parakeet: unsupported frontend type \"mfcc\" (only \"mel\")"},
        {"hamming window", Head::kTdt, set("stt.frontend.window", std::string("hamming")),
         "parakeet: unsupported frontend window \"hamming\" (only \"hann\" is implemented)"},
        {"global normalize", Head::kTdt, set("stt.frontend.normalize", std::string("global")),
         "parakeet: unsupported frontend normalize \"global\""},
        {"transform past the ceiling", Head::kTdt, set("stt.frontend.n_fft", uint32_t(1) << 24),
         "parakeet: stt.frontend.n_fft is 16777216; a window or transform length must be within [1, 65536]"},
        {"transform many windows long", Head::kTdt, set("stt.frontend.n_fft", uint32_t(2048)),
         "parakeet: frontend n_fft (2048) is more than 4 times win_length (400)"},
        // Counts that size a record are checked against the file before
        // anything is sized from them.
        {"more encoder layers than the file holds", Head::kTdt,
         set("stt.parakeet.encoder.n_layers", uint32_t(2147483647)),
         "parakeet: stt.parakeet.encoder.n_layers (2147483647) exceeds the 1 encoder layers in the file"},
        {"more predictor layers than the file holds", Head::kRnnt,
         set("stt.parakeet.predictor.n_layers", uint32_t(2147483647)),
         "parakeet: stt.parakeet.predictor.n_layers (2147483647) exceeds the 1 predictor layers in the file"},
        {"more mel bands than the pre-encode takes", Head::kTdt, set("stt.frontend.num_mels", uint32_t(512)),
         "parakeet: tensor \"enc.pre_encode.out.weight\" shape mismatch: expected ne[0]=512, got 16"},
        {"a thousand bands a hundred times a second", Head::kTdt, set("stt.frontend.num_mels", uint32_t(1000)),
         "parakeet: frontend hop_length (160), n_fft (512) and num_mels (1000) at sample_rate 16000 cost 2.65e+07 "
         "operations per second of audio, above the 2e+07 supported"},
        {"more mel bands than any front end takes", Head::kTdt, set("stt.frontend.num_mels", uint32_t(2147483647)),
         "parakeet: stt.frontend.num_mels is 2147483647; a band count must be within [1, 1024]"},
        {"n_fft 400", Head::kTdt, [](ParakeetFile& f) { f.keys["stt.frontend.n_fft"] = uint32_t(400); },
         "parakeet: frontend n_fft (400) must be a power of 2 (radix-2 FFT requirement)"},
    };
    // The checks in the loop are EXPECTs, so one failing case does not hide the ones after it, and
    // the trace adds the name of the case to a failure.
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Built afresh for each case, so the changes do not add up.
        ParakeetFile f = file_of(c.head);
        c.change(f);
        // Made before the load, since the message is logged while the file is being read, and made
        // anew in each round so that a case is judged by its own log.
        log_capture::LogCapture log;
        EXPECT_EQ(load(f), AURALIS_STATUS_GGUF_LOAD_ERROR);
        // On a failure the whole captured log is printed, which shows the message that came
        // instead.
        EXPECT_TRUE(log.has(c.message)) << log.all();
    }
}

// The counterpart of KeyCase for tensors: the keys stay right and one tensor is removed, retyped
// or reshaped.
struct TensorCase {
    const char* name;
    Head head;
    std::function<void(ParakeetFile&)> change;
    const char* message;
};

// Keys are left valid here, so the load gets past the settings and fails on the tensor itself. The
// expected extents are those the loader works out from the keys.
TEST_F(ParakeetLoad, RefusesEachBadTensorWithItsMessage) {
    auto drop = [](const char* name) { return [=](ParakeetFile& f) { f.erase_tensor(name); }; };
    // The name must be a tensor that make_parakeet_file adds for the head of the case, because the
    // lambda writes straight through the pointer it gets back. The same holds for reshape.
    auto retype = [](const char* name, ggml_type type) {
        return [=](ParakeetFile& f) { f.tensor(name)->type = type; };
    };
    // Extents are in ggml order, so the first one is ne[0], the input width of a matrix.
    auto reshape = [](const char* name, std::vector<int64_t> shape) {
        return [=](ParakeetFile& f) { f.tensor(name)->shape = shape; };
    };
    // Allowed types depend on the role: convolution kernels take f32 or f16, norms only f32. The
    // shapes are near misses. {32, 48} has the right input width but not the 64 outputs, {8, 4, 2}
    // adds a third extent to 32 / 4 = 8 by 4 heads, and 35 joint outputs leave out the 5
    // durations. The CTC head is really {1, 32, 35}; given as {32, 35} its third extent counts as
    // 1, and that is read as the number of classes.
    const TensorCase cases[] = {
        {"missing pre-encode", Head::kTdt, drop("enc.pre_encode.conv.2.weight"),
         "parakeet: missing tensor \"enc.pre_encode.conv.2.weight\""},
        {"bf16 first conv", Head::kTdt, retype("enc.pre_encode.conv.0.weight", GGML_TYPE_BF16),
         "parakeet: tensor \"enc.pre_encode.conv.0.weight\" type mismatch: expected one of {f32,f16}, got bf16"},
        {"bf16 depthwise", Head::kTdt, retype("enc.blocks.0.conv.depthwise.weight", GGML_TYPE_BF16),
         "tensor \"enc.blocks.0.conv.depthwise.weight\" type mismatch"},
        {"f16 norm", Head::kTdt, retype("enc.blocks.0.norm_ff1.weight", GGML_TYPE_F16),
         "tensor \"enc.blocks.0.norm_ff1.weight\" type mismatch: expected one of {f32}, got f16"},
        {"missing running var", Head::kTdt, drop("enc.blocks.0.conv.bn.running_var"),
         "parakeet: missing tensor \"enc.blocks.0.conv.bn.running_var\""},
        {"missing bias with use_bias", Head::kTdt, drop("enc.blocks.0.attn.linear_q.bias"),
         "parakeet: missing tensor \"enc.blocks.0.attn.linear_q.bias\""},
        {"wrong ff width", Head::kTdt, reshape("enc.blocks.0.ff2.linear1.weight", {32, 48}),
         "parakeet: tensor \"enc.blocks.0.ff2.linear1.weight\" shape mismatch: expected ne[1]=64, got 48"},
        {"pos bias rank", Head::kTdt, reshape("enc.blocks.0.attn.pos_bias_u", {8, 4, 2}),
         "parakeet: tensor \"enc.blocks.0.attn.pos_bias_u\" has unexpected non-1 ne[2]=2 (rank too high)"},
        {"tdt out without durations", Head::kTdt, reshape("joint.out.weight", {16, 35}),
         "parakeet: tensor \"joint.out.weight\" shape mismatch: expected ne[1]=40, got 35"},
        {"missing lstm", Head::kRnnt, drop("pred.lstm.0.Wh"), "parakeet: missing tensor \"pred.lstm.0.Wh\""},
        {"missing ctc head", Head::kCtc, drop("head.ctc.weight"), "parakeet: missing tensor \"head.ctc.weight\""},
        {"two-extent ctc head", Head::kCtc, reshape("head.ctc.weight", {32, 35}),
         "parakeet: head.ctc.weight vocab+1 (=1) must be > 1"},
        {"ctc bias length", Head::kCtc, reshape("head.ctc.bias", {34}),
         "parakeet: tensor \"head.ctc.bias\" shape mismatch: expected ne[0]=35, got 34"},
    };
    for (const TensorCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The head matters for the tensor names: a CTC file has head.ctc tensors and no predictor
        // or joint, while a transducer file is the other way round.
        ParakeetFile f = file_of(c.head);
        c.change(f);
        log_capture::LogCapture log;
        EXPECT_EQ(load(f), AURALIS_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.has(c.message)) << log.all();
    }
}

// Each block loads its own file and looks at what the loader derived from it. The loads use ASSERT
// because the lines after them go through the model pointer; a refused load therefore ends the
// whole test, later blocks included.
TEST_F(ParakeetLoad, AcceptedFilesGetTheirDerivedSettings) {
    {
        SCOPED_TRACE("full attention becomes local 256");
        log_capture::LogCapture log;
        auralis::ParakeetModel* m = nullptr;
        // The file carries no attention context keys at all, which the loader takes as full
        // attention and replaces by 256 frames on either side.
        ASSERT_EQ(load(file_of(Head::kTdt), &m), AURALIS_STATUS_OK);
        EXPECT_EQ(m->hparams.att_context_left, 256);
        EXPECT_EQ(m->hparams.att_context_right, 256);
        // ASSERT, as the next line reads the first entry.
        ASSERT_EQ(m->hparams.context_menu.size(), 1u);
        EXPECT_EQ(m->hparams.context_menu[0], std::make_pair(256, 256));
        EXPECT_TRUE(log.has("parakeet: full-attention checkpoint; using local attention [256, 256]"));
        // The file has no stt.variant key, so this name is the loader's own choice. The last block
        // of this test sets the key and gets its value back.
        EXPECT_EQ(m->variant, "tdt-0.6b-v2");
        EXPECT_EQ(m->roles, AURALIS_ROLE_ASR);
        EXPECT_EQ(m->features, 0x8u);
        EXPECT_EQ(m->caps.timestamps, AURALIS_TIMESTAMPS_TOKEN);
        EXPECT_FALSE(m->caps.streaming);
        // The value used when stt.parakeet.tdt.max_symbols is absent, as it is here.
        EXPECT_EQ(m->hparams.max_symbols, 10);
        // The blank is the last of the 35 pieces, so its id is 34.
        EXPECT_EQ(m->decoder.blank, parakeet_fixture::blank_id());
    }
    {
        SCOPED_TRACE("kestrel masking keeps unlimited attention");
        ParakeetFile f = file_of(Head::kTdt);
        f.keys["stt.parakeet.encoder.length_masking"] = std::string("kestrel");
        auralis::ParakeetModel* m = nullptr;
        ASSERT_EQ(load(f, &m), AURALIS_STATUS_OK);
        // The same file without the masking key had its context turned into 256; with masking the
        // loader must leave it at -1.
        EXPECT_EQ(m->hparams.att_context_left, -1);
        EXPECT_NE(m->hparams.length_masking, auralis::LengthMasking::kNone);
    }
    {
        SCOPED_TRACE("ctc ignores transducer keys");
        ParakeetFile f = file_of(Head::kCtc);
        // Two durations would be refused for a TDT head, whose list must match the number of extra
        // outputs. For CTC the key must have no effect, so the list stays empty and max_symbols 0.
        f.keys["stt.parakeet.tdt.durations"] = std::vector<int32_t>{0, 1};
        auralis::ParakeetModel* m = nullptr;
        ASSERT_EQ(load(f, &m), AURALIS_STATUS_OK);
        EXPECT_EQ(m->hparams.max_symbols, 0);
        EXPECT_TRUE(m->hparams.durations.empty());
        // The class count comes from the third extent of head.ctc.weight: 35, blank included.
        EXPECT_EQ(m->hparams.ctc_classes, parakeet_fixture::vocabulary_size());
        EXPECT_EQ(m->decoder.ctc_blank, parakeet_fixture::blank_id());
    }
    {
        SCOPED_TRACE("a duration at the bound loads");
        ParakeetFile f = file_of(Head::kTdt);
        // The bound is inclusive: 1000 loads here, while RefusesEachBadKeyWithItsMessage has 1001
        // refused. The list keeps five entries to match the joint's extra outputs.
        f.keys["stt.parakeet.tdt.durations"] = std::vector<int32_t>{0, 1, 2, 3, 1000};
        auralis::ParakeetModel* m = nullptr;
        ASSERT_EQ(load(f, &m), AURALIS_STATUS_OK);
        EXPECT_EQ(m->decoder.durations.back(), 1000);
    }
    {
        SCOPED_TRACE("chunked_limited with contexts streams");
        ParakeetFile f = file_of(Head::kRnnt);
        // Unlike with_cache_aware, this sets only the style and the two contexts and leaves
        // normalisation and convolution contexts alone, which is already enough for the streaming
        // capability. The style also changes the subsampling: 16 mels give 16 / 2 + 1 = 9, then 5,
        // then 3 bins, where the regular one gives 2, so the output matrix has to take 3 * 8 = 24
        // inputs in place of 16.
        f.keys["stt.parakeet.encoder.att_context_style"] = std::string("chunked_limited");
        f.keys["stt.parakeet.encoder.att_context_left"] = int32_t(70);
        f.keys["stt.parakeet.encoder.att_context_right"] = int32_t(13);
        // The causal subsampling keeps one more frequency bin: 16 mels give 3.
        f.tensor("enc.pre_encode.out.weight")->shape = {3 * 8, 32};
        auralis::ParakeetModel* m = nullptr;
        ASSERT_EQ(load(f, &m), AURALIS_STATUS_OK);
        EXPECT_TRUE(m->caps.streaming);
    }
    {
        SCOPED_TRACE("layer norm needs no running statistics; no biases without use_bias");
        ParakeetFile f = file_of(Head::kTdt);
        f.keys["stt.parakeet.encoder.conv_norm_type"] = std::string("layer_norm");
        // The key is changed after the file was built with biases, so the bias tensors are still
        // in it. The null linear_q_bias below shows that the key decides, not the presence of a
        // tensor.
        f.keys["stt.parakeet.encoder.use_bias"] = false;
        // Only the running statistics go. The weight and bias of the norm stay in the file, as
        // layer norm needs them as well.
        f.erase_tensor("enc.blocks.0.conv.bn.running_mean");
        f.erase_tensor("enc.blocks.0.conv.bn.running_var");
        auralis::ParakeetModel* m = nullptr;
        ASSERT_EQ(load(f, &m), AURALIS_STATUS_OK);
        EXPECT_EQ(m->weights.blocks[0].linear_q_bias, nullptr);
        EXPECT_NE(m->weights.blocks[0].conv_norm_weight, nullptr);
        // With layer norm there is no running mean and variance to fold, unlike in
        // FoldsTheBatchNormIntoScaleAndShift.
        EXPECT_EQ(m->fold_ctx, nullptr);
    }
    {
        SCOPED_TRACE("variant and quantised matrices");
        parakeet_fixture::Options o;
        o.layers = 1;
        // Q4_K packs values in blocks of 256, so the row length of the matrix must be a multiple
        // of 256. The default width of 32 would not fill one block.
        o.d_model = 256;
        ParakeetFile f = parakeet_fixture::make_parakeet_file(o);
        // Only this one matrix is quantised; the others stay f32, so the loader has to accept
        // mixed types within a block.
        f.tensor("enc.blocks.0.ff1.linear1.weight")->type = GGML_TYPE_Q4_K;
        f.keys["stt.variant"] = std::string("tdt-tiny");
        auralis::ParakeetModel* m = nullptr;
        ASSERT_EQ(load(f, &m), AURALIS_STATUS_OK);
        EXPECT_EQ(m->variant, "tdt-tiny");
        EXPECT_EQ(m->weights.blocks[0].ff1_linear1_weight->type, GGML_TYPE_Q4_K);
    }
}

// At inference a batch norm is (x - mean) / sqrt(var + eps) * weight + bias, which is the same as
// scale * x + shift with scale = weight / sqrt(var + eps) and shift = bias - mean * scale. The
// test compares the loader's folded tensors with these formulas.
TEST_F(ParakeetLoad, FoldsTheBatchNormIntoScaleAndShift) {
    ParakeetFile f = file_of(Head::kTdt);
    // The four constants differ from one another, so mixing up two of the tensors changes the
    // result. With a variance of 4 a forgotten square root shows too: the scale would be about 0.5
    // and not about 1.
    f.tensor("enc.blocks.0.conv.bn.weight")->fill = fixture::Fill::constant(2.0f);
    f.tensor("enc.blocks.0.conv.bn.bias")->fill = fixture::Fill::constant(0.5f);
    f.tensor("enc.blocks.0.conv.bn.running_mean")->fill = fixture::Fill::constant(1.0f);
    f.tensor("enc.blocks.0.conv.bn.running_var")->fill = fixture::Fill::constant(4.0f);
    auralis::ParakeetModel* m = nullptr;
    ASSERT_EQ(load(f, &m), AURALIS_STATUS_OK);
    std::vector<float> scale, shift;
    ASSERT_TRUE(auralis::tensor_to_f32(m->weights.blocks[0].batch_norm_scale, scale, "test"));
    ASSERT_TRUE(auralis::tensor_to_f32(m->weights.blocks[0].batch_norm_shift, shift, "test"));
    // Comes to 2 / 2.0000025 = 0.99999875, and the shift to about -0.49999875. Without the 1e-5
    // the scale would be 1, which is 1.25e-6 away and so just outside the tolerance of 1e-6.
    const double expected_scale = 2.0 / std::sqrt(4.0 + 1e-5);
    // Both tensors hold one value per channel of the encoder width, so one index serves for the
    // two.
    for (size_t i = 0; i < scale.size(); ++i) {
        EXPECT_NEAR(scale[i], expected_scale, 1e-6);
        EXPECT_NEAR(shift[i], 0.5 - expected_scale, 1e-6);
    }
}

// Calls the Parakeet session function directly, first with a matching model and then with a plain
// one.
TEST_F(ParakeetLoad, SessionsAreMadeOnlyForParakeetModels) {
    auralis::ParakeetModel* m = nullptr;
    ASSERT_EQ(load(file_of(Head::kTdt), &m), AURALIS_STATUS_OK);
    auralis_session_params params;
    auralis_session_params_init(&params);
    // The thread count and the cache type are set explicitly so that the checks below can follow
    // both values into the session.
    params.n_threads = 3;
    params.kv_type = AURALIS_KV_F16;
    auralis_session* session = nullptr;
    ASSERT_EQ(auralis::parakeet_init_context(m, &params, &session), AURALIS_STATUS_OK);
    EXPECT_EQ(session->n_threads, 3);
    EXPECT_EQ(session->kv_type, AURALIS_KV_F16);
    EXPECT_EQ(session->model, m);
    // The session points at the model without owning it, so it is deleted here, while models_
    // still keeps the model alive.
    delete session;

    // An object of the base type, not a ParakeetModel. The function must refuse it with
    // INVALID_ARGUMENT and leave the session pointer null.
    auralis_model other;
    auralis_session* refused = nullptr;
    EXPECT_EQ(auralis::parakeet_init_context(&other, &params, &refused), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(refused, nullptr);
}

}  // namespace
