/*
 * Checks and reads the metadata a loader needs before it builds tensors. The two checks send a bad
 * value through the refusal function, which logs it and supplies the load error they return; the
 * front end reader passes on the status of the shared key reader instead.
 */
#include "family/moonshine/moonshine_key_readers.h"

#include <cstdarg>
#include <cstdio>

#include "base/log.h"
#include "blocks/frontend/frontend_keys.h"
#include "family/moonshine/moonshine_attention.h"

namespace auralis {

auralis_status moonshine_refuse(const char* format, ...) {
    char line[kLogBufferSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    // The finished text goes through "%s", so a percent sign that came in with an argument is not
    // read as a format again.
    engine_log(kLogError, "%s", line);
    return AURALIS_STATUS_GGUF_LOAD_ERROR;
}

auralis_status moonshine_check_special_ids(const int32_t (&ids)[4], int32_t vocab_size, const char* tag,
                                           const char* vocab_key) {
    for (int32_t id : ids) {
        // Ids count from 0: with vocab_size 100, id 99 passes and 100 is refused.
        if (id >= vocab_size) {
            return moonshine_refuse("%s: special token ID %d is not below %s=%d; the file is inconsistent", tag, id,
                                    vocab_key, vocab_size);
        }
    }
    return AURALIS_STATUS_OK;
}

auralis_status moonshine_check_rotary(const char* tag, const char* key, float factor, int32_t head_dim) {
    const int32_t rotated = moonshine_rotary_dims(head_dim, factor);
    if (rotated >= 2) return AURALIS_STATUS_OK;
    return moonshine_refuse("%s: %s is %g; it rotates %d of the %d dimensions of a head, fewer than 2", tag, key,
                            double(factor), rotated, head_dim);
}

auralis_status moonshine_read_frontend(const gguf_context* meta, const char* tag, std::string& type,
                                       int32_t& sample_rate) {
    FrontendKeys keys;
    const FrontendKeyRules rules = {required_key(FrontendKey::kType), required_key(FrontendKey::kSampleRate)};
    // Both outputs are written only after this succeeds, so a failed read leaves them as they
    // were.
    if (auto s = read_frontend_keys(meta, tag, rules, keys); s) return s;
    type = keys.type;
    sample_rate = keys.sample_rate;
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
