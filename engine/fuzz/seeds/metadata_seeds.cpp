/*
 * Writes small files for code that reads model metadata: a speech model's keys, the same kind of
 * keys with other value types, a voice-activity header, and two legacy binary beginnings. The
 * three GGUF files come from separate builders, so no key carries over from one to the next.
 */
#include <string>
#include <vector>

#include "gguf_fixture.h"
#include "seeds/seed_writers.h"

namespace {

void write_metadata_seeds(const std::string& folder) {
    fixture::GgufBuilder speech;
    speech.set_str("general.architecture", "parakeet")
        .set_str("stt.variant", "tdt-0.6b")
        .set_u32("stt.frontend.sample_rate", 16000)
        .set_i32("stt.capability.timestamps", 4)
        .set_bool("stt.capability.translate", false)
        .set_bool("stt.capability.streaming", true)
        .set_arr_str("general.languages", {"en", "de", "fr"})
        .set_arr_str("stt.translation.target_languages", {"en"})
        .set_arr_str("stt.translation.pairs", {"de>en"})
        .set_arr_str("tokenizer.ggml.tokens", {"<unk>", "a", "b"})
        .set_arr_i32("tokenizer.ggml.token_type", {2, 1, 1});
    // The one tensor among the three GGUF files; the other two hold metadata alone.
    speech.add_tensor("enc.w", GGML_TYPE_F32, {4, 2}, fixture::Fill::random(1));
    speech.write(folder + "/speech.gguf");

    fixture::GgufBuilder wrong_types;
    // The architecture stays a valid string, while the variant becomes an integer, translate a u32
    // instead of a bool, and the languages integers instead of strings.
    wrong_types.set_str("general.architecture", "parakeet")
        .set_i32("stt.variant", 3)
        .set_u32("stt.capability.translate", 1)
        .set_arr_i32("general.languages", {1, 2});
    wrong_types.write(folder + "/wrong_types.gguf");

    fixture::GgufBuilder analysis;
    analysis.set_str("general.architecture", "silero_vad").set_u32("stt.frontend.sample_rate", 16000);
    analysis.write(folder + "/analysis.gguf");

    fixture::legacy_silero_prefix().u32(0).write(folder + "/silero.bin");
    // The parentheses matter: they give eleven values of 4, where braces would give the two values
    // 11 and 4.
    fixture::legacy_whisper_header(std::vector<int32_t>(11, 4)).write(folder + "/whisper.bin");
}

const SeedWriter kWriter("metadata", &write_metadata_seeds);

}  // namespace
