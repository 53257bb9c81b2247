/*
 * Turns the parallel code and name arrays and the alias entries of the GGUF metadata into one
 * LabelTable, whose index maps codes and aliases to classifier positions. The reader fetches the
 * arrays and hands them to the builder, which checks them while it fills a local index. The
 * caller's table is assigned only after the last check.
 */
#include "arch/ecapa_tdnn/ecapa_labels.h"

#include "arch/ecapa_tdnn/ecapa_hparams.h"
#include "base/gguf_readers.h"
#include "base/log.h"

namespace auralis::ecapa_tdnn {

namespace {

auralis_status refuse(const char* arch, const char* rule, const std::string& what) {
    engine_log(kLogError, "%s: label table: %s '%s'", arch, rule, what.c_str());
    return AURALIS_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace

auralis_status label_table(const std::vector<std::string>& codes, const std::vector<std::string>& names,
                           const std::vector<std::string>& aliases, const char* arch, LabelTable* table) {
    if (codes.empty() || codes.size() != names.size()) {
        engine_log(kLogError, "%s: label table: %zu codes vs %zu names", arch, codes.size(), names.size());
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    std::map<std::string, int32_t> index;
    for (size_t i = 0; i < codes.size(); ++i) {
        if (codes[i].empty()) return refuse(arch, "empty code at index", std::to_string(i));
        // emplace keeps an existing key and returns false in `second`, which is how a repeated
        // code is caught.
        if (!index.emplace(codes[i], int32_t(i)).second) return refuse(arch, "duplicate code", codes[i]);
    }
    for (const std::string& entry : aliases) {
        const size_t sign = entry.find('=');
        // In "zho=zh" the sign is at 3, so the alias is "zho" and the code "zh". "=zh" fails on
        // position 0 and "zho=" on 3 + 1 == 4. Only the first sign splits the entry.
        if (sign == std::string::npos || sign == 0 || sign + 1 == entry.size()) {
            return refuse(arch, "malformed alias (want alias=code)", entry);
        }
        const std::string alias = entry.substr(0, sign), code = entry.substr(sign + 1);
        // The index also holds the aliases added so far, so a hit alone proves nothing: once
        // "zho=zh" is stored, looking up "zho" gives the position of "zh", and comparing the code
        // there with "zho" exposes the alias.
        const auto target = index.find(code);
        // Only a code names a position: an alias of an alias is unknown.
        if (target == index.end() || codes[size_t(target->second)] != code) {
            return refuse(arch, "alias names an unknown code", entry);
        }
        if (!index.emplace(alias, target->second).second) {
            return refuse(arch, "alias collides with a code or another alias", entry);
        }
    }
    table->codes = codes;
    table->names = names;
    table->index = std::move(index);
    return AURALIS_STATUS_OK;
}

auralis_status ecapa_tdnn_read_labels(const gguf_context* ctx, LabelTable* table) {
    std::vector<std::string> codes, names, aliases;
    if (gguf_get_str_array(ctx, "stt.langid.labels.codes", codes) != kGgufRead ||
        gguf_get_str_array(ctx, "stt.langid.labels.names", names) != kGgufRead) {
        engine_log(kLogError, "%s: stt.langid.labels.codes / names missing or not string arrays", kArchName);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // Aliases are optional, so only a wrong type stops the load; a missing key goes on with an
    // empty list.
    if (gguf_get_str_array(ctx, "stt.langid.labels.aliases", aliases) == kGgufWrongType) {
        engine_log(kLogError, "%s: stt.langid.labels.aliases is not a string array", kArchName);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return label_table(codes, names, aliases, kArchName, table);
}

}  // namespace auralis::ecapa_tdnn
