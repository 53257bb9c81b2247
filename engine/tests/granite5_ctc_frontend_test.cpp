// The Granite 5 CTC front end: the row counts at the edges of a frame (a
// clip short of one hop, one hop zero-extended to a pair of frames, an odd
// frame count rounded up), and the stacked rows against a hand loop over
// the log-mel frames, with deltas and without.
#include "arch/granite5_ctc/granite5_ctc_frontend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "granite5_ctc_fixture.h"
#include "granite5_ctc_loaded.h"

namespace {

std::vector<float> noise(int32_t n, uint32_t seed) {
    return fixture::fill_values(fixture::Fill::random(seed, 0.3f), size_t(n));
}

// Row t: for frames 2t and 2t + 1 in turn, the bands and then (with deltas)
// (band[t + 1] − band[t − 1]) / 2 with the ends standing in for themselves.
std::vector<float> hand_rows(const auralis::MelFrontend& frontend, std::vector<float> clip, int32_t frames,
                             bool deltas) {
    clip.resize(std::max(clip.size(), size_t(160 * (frames - 1) + 1)), 0.0f);
    std::vector<float> mel;
    int32_t bands = 0, produced = 0;
    EXPECT_EQ(frontend.compute(clip.data(), clip.size(), mel, bands, produced, 1, frames), AURALIS_STATUS_OK);
    EXPECT_EQ(produced, frames);
    auto at = [&](int32_t m, int32_t t) { return mel[size_t(m * frames + std::clamp(t, 0, frames - 1))]; };
    std::vector<float> rows;
    for (int32_t t = 0; t < frames; ++t) {
        for (int32_t m = 0; m < bands; ++m) rows.push_back(at(m, t));
        for (int32_t m = 0; deltas && m < bands; ++m) rows.push_back((at(m, t + 1) - at(m, t - 1)) * 0.5f);
    }
    return rows;
}

class Granite5CtcFrontend : public granite5_fixture::ModelFiles {
protected:
    Granite5CtcFrontend() : ModelFiles("granite5_ctc_frontend") {}
};

TEST_F(Granite5CtcFrontend, RowsAtTheEdgesOfAFrame) {
    granite5_fixture::Loaded loaded(write(granite5_fixture::Options{}), AURALIS_BACKEND_CPU);
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    const auralis::granite5_ctc::Granite5CtcModel& m = loaded.model();
    struct Case {
        int32_t samples;
        auralis_status status;
        int32_t rows;
    };
    const Case cases[] = {{159, AURALIS_STATUS_INVALID_ARGUMENT, -1},
                          {160, AURALIS_STATUS_OK, 1},
                          {16000, AURALIS_STATUS_OK, 50},
                          {16160, AURALIS_STATUS_OK, 51}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        const std::vector<float> clip = noise(c.samples, 2);
        std::vector<float> out;
        int32_t rows = -1;
        EXPECT_EQ(
            auralis::granite5_ctc::granite5_ctc_frontend(*m.frontend, m.hparams, clip.data(), c.samples, 2, out, rows),
            c.status);
        EXPECT_EQ(rows, c.rows);
        if (c.status == AURALIS_STATUS_OK) {
            EXPECT_EQ(out.size(), size_t(c.rows) * 16u);
        }
    }
    std::vector<float> out;
    int32_t rows = -1;
    EXPECT_EQ(auralis::granite5_ctc::granite5_ctc_frontend(*m.frontend, m.hparams, nullptr, 160, 1, out, rows),
              AURALIS_STATUS_INVALID_ARGUMENT);
}

TEST_F(Granite5CtcFrontend, StackedRowsMatchTheHandLoop) {
    for (bool deltas : {true, false}) {
        SCOPED_TRACE(deltas);
        granite5_fixture::Options o;
        o.g.deltas = deltas;
        granite5_fixture::Loaded loaded(write(o), AURALIS_BACKEND_CPU);
        ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
        const auralis::granite5_ctc::Granite5CtcModel& m = loaded.model();
        for (int32_t samples : {160, 4000, 4200}) {
            SCOPED_TRACE(samples);
            const std::vector<float> clip = noise(samples, 3);
            const int32_t frames = (samples / 160 + 1) / 2 * 2;
            std::vector<float> out;
            int32_t rows = 0;
            ASSERT_EQ(auralis::granite5_ctc::granite5_ctc_frontend(*m.frontend, m.hparams, clip.data(), samples, 2, out,
                                                                   rows),
                      AURALIS_STATUS_OK);
            EXPECT_EQ(rows, frames / 2);
            EXPECT_EQ(out, hand_rows(*m.frontend, clip, frames, deltas));
        }
    }
}

}  // namespace
