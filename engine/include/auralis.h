/* auralis: the speech engine's flat C API.
 *
 * Every call returns an auralis_status (0 is success). Handles are opaque.
 * Every record begins with its own 64-bit struct_size: fill it with the
 * record's initialiser, which zeroes the record, writes the current size and
 * sets the defaults. The engine never reads or writes past a caller's
 * struct_size, so records grow only at their end:
 *  - records the engine reads (model, session and run parameters) are copied
 *    over a defaults-filled copy; fields past an older caller's size keep
 *    their defaults; a null pointer means all defaults;
 *  - records the engine fills (capabilities, result copies, timings) are
 *    written up to the caller's size; a null pointer is refused.
 * A record below its minimum size is refused with
 * AURALIS_STATUS_BAD_STRUCT_SIZE. Text is NUL-terminated UTF-8. */
#ifndef AURALIS_H
#define AURALIS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AURALIS_API __attribute__((visibility("default")))

#define AURALIS_VERSION "0.4.1"

/* Every enumeration is a signed 32-bit integer, in C as in C++; callers may
 * pass any 32-bit value. C++ gives the enumeration int32_t as its underlying
 * type. A C compiler would give an enumeration without negative members an
 * unsigned type, so for C the type is int32_t and the members are the
 * constants of an untagged enumeration. */
#ifdef __cplusplus
#define AURALIS_ENUM(name) enum name : int32_t
#else
#define AURALIS_ENUM(name) \
    typedef int32_t name;  \
    enum
#endif

/* ---- Status codes ------------------------------------------------------ */

AURALIS_ENUM(auralis_status) {
    AURALIS_STATUS_OK = 0,
    AURALIS_STATUS_INVALID_ARGUMENT = 1,
    AURALIS_STATUS_NOT_IMPLEMENTED = 2,
    AURALIS_STATUS_FILE_NOT_FOUND = 3,
    AURALIS_STATUS_GGUF_LOAD_ERROR = 4,
    AURALIS_STATUS_UNSUPPORTED_ARCHITECTURE = 5,
    AURALIS_STATUS_UNSUPPORTED_VARIANT = 6,
    AURALIS_STATUS_OUT_OF_MEMORY = 7,
    AURALIS_STATUS_BACKEND_ERROR = 8,
    AURALIS_STATUS_SAMPLE_RATE_MISMATCH = 9,
    AURALIS_STATUS_UNSUPPORTED_LANGUAGE = 10,
    AURALIS_STATUS_UNSUPPORTED_TASK = 11,
    AURALIS_STATUS_UNSUPPORTED_TIMESTAMPS = 12,
    AURALIS_STATUS_ABORTED = 13,
    AURALIS_STATUS_BAD_STRUCT_SIZE = 14,
    AURALIS_STATUS_PNC_UNSUPPORTED = 15, /* reserved; not returned */
    AURALIS_STATUS_ITN_UNSUPPORTED = 16, /* reserved; not returned */
    AURALIS_STATUS_INPUT_TOO_LONG = 17,
    AURALIS_STATUS_OUTPUT_TRUNCATED = 18,  /* soft: the partial result stays readable */
    AURALIS_STATUS_OUTPUT_REPETITION = 19, /* soft: the partial result stays readable */
    AURALIS_STATUS_ROLE_NOT_SERVED = 20,
    AURALIS_STATUS_INPUT_TOO_SHORT = 21
};

/* ---- Enumerations ------------------------------------------------------ */

AURALIS_ENUM(auralis_backend_request) {
    AURALIS_BACKEND_AUTO = 0,
    AURALIS_BACKEND_CPU = 1,
    AURALIS_BACKEND_METAL = 2,
    AURALIS_BACKEND_VULKAN = 3,
    AURALIS_BACKEND_CPU_ACCEL = 4,
    AURALIS_BACKEND_CUDA = 5,
    AURALIS_BACKEND_ROCM = 6
};

AURALIS_ENUM(auralis_kv_type) {
    AURALIS_KV_DEFAULT = 0, /* the architecture chooses */
    AURALIS_KV_F32 = 1,
    AURALIS_KV_F16 = 2
};

AURALIS_ENUM(auralis_task) {
    AURALIS_TASK_TRANSCRIBE = 0,
    AURALIS_TASK_TRANSLATE = 1, /* into target_language */
    AURALIS_TASK_INSTRUCT = 2   /* follow the instruction in prompt */
};

/* As a request AUTO means whatever the model produces; as a capability the
 * value names the finest granularity the model produces. */
AURALIS_ENUM(auralis_timestamps) {
    AURALIS_TIMESTAMPS_NONE = 0,
    AURALIS_TIMESTAMPS_AUTO = 1,
    AURALIS_TIMESTAMPS_SEGMENT = 2,
    AURALIS_TIMESTAMPS_WORD = 3,
    AURALIS_TIMESTAMPS_TOKEN = 4
};

AURALIS_ENUM(auralis_toggle) {
    AURALIS_TOGGLE_DEFAULT = 0, /* the model's own behaviour */
    AURALIS_TOGGLE_OFF = 1,
    AURALIS_TOGGLE_ON = 2
};

/* Feature bits: what a model accepts at run time. */
#define AURALIS_FEATURE_PNC ((uint64_t)0x10)
#define AURALIS_FEATURE_ITN ((uint64_t)0x20)
#define AURALIS_FEATURE_DIARIZATION ((uint64_t)0x40)
#define AURALIS_FEATURE_VOCABULARY ((uint64_t)0x80)
#define AURALIS_FEATURE_CONTEXT_PROMPT ((uint64_t)0x100)
#define AURALIS_FEATURE_INSTRUCT ((uint64_t)0x200)
#define AURALIS_FEATURE_TRANSCRIPT_PREFIX ((uint64_t)0x400)

/* Model roles. */
#define AURALIS_ROLE_ASR ((uint32_t)1)
#define AURALIS_ROLE_DIARIZE ((uint32_t)2)
#define AURALIS_ROLE_LANGID ((uint32_t)4)
#define AURALIS_ROLE_VAD ((uint32_t)8)

/* Extension tags: four ASCII letters in memory order. */
#define AURALIS_MAKE_TAG(a, b, c, d) \
    ((uint32_t)(a) | ((uint32_t)(b) << 8) | ((uint32_t)(c) << 16) | ((uint32_t)(d) << 24))
#define AURALIS_TAG_WHRN AURALIS_MAKE_TAG('W', 'H', 'R', 'N')
#define AURALIS_TAG_PKST AURALIS_MAKE_TAG('P', 'K', 'S', 'T')
#define AURALIS_TAG_PKBS AURALIS_MAKE_TAG('P', 'K', 'B', 'S')
#define AURALIS_TAG_VRST AURALIS_MAKE_TAG('V', 'R', 'S', 'T')
#define AURALIS_TAG_MSST AURALIS_MAKE_TAG('M', 'S', 'S', 'T')
#define AURALIS_TAG_SFDR AURALIS_MAKE_TAG('S', 'F', 'D', 'R')

/* ---- Handles ----------------------------------------------------------- */

typedef struct auralis_model auralis_model;
typedef struct auralis_session auralis_session;
struct ggml_backend_device;

/* ---- Records the engine reads ------------------------------------------ */

#define AURALIS_MODEL_PARAMS_MIN_SIZE 24
typedef struct auralis_model_params {
    uint64_t struct_size;
    int32_t backend; /* auralis_backend_request */
    uint32_t reserved0;
    struct ggml_backend_device* device; /* an explicit device; null chooses by backend */
    bool no_mmap;                       /* read the weights into memory instead of mapping */
    uint8_t reserved1[7];
} auralis_model_params;

#define AURALIS_SESSION_PARAMS_MIN_SIZE 16
typedef struct auralis_session_params {
    uint64_t struct_size;
    int32_t n_threads; /* 0 = automatic; negative is refused */
    int32_t kv_type;   /* auralis_kv_type */
    int32_t n_ctx;     /* decoder context cap in tokens; 0 = the model's maximum */
    uint32_t reserved0;
} auralis_session_params;

#define AURALIS_RUN_PARAMS_MIN_SIZE 68
typedef struct auralis_run_params {
    uint64_t struct_size;
    int32_t task;       /* auralis_task */
    int32_t timestamps; /* auralis_timestamps; default AUTO */
    int32_t pnc;        /* auralis_toggle */
    int32_t itn;        /* auralis_toggle */
    int32_t diarize;    /* auralis_toggle */
    uint32_t reserved0;
    const char* language;        /* spoken language such as "en"; null = default or detection */
    const char* target_language; /* output language for AURALIS_TASK_TRANSLATE */
    bool include_special_tokens;
    uint8_t reserved1[7];
    const void* extension; /* an architecture extension record, or null */
    int32_t arch_option;   /* architecture-specific; -1 = the architecture's default */
    uint32_t reserved2;
    const char* const* vocabulary; /* n_vocabulary terms to bias towards */
    int32_t n_vocabulary;
    uint32_t reserved3;
    const char* prompt; /* context prompt, or the instruction for AURALIS_TASK_INSTRUCT */
    const char* prefix; /* transcript prefix that the output continues */
} auralis_run_params;

/* Parakeet stream options of a cache-aware model (extension tag PKST, 24
 * bytes): the right context, in encoder frames, of one entry of the model's
 * training menu, or -1 for the model's default. */
typedef struct auralis_parakeet_stream_ext {
    uint64_t struct_size;
    uint32_t tag; /* AURALIS_TAG_PKST */
    uint32_t reserved0;
    int32_t att_context_right;
    uint32_t reserved1;
} auralis_parakeet_stream_ext;

/* Parakeet stream options of a buffered model (extension tag PKBS, 32
 * bytes): left context, chunk and right context in milliseconds, each an
 * exact multiple of the encoder frame from the model's menus, or -1 for the
 * model's default. */
typedef struct auralis_parakeet_buffered_ext {
    uint64_t struct_size;
    uint32_t tag; /* AURALIS_TAG_PKBS */
    uint32_t reserved0;
    int32_t left_ms;
    int32_t chunk_ms;
    int32_t right_ms;
    uint32_t reserved1;
} auralis_parakeet_buffered_ext;

/* Voxtral Realtime stream options (extension tag VRST, 24 bytes): the delay
 * of the text behind the audio in audio tokens (-1 for the model's default;
 * otherwise 1 to 15, or 30) and the audio between two stream steps in
 * milliseconds (-1 for 1000; 0 steps on every feed). */
typedef struct auralis_voxtral_realtime_stream_ext {
    uint64_t struct_size;
    uint32_t tag; /* AURALIS_TAG_VRST */
    uint32_t reserved0;
    int32_t delay_tokens;
    int32_t step_interval_ms;
} auralis_voxtral_realtime_stream_ext;

/* Whisper run options (extension tag WHRN, all 80 bytes required). */
#define AURALIS_WHISPER_PROMPT_FIRST_SEGMENT 0
#define AURALIS_WHISPER_PROMPT_ALL_SEGMENTS 1
typedef struct auralis_whisper_run_ext {
    uint64_t struct_size;
    uint32_t tag; /* AURALIS_TAG_WHRN */
    uint32_t reserved0;
    const char* initial_prompt;
    const int32_t* prompt_tokens;
    uint64_t n_prompt_tokens;
    int32_t prompt_condition;
    bool condition_on_prev_tokens;
    uint8_t reserved1[3];
    int32_t max_context_tokens;
    float temperature;
    float temperature_increment;
    float compression_ratio_threshold;
    float logprob_threshold;
    float no_speech_threshold;
    uint32_t seed;
    float max_initial_timestamp;
} auralis_whisper_run_ext;

/* ---- Records the engine fills ------------------------------------------ */

#define AURALIS_CAPABILITIES_MIN_SIZE 31
typedef struct auralis_capabilities {
    uint64_t struct_size;
    int32_t sample_rate; /* Hz */
    int32_t n_languages;
    const char* const* languages; /* owned by the model */
    int32_t timestamps;           /* auralis_timestamps: finest granularity produced */
    bool lang_detect;
    bool translate;
    bool streaming;
    /* The first version of the record ended here (31 bytes). */
    bool realtime;
    int64_t max_audio_ms; /* 0 = no limit stated */
    int32_t n_target_languages;
    uint32_t reserved0;
    const char* const* target_languages; /* owned by the model */
} auralis_capabilities;

#define AURALIS_TIMINGS_MIN_SIZE 24
typedef struct auralis_timings {
    uint64_t struct_size;
    float load_ms;
    float frontend_ms;
    float encode_ms;
    float decode_ms;
} auralis_timings;

#define AURALIS_TOKEN_INFO_MIN_SIZE 48
typedef struct auralis_token_info {
    uint64_t struct_size;
    int32_t id;
    float confidence;
    int64_t start_ms;
    int64_t end_ms;
    int32_t segment;
    int32_t word;
    const char* text; /* valid until the next run or until the session is freed */
} auralis_token_info;

#define AURALIS_WORD_INFO_MIN_SIZE 48
typedef struct auralis_word_info {
    uint64_t struct_size;
    int64_t start_ms;
    int64_t end_ms;
    int32_t segment;
    int32_t first_token;
    int32_t n_tokens;
    uint32_t reserved0;
    const char* text;
} auralis_word_info;

#define AURALIS_SEGMENT_INFO_MIN_SIZE 48
typedef struct auralis_segment_info {
    uint64_t struct_size;
    int64_t start_ms;
    int64_t end_ms;
    int32_t first_word;
    int32_t n_words;
    int32_t first_token;
    int32_t n_tokens;
    const char* text;
    /* The first version of the record ended here (48 bytes). */
    int32_t speaker; /* 1-based; 0 = not attributed */
    uint32_t reserved0;
} auralis_segment_info;

#define AURALIS_SPEAKER_TURN_INFO_MIN_SIZE 32
typedef struct auralis_speaker_turn_info {
    uint64_t struct_size;
    int64_t start_ms;
    int64_t end_ms;
    int32_t speaker;  /* 1-based */
    float confidence; /* NaN when the architecture gives none */
} auralis_speaker_turn_info;

/* Progress of an open stream, filled by the architectures' streaming hooks. */
typedef struct auralis_stream_progress {
    uint64_t struct_size; /* not read */
    /* feed: the transcript changed in this call; finish: a result exists */
    bool updated;
    uint8_t reserved0[3];
    int32_t revision; /* the session's result revision after the call */
    int64_t audio_received_ms;
    int64_t audio_decoded_ms; /* audio whose output is committed */
    int64_t lag_ms;           /* received minus decoded */
} auralis_stream_progress;

/* ---- Initialisers (a null pointer does nothing) ------------------------ */

AURALIS_API void auralis_model_params_init(auralis_model_params* params);
AURALIS_API void auralis_session_params_init(auralis_session_params* params);
AURALIS_API void auralis_run_params_init(auralis_run_params* params);
AURALIS_API void auralis_whisper_run_ext_init(auralis_whisper_run_ext* ext);
AURALIS_API void auralis_capabilities_init(auralis_capabilities* caps);
AURALIS_API void auralis_timings_init(auralis_timings* timings);
AURALIS_API void auralis_token_info_init(auralis_token_info* info);
AURALIS_API void auralis_word_info_init(auralis_word_info* info);
AURALIS_API void auralis_segment_info_init(auralis_segment_info* info);
AURALIS_API void auralis_speaker_turn_info_init(auralis_speaker_turn_info* info);

/* ---- Models and sessions ----------------------------------------------- */

AURALIS_API auralis_status auralis_model_load_file(const char* path, const auralis_model_params* params,
                                                   auralis_model** out);
AURALIS_API void auralis_model_free(auralis_model* model);
AURALIS_API auralis_status auralis_model_get_capabilities(const auralis_model* model,
                                                          auralis_capabilities* out);
/* Whether the model accepts every AURALIS_FEATURE_* bit in `feature` (the
 * run path warns about and drops requests a model cannot honour; this is the
 * pre-check its warnings name). False for a null model or no bits. */
AURALIS_API bool auralis_model_supports(const auralis_model* model, uint64_t feature);
/* The name of the backend that runs the model's primary device, such as
 * "CPU"; "" for a null model. */
AURALIS_API const char* auralis_model_backend_name(const auralis_model* model);

/* Sessions must be freed before their model. A session must not be used by
 * two threads at once. */
AURALIS_API auralis_status auralis_session_init(auralis_model* model, const auralis_session_params* params,
                                                auralis_session** out);
AURALIS_API void auralis_session_free(auralis_session* session);

/* Mono samples at the model's sample_rate. */
AURALIS_API auralis_status auralis_run(auralis_session* session, const float* pcm, int32_t n_samples,
                                       const auralis_run_params* params);

/* ---- Results of the last run ------------------------------------------- */
/* Texts stay valid until the next run on the session or until it is freed.
 * Without a session or a result the texts are "" and the numbers 0. The copy
 * getters answer 0 for an index outside 0 .. count - 1 too, and fill the
 * record with zeros and a text of "". */

AURALIS_API const char* auralis_result_text(const auralis_session* session);
AURALIS_API const char* auralis_result_raw_text(const auralis_session* session);
AURALIS_API const char* auralis_result_language(const auralis_session* session);
AURALIS_API int32_t auralis_result_timestamps(const auralis_session* session);
AURALIS_API int32_t auralis_result_n_tokens(const auralis_session* session);
AURALIS_API int32_t auralis_result_n_words(const auralis_session* session);
AURALIS_API int32_t auralis_result_n_segments(const auralis_session* session);
AURALIS_API int32_t auralis_result_n_speaker_turns(const auralis_session* session);
AURALIS_API auralis_status auralis_result_get_token(const auralis_session* session, int32_t index,
                                                    auralis_token_info* out);
AURALIS_API auralis_status auralis_result_get_word(const auralis_session* session, int32_t index,
                                                   auralis_word_info* out);
AURALIS_API auralis_status auralis_result_get_segment(const auralis_session* session, int32_t index,
                                                      auralis_segment_info* out);
AURALIS_API auralis_status auralis_result_get_speaker_turn(const auralis_session* session, int32_t index,
                                                           auralis_speaker_turn_info* out);
AURALIS_API auralis_status auralis_result_get_timings(const auralis_session* session, auralis_timings* out);

/* ---- Texts ------------------------------------------------------------- */

/* The fixed text of a status; "unknown status" for any other value. */
AURALIS_API const char* auralis_status_string(auralis_status status);
/* "0.4.1" */
AURALIS_API const char* auralis_version(void);

#ifdef __cplusplus
}
#endif

#endif /* AURALIS_H */
