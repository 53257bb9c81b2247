// The getters of a session's last result.
#include <cstring>
#include <vector>

#include "auralis.h"
#include "runtime/model.h"
#include "runtime/records.h"
#include "runtime/session.h"

namespace {

// The gate in front of the texts, counts and items: with a null session or one whose valid flag is
// off, those getters answer with empty values instead of reading old data.
bool has_result(const auralis_session* session) { return session != nullptr && session->valid; }

// Takes a pointer to the member so that one body serves all three texts. The returned pointer is
// into the session's own string, so it lasts only until that string changes or the session is
// freed; the caller must not free it.
const char* result_text(const auralis_session* session, const std::string auralis_session::*field) {
    return has_result(session) ? (session->*field).c_str() : "";
}

// Gives 0 both for a missing result and for an empty list, so a loop from 0 up to the count needs
// no separate test for validity.
template <class Item>
int32_t count_of(const auralis_session* session, const std::vector<Item> auralis_session::*list) {
    return has_result(session) ? static_cast<int32_t>((session->*list).size()) : 0;
}

// The item at `index` of a valid result, or null.
template <class Item>
const Item* item_at(const auralis_session* session, const std::vector<Item> auralis_session::*list, int32_t index) {
    // A negative index is turned away while still signed, because the cast below would make it a
    // huge unsigned number.
    if (!has_result(session) || index < 0) return nullptr;
    const std::vector<Item>& items = session->*list;
    // With three items, index 2 gives the last one and index 3 gives null. The pointer is into the
    // vector, so it must not be kept past a change to the list.
    return static_cast<size_t>(index) < items.size() ? &items[static_cast<size_t>(index)] : nullptr;
}

// The record of an item that is not there: zeros, and "" for a text.
template <class Info>
Info empty_info() {
    Info info{};
    // The branch is compiled only for records that have a text member, which lets the same
    // function serve those without one. It keeps a caller from receiving a null text when the item
    // does not exist.
    if constexpr (requires { info.text; }) info.text = "";
    return info;
}

// The shared shape of the copy getters: refuse a null or short record, then
// write the item's fields (the empty record when there is no such item) up
// to the caller's size.
template <class Info, class Item, class Fill>
auralis_status copy_item(const auralis_session* session, const std::vector<Item> auralis_session::*list, int32_t index,
                         Info* out, uint64_t min_size, Fill fill) {
    // The null test must come first, because the size is read from the record itself.
    if (out == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (auralis::caller_struct_size(out) < min_size) return AURALIS_STATUS_BAD_STRUCT_SIZE;
    // Building the record locally means that the caller's memory is written once, at the end, and
    // not at all when a check above fails.
    Info info = empty_info<Info>();
    // A missing item is not an error: the fill is skipped and the call still returns OK with the
    // empty record, so callers should compare the index with the count to tell the cases apart.
    if (const Item* item = item_at(session, list, index)) fill(*item, &info);
    auralis::write_caller_record(info, out);
    return AURALIS_STATUS_OK;
}

// Dividing as double keeps the fraction and delays the rounding to float until the end: 1500
// becomes 1.5, where integer division would give 1.
float microseconds_to_ms(int64_t us) { return static_cast<float>(static_cast<double>(us) / 1000.0); }

}  // namespace

extern "C" {

const char* auralis_result_text(const auralis_session* session) { return result_text(session, &auralis_session::text); }

const char* auralis_result_raw_text(const auralis_session* session) {
    return result_text(session, &auralis_session::raw_text);
}

const char* auralis_result_language(const auralis_session* session) {
    return result_text(session, &auralis_session::language);
}

int32_t auralis_result_timestamps(const auralis_session* session) {
    // 0 also stands for having no result, so this value alone does not show that a run succeeded.
    return has_result(session) ? session->timestamps : 0;
}

int32_t auralis_result_n_tokens(const auralis_session* session) { return count_of(session, &auralis_session::tokens); }

int32_t auralis_result_n_words(const auralis_session* session) { return count_of(session, &auralis_session::words); }

int32_t auralis_result_n_segments(const auralis_session* session) {
    return count_of(session, &auralis_session::segments);
}

int32_t auralis_result_n_speaker_turns(const auralis_session* session) {
    return count_of(session, &auralis_session::speaker_turns);
}

auralis_status auralis_result_get_token(const auralis_session* session, int32_t index, auralis_token_info* out) {
    return copy_item(session, &auralis_session::tokens, index, out, AURALIS_TOKEN_INFO_MIN_SIZE,
                     [](const auralis_token& token, auralis_token_info* info) {
                         info->id = token.id;
                         info->confidence = token.confidence;
                         info->start_ms = token.start_ms;
                         info->end_ms = token.end_ms;
                         info->segment = token.segment;
                         info->word = token.word;
                         // Only the pointer is copied, so the record's text stays tied to the
                         // token inside the session, unlike the numbers, which are the caller's
                         // own.
                         info->text = token.text.c_str();
                     });
}

auralis_status auralis_result_get_word(const auralis_session* session, int32_t index, auralis_word_info* out) {
    return copy_item(session, &auralis_session::words, index, out, AURALIS_WORD_INFO_MIN_SIZE,
                     [](const auralis_word& word, auralis_word_info* info) {
                         info->start_ms = word.start_ms;
                         info->end_ms = word.end_ms;
                         info->segment = word.segment;
                         // The token range is passed on as stored, without a check against the
                         // token list; reading those tokens through their getter is bounds-checked
                         // there.
                         info->first_token = word.first_token;
                         info->n_tokens = word.n_tokens;
                         info->text = word.text.c_str();
                     });
}

auralis_status auralis_result_get_segment(const auralis_session* session, int32_t index, auralis_segment_info* out) {
    return copy_item(session, &auralis_session::segments, index, out, AURALIS_SEGMENT_INFO_MIN_SIZE,
                     [](const auralis_segment& segment, auralis_segment_info* info) {
                         info->start_ms = segment.start_ms;
                         info->end_ms = segment.end_ms;
                         info->first_word = segment.first_word;
                         info->n_words = segment.n_words;
                         info->first_token = segment.first_token;
                         info->n_tokens = segment.n_tokens;
                         // Borrowed from the segment in the session, with the same lifetime as the
                         // other texts.
                         info->text = segment.text.c_str();
                         info->speaker = segment.speaker;
                     });
}

auralis_status auralis_result_get_speaker_turn(const auralis_session* session, int32_t index,
                                               auralis_speaker_turn_info* out) {
    // The fill sets no text, so this is a record for which empty_info has to work without that
    // member.
    return copy_item(session, &auralis_session::speaker_turns, index, out, AURALIS_SPEAKER_TURN_INFO_MIN_SIZE,
                     [](const auralis_speaker_turn& turn, auralis_speaker_turn_info* info) {
                         info->start_ms = turn.start_ms;
                         info->end_ms = turn.end_ms;
                         info->speaker = turn.speaker;
                         info->confidence = turn.confidence;
                     });
}

auralis_status auralis_result_get_timings(const auralis_session* session, auralis_timings* out) {
    // Unlike the item getters, this one refuses a null session and does not ask for a valid
    // result, so the times can be read whenever a session exists.
    if (session == nullptr || out == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (auralis::caller_struct_size(out) < AURALIS_TIMINGS_MIN_SIZE) return AURALIS_STATUS_BAD_STRUCT_SIZE;
    auralis_timings timings{};
    // The load time is kept on the model, so sessions on the same model report the same figure; a
    // session without a model reports 0.
    timings.load_ms = session->model != nullptr ? microseconds_to_ms(session->model->load_us) : 0.0f;
    timings.frontend_ms = microseconds_to_ms(session->frontend_us);
    timings.encode_ms = microseconds_to_ms(session->encode_us);
    timings.decode_ms = microseconds_to_ms(session->decode_us);
    auralis::write_caller_record(timings, out);
    return AURALIS_STATUS_OK;
}

}  // extern "C"
