/*
 * Runs one window through the decoder at one temperature. run_attempt reads the prompt pass's
 * logits into a single reused row, and choose_token edits that row in place before picking from
 * it. The loop then alternates whisper_step, which refills the row, with choose_token. A chosen
 * token stays pending until the next turn, where it is tested for eot, kept, and fed to the
 * decoder. The batched decoder shares choose_token and keep_token, so a change to either affects
 * both paths.
 */
#include "arch/whisper/whisper_attempt.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "arch/whisper/whisper_decoder_passes.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"

namespace auralis::whisper {

namespace {

constexpr uint32_t kLastTextId = 50256;

// The stage timers of the first token's row and of a step's.
struct RowStages {
    // The two tables below fill these by position, so the field order matters. `all` spans the
    // whole of choose_token and overlaps the other four, so adding all five would count time
    // twice.
    WhisperStage all, suppress, ts, sample, logprob;
};
constexpr RowStages kPromptRow{WhisperStage::prompt_cpu, WhisperStage::prompt_suppress, WhisperStage::prompt_ts,
                               WhisperStage::prompt_sample, WhisperStage::prompt_logprob};
constexpr RowStages kStepRow{WhisperStage::step_cpu, WhisperStage::step_suppress, WhisperStage::step_ts,
                             WhisperStage::step_sample, WhisperStage::step_logprob};

// Minus infinity keeps an id from winning the argmax and gives it zero probability under softmax.
// Ids outside the row, such as -1 or one equal to row.size(), are skipped.
void suppress(std::vector<float>& row, const std::vector<int32_t>& ids) {
    for (const int32_t id : ids) {
        if (id >= 0 && size_t(id) < row.size()) row[size_t(id)] = -std::numeric_limits<float>::infinity();
    }
}

}  // namespace

int32_t choose_token(WhisperSession& session, const WhisperModel& model, const AttemptSetup& setup,
                     std::mt19937& generator, std::vector<float>& row, Attempt& attempt, bool first) {
    const RowStages& stages = first ? kPromptRow : kStepRow;
    WhisperPerfCounters& perf = session.perf;
    const int64_t start = ggml_time_us();
    suppress(row, model.hparams.suppress_tokens);
    if (first) suppress(row, model.hparams.begin_suppress_tokens);
    perf.add(stages.suppress, start);
    const int64_t ts_start = ggml_time_us();
    // The rules look at the tokens kept so far, so the caller must keep the previous token before
    // choosing again.
    apply_timestamp_rules(row, attempt.tokens, setup.want_ts, setup.ids, setup.max_initial);
    perf.add(stages.ts, ts_start);
    const int64_t sample_start = ggml_time_us();
    float logprob = 0.0f;
    int32_t token = 0;
    if (setup.temperature > 0.0f) {
        token = sample_token(row, setup.temperature, generator, &session.sample_scratch);
        perf.add(stages.sample, sample_start);
        const int64_t logprob_start = ggml_time_us();
        logprob = token_logprob(row, token, setup.temperature);
        perf.add(stages.logprob, logprob_start);
    } else {
        // The greedy path gets the token and its log-probability from one call, so the separate
        // logprob timer is left alone here.
        token = argmax_logprob(row, &logprob);
        perf.add(stages.sample, sample_start);
    }
    // An eot is summed and counted too although it is not kept: three kept tokens and an eot give
    // a count of 4.
    attempt.logprob_sum += double(logprob);
    ++attempt.count;
    perf.add(stages.all, start);
    return token;
}

bool is_text_token(const TimestampIds& ids, int32_t token) {
    // The cast turns a negative id into a huge one, so -1 becomes 4294967295 and fails the first
    // test.
    return uint32_t(token) <= kLastTextId && token < ids.timestamp_begin;
}

void keep_token(const TimestampIds& ids, int32_t token, Attempt& attempt) {
    attempt.tokens.push_back(token);
    if (is_text_token(ids, token)) attempt.text_tokens.push_back(token);
}

namespace {

// The index is -1 for the no-speech row, 0 for the first token's row and 1 upwards for the steps.
// The script runs before suppression, so the rules still apply to what it writes.
void scripted(WhisperSession& session, const AttemptSetup& setup, int32_t index, std::vector<float>& row) {
    if (session.row_script != nullptr) session.row_script(session.row_script_user, setup.temperature, index, row);
}

void dump_prompt(const DecoderGraph& g) {
    dump_tensor("dec.token_emb", g.token_emb, "decoder.embedding");
    dump_tensor("dec.pos_emb", g.pos_emb, "decoder.position_embedding");
    dump_tensor("dec.embed_sum", g.embed_sum, "decoder.embed_sum");
    char name[64], stage[64];
    for (size_t i = 0; i < g.block_outputs.size(); ++i) {
        // Blocks are numbered from 0, so the second one is dumped as dec.block.1.out under
        // decoder.block1.out.
        std::snprintf(name, sizeof name, "dec.block.%zu.out", i);
        std::snprintf(stage, sizeof stage, "decoder.block%zu.out", i);
        dump_tensor(name, g.block_outputs[i], stage);
    }
    dump_tensor("dec.out_before_head", g.out_before_head, "decoder.output_before_head");
    dump_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
    dump_tensor("dec.logits", g.logits, "decoder.logits");
}

}  // namespace

float Attempt::avg_logprob() const {
    // With nothing counted the average falls below any finite threshold. Otherwise a sum of -1.5
    // over a count of 3 gives -0.5.
    return count < 1 ? -std::numeric_limits<float>::infinity() : float(logprob_sum / double(count));
}

auralis_status run_attempt(WhisperSession& session, const WhisperModel& model, const AttemptSetup& setup,
                           std::mt19937& generator, Attempt& attempt, float* no_speech) {
    // The caller may pass an attempt that was used before, so its tokens, sum and count start
    // afresh.
    attempt = Attempt{};
    const std::vector<int32_t>& prompt = *setup.prompt;
    const int32_t L = int32_t(prompt.size());
    DecoderGraph g;
    if (auto s = whisper_prompt_pass(session, model, prompt, setup.T_enc, whisper_kv_pad(model, session.dec_flash), &g);
        s) {
        return s;
    }
    if (setup.dump) dump_prompt(g);
    const int64_t read_start = ggml_time_us();
    std::vector<float> row;
    if (setup.measure_no_speech && no_speech != nullptr) {
        // This row comes from the raw logits at an earlier prompt position. The next read replaces
        // it, so it does not reach the token choice.
        read_logit_row(g.logits_raw, setup.sot_index, row);
        scripted(session, setup, -1, row);
        *no_speech = no_speech_probability(row, setup.no_speech_id);
    }
    // The last prompt position predicts the first new token: a prompt of 4 tokens is read at row
    // 3.
    read_logit_row(g.logits_raw, L - 1, row);
    scripted(session, setup, 0, row);
    session.perf.add(WhisperStage::prompt_tget, read_start);
    int32_t token = choose_token(session, model, setup, generator, row, attempt, true);

    WhisperSteps steps;
    if (auto s = whisper_steps_begin(session, model, L, setup.T_enc, &steps); s) return s;
    steps.dump = setup.dump;
    const int32_t n_ctx = model.hparams.dec_max_target_positions;
    // At the top of each turn n_past positions are filled and `token` has been chosen but not yet
    // fed.
    for (int32_t n_past = L, c = 0;; ++n_past) {
        if (token == setup.ids.eot) {
            attempt.ended_with_eot = true;
            break;
        }
        if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
        keep_token(setup.ids, token, attempt);
        // The token is already kept but has no position left to be fed at: with a context of 448
        // the last usable n_past is 447.
        if (n_past + 1 > n_ctx) break;
        if (steps.fixed && n_past + 1 > steps.limit) {
            engine_log(kLogInfo, "whisper run: hit max_n_kv=%d at n_past=%d", steps.limit, n_past);
            break;
        }
        if (auto s = whisper_step(session, model, steps, token, row); s) return s;
        scripted(session, setup, c + 1, row);
        const int32_t next = choose_token(session, model, setup, generator, row, attempt, false);
        // The token chosen on the last step is counted but not kept. With max_steps at 2 the
        // attempt keeps two tokens and counts three.
        if (++c >= setup.max_steps) break;
        token = next;
    }
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::whisper
