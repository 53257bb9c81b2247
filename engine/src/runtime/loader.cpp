/*
 * Turns a path into a loaded model by working out the file's format first and then handing the
 * work to a hook from the architecture table. load_model_file settles the arguments, clears *out
 * and sniffs the first bytes; a legacy file goes to its own hook, while any other readable file is
 * opened as GGUF metadata and dispatched by its architecture name. Both routes end in
 * check_hook_result, which relies on *out having been null before the hook ran. validate_roles
 * works on a finished model and compares its role bits with the hooks of its ops record.
 */
#include "runtime/loader.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "base/gguf_readers.h"
#include "base/log.h"
#include "base/platform.h"
#include "runtime/model.h"
#include "runtime/records.h"

namespace auralis {

namespace {

enum class FileKind { kGguf, kLegacyWhisper, kLegacySilero, kUnreadable };

// Each byte is widened before it is shifted, so a top byte of 0x80 or more never lands in a signed
// int's sign bit. The result does not depend on the host's byte order: 6C 6D 67 67 gives
// 0x67676D6C, the legacy magic.
uint32_t little_endian_u32(const unsigned char* bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

// Tells the file's format by its first bytes; a file that cannot be told
// apart is reported in one line.
FileKind sniff_file(const char* path) {
    // The unique_ptr closes the file on every return below, and does not call fclose when fopen
    // gave null.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "rb"), &std::fclose);
    if (!file) {
        engine_log(kLogError, "auralis_model_load_file: \"%s\" cannot be opened for reading", path);
        return FileKind::kUnreadable;
    }
    // 18 bytes cover the longest header told apart here: 4 of magic, 4 of length and the 10 of the
    // Silero tag.
    unsigned char head[18] = {};
    const size_t got = std::fread(head, 1, sizeof head, file.get());
    // A short count alone cannot tell a failed read from a tiny file, so ferror is asked first and
    // each case gets its own line in the log.
    if (got < 4 && std::ferror(file.get()) != 0) {
        engine_log(kLogError, "auralis_model_load_file: \"%s\" cannot be read", path);
        return FileKind::kUnreadable;
    }
    if (got < 4) {
        engine_log(kLogError, "auralis_model_load_file: \"%s\" holds %zu bytes, too few for a model file", path, got);
        return FileKind::kUnreadable;
    }
    // No GGUF magic is checked here. Whatever lacks the legacy magic takes the GGUF route, and
    // gguf_init_from_file is left to reject it.
    if (little_endian_u32(head) != kLegacyMagic) return FileKind::kGguf;
    // sizeof counts the terminating zero, so 11 - 1 gives the 10 that the file stores as the tag's
    // length.
    const size_t tag_length = sizeof kSileroLegacyTag - 1;
    // The full 18 bytes must have been read before the tag is compared. A file with the legacy
    // magic that is shorter, or whose length or tag differs, falls through to the Whisper loader.
    if (got == sizeof head && little_endian_u32(head + 4) == tag_length &&
        std::memcmp(head + 8, kSileroLegacyTag, tag_length) == 0) {
        return FileKind::kLegacySilero;
    }
    return FileKind::kLegacyWhisper;
}

// The error_code overload keeps a filesystem error from throwing. Only a path that does not exist
// counts as missing; one that fails for another reason, such as permissions, answers false and is
// left for the later open to report.
bool file_missing(const char* path) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    return status.type() == std::filesystem::file_type::not_found;
}

// The loader's copy of the caller's model parameters.
auralis_status copy_model_params(const auralis_model_params* caller, auralis_model_params* copy) {
    *copy = default_model_params();
    const auralis_status status = read_caller_record(caller, AURALIS_MODEL_PARAMS_MIN_SIZE, copy);
    if (status != AURALIS_STATUS_OK) return status;
    normalize_bool(&copy->no_mmap);
    // As unsigned, a negative request becomes huge (-1 turns into 4294967295), so the single
    // comparison below refuses values on both sides of the valid range.
    const auto backend = static_cast<uint32_t>(copy->backend);
    if (backend > AURALIS_BACKEND_ROCM) {
        engine_log(kLogError, "auralis_model_load_file: invalid backend request %d", copy->backend);
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    return AURALIS_STATUS_OK;
}

// A hook that answers success must hand over a model.
auralis_status check_hook_result(auralis_status status, const auralis_model* model, const char* architecture) {
    // A failure passes through unchanged, even with a model in place; only success paired with a
    // null model is turned into an error.
    if (status != AURALIS_STATUS_OK || model != nullptr) return status;
    engine_log(kLogError,
               "auralis_model_load_file: the '%s' loader reported success without a model; the file cannot be "
               "used",
               architecture);
    return AURALIS_STATUS_NOT_IMPLEMENTED;
}

auralis_status load_legacy(LegacyLoadHook loader, const char* architecture, const char* path,
                           const auralis_model_params* params, auralis_model** out) {
    if (loader == nullptr) {
        engine_log(kLogError, "auralis_model_load_file: legacy %s model files cannot be loaded by this build",
                   architecture);
        return AURALIS_STATUS_NOT_IMPLEMENTED;
    }
    const auralis_status status = loader(path, params, out);
    return check_hook_result(status, *out, architecture);
}

auralis_status load_gguf(const ArchTable& table, const char* path, const auralis_model_params* params,
                         auralis_model** out) {
    // The hook receives a pointer to this local, so the pointer must not be kept past the call.
    // The architecture name and metadata are read again after the hook returns, so a hook that
    // moves them out would empty the log line or the model's metadata.
    ModelFile file;
    const auralis_status opened = open_model_gguf(&file, path);
    if (opened != AURALIS_STATUS_OK) return opened;
    const arch_ops* record = find_arch(table, file.architecture.c_str());
    if (record == nullptr) {
        engine_log(kLogError, "auralis_model_load_file: unknown architecture \"%s\"", file.architecture.c_str());
        return AURALIS_STATUS_UNSUPPORTED_ARCHITECTURE;
    }
    if (record->load_model == nullptr) {
        engine_log(kLogError, "auralis_model_load_file: architecture \"%s\" cannot be loaded by this build",
                   file.architecture.c_str());
        return AURALIS_STATUS_NOT_IMPLEMENTED;
    }
    const auralis_status hook_status = record->load_model(&file, params, out);
    const auralis_status status = check_hook_result(hook_status, *out, file.architecture.c_str());
    // Copied only on success, because check_hook_result has then established that *out is not
    // null.
    if (status == AURALIS_STATUS_OK) (*out)->metadata = file.metadata;
    return status;
}

}  // namespace

void engine_init_once() { engine_start_once(); }

auralis_status load_model_file(const ArchTable& table, const char* path, const auralis_model_params* params,
                               auralis_model** out) {
    engine_init_once();
    // *out is cleared before any other argument is judged, so a refusal further down never leaves
    // the caller with a stale pointer.
    if (out == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    if (path == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    auralis_model_params copy{};
    const auralis_status copied = copy_model_params(params, &copy);
    if (copied != AURALIS_STATUS_OK) return copied;
    // Tested before sniffing so that a missing file gets its own status; sniff_file would fold it
    // into the general load error.
    if (file_missing(path)) return AURALIS_STATUS_FILE_NOT_FOUND;
    switch (sniff_file(path)) {
        case FileKind::kUnreadable: return AURALIS_STATUS_GGUF_LOAD_ERROR;
        case FileKind::kLegacySilero: return load_legacy(table.silero_legacy, "silero_vad", path, &copy, out);
        case FileKind::kLegacyWhisper: return load_legacy(table.whisper_bin, "whisper", path, &copy, out);
        case FileKind::kGguf: break;
    }
    return load_gguf(table, path, &copy, out);
}

auralis_status open_model_gguf(ModelFile* file, const char* path) {
    if (path == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    file->path = path;
    if (file_missing(path)) return AURALIS_STATUS_FILE_NOT_FOUND;
    gguf_init_params init{};
    // With no_alloc set and no ctx to fill, only the header, keys and tensor descriptions are
    // read; the tensor data stays on disk.
    init.no_alloc = true;
    init.ctx = nullptr;
    file->gguf = gguf_init_from_file(path, init);
    if (file->gguf == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    // From here on a failing return leaves file->gguf set, so the context stays with the caller's
    // ModelFile.
    switch (gguf_get_str(file->gguf, "general.architecture", file->architecture)) {
        case kGgufRead: break;
        case kGgufAbsent:
            engine_log(kLogError, "auralis_model_load_file: the file has no general.architecture key");
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        default:
            engine_log(kLogError, "auralis_model_load_file: general.architecture is not a string");
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // Unlike the architecture, the variant may be absent; only a value of another type is refused.
    if (gguf_get_str(file->gguf, "stt.variant", file->variant) == kGgufWrongType) {
        engine_log(kLogError, "auralis_model_load_file: stt.variant is not a string");
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    const int64_t n_keys = gguf_get_n_kv(file->gguf);
    for (int64_t i = 0; i < n_keys; ++i) {
        // Arrays have a type of their own, so string lists such as a vocabulary are left out along
        // with numbers and flags.
        if (gguf_get_kv_type(file->gguf, i) != GGUF_TYPE_STRING) continue;
        const char* value = gguf_get_val_str(file->gguf, i);
        if (value != nullptr) file->metadata.emplace(gguf_get_key(file->gguf, i), value);
    }
    return AURALIS_STATUS_OK;
}

auralis_status validate_roles(auralis_model* model) {
    if (model == nullptr || model->ops == nullptr) return AURALIS_STATUS_NOT_IMPLEMENTED;
    const arch_ops& record = *model->ops;
    const bool recognises = record.init_context != nullptr && record.run != nullptr;
    const uint32_t roles = model->roles;
    const char* problem = nullptr;
    if (roles == 0) {
        // The default role applies only when both recognition hooks exist. A model that has just a
        // vad ops table must set its VAD bit itself, or it is refused as serving no role.
        if (recognises) {
            model->roles = AURALIS_ROLE_ASR;
            return AURALIS_STATUS_OK;
        }
        problem = "serves no role";
    } else if ((roles & ~0xFu) != 0) {
        // Only the low four bits are known: roles 0x11 leaves 0x10 after the mask and stops here,
        // before any single role is examined. The chain reports the first problem it meets.
        problem = "sets an unknown role bit";
    } else if ((roles & AURALIS_ROLE_ASR) != 0 && !recognises) {
        problem = "sets the ASR role without init_context / run hooks";
    } else if ((roles & AURALIS_ROLE_DIARIZE) != 0 && record.diarize_ops == nullptr) {
        problem = "sets the DIARIZE role without a diarize ops table";
    } else if ((roles & AURALIS_ROLE_LANGID) != 0 && record.langid_ops == nullptr) {
        problem = "sets the LANGID role without a langid ops table";
    } else if ((roles & AURALIS_ROLE_VAD) != 0 && record.vad_ops == nullptr) {
        problem = "sets the VAD role without a vad ops table";
    }
    if (problem == nullptr) return AURALIS_STATUS_OK;
    engine_log(kLogError, "auralis_model_load_file: arch '%s' %s (roles 0x%x)",
               record.name != nullptr ? record.name : "(unknown)", problem, roles);
    return AURALIS_STATUS_NOT_IMPLEMENTED;
}

}  // namespace auralis
