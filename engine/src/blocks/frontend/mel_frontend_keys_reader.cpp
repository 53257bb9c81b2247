/*
 * Reads the settings group by group with the typed readers and stops at the first failure, so
 * fields read before it stay written in the record. No ranges are passed and the sizes are not
 * compared with each other; that falls to mel_frontend_config_check once the record has become a
 * MelFrontendConfig.
 */
#include "blocks/frontend/mel_frontend_keys_reader.h"

#include "base/gguf_readers.h"

namespace auralis {

auralis_status read_mel_frontend_keys(const gguf_context* meta, const char* tag, MelFrontendKeys& f) {
    if (auto s = gguf_req_str(meta, "stt.frontend.type", tag, f.type); s) return s;
    if (auto s = gguf_req_i32_keys(meta, tag,
                                   {{"stt.frontend.num_mels", &f.num_mels},
                                    {"stt.frontend.sample_rate", &f.sample_rate},
                                    {"stt.frontend.n_fft", &f.n_fft},
                                    {"stt.frontend.win_length", &f.win_length},
                                    {"stt.frontend.hop_length", &f.hop_length}});
        s) {
        return s;
    }
    if (auto s = gguf_req_str(meta, "stt.frontend.window", tag, f.window); s) return s;
    if (auto s = gguf_req_str(meta, "stt.frontend.normalize", tag, f.normalize); s) return s;
    if (auto s = gguf_req_f32_keys(meta, tag,
                                   {{"stt.frontend.dither", &f.dither},
                                    {"stt.frontend.pre_emphasis", &f.pre_emphasis},
                                    {"stt.frontend.f_min", &f.f_min},
                                    {"stt.frontend.f_max", &f.f_max}});
        s) {
        return s;
    }
    // From here on an absent key is no failure: the literal in each call is its default, whatever
    // the field held before.
    if (auto s = gguf_opt_str(meta, "stt.frontend.pad_mode", tag, "reflect", f.pad_mode); s) return s;
    if (auto s = gguf_opt_bool(meta, "stt.frontend.center", tag, true, f.center); s) return s;
    return gguf_opt_str(meta, "stt.frontend.mel_norm", tag, "slaney", f.mel_norm);
}

}  // namespace auralis
