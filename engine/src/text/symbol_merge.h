// Pairwise merging of adjacent symbols by priority, shared by the encoders:
// each round joins the adjacent pair with the lowest rank, the leftmost pair
// among equal ranks, until no pair may join. A binary heap holds the
// candidates with their joined text, so a candidate made stale by an earlier
// merge is recognised and skipped without a lookup.
#pragma once

#include <algorithm>
#include <cstdint>
#include <queue>
#include <string>
#include <string_view>
#include <vector>

namespace auralis {

struct Symbol {
    const char* text;
    size_t length;  // 0 once merged into its left neighbour
    int32_t prev;
    int32_t next;
};

struct MergeCandidate {
    int32_t left;
    int32_t right;
    std::string text;  // the two texts joined, to recognise a stale candidate
    int32_t rank;
};

struct LaterCandidate {
    bool operator()(const MergeCandidate& a, const MergeCandidate& b) const {
        return a.rank != b.rank ? a.rank > b.rank : a.left > b.left;
    }
};

using CandidateQueue = std::priority_queue<MergeCandidate, std::vector<MergeCandidate>, LaterCandidate>;

inline std::string_view text_of(const Symbol& symbol) { return {symbol.text, symbol.length}; }

// Merges the symbols of one piece in place. `rank_of(left, right)` is the
// priority of joining two texts, or -1 when they may not join.
template <typename RankOf>
void merge_symbols(std::vector<Symbol>& symbols, RankOf rank_of) {
    CandidateQueue queue;
    auto try_merge = [&](int32_t left, int32_t right) {
        if (left < 0 || right < 0) return;
        const std::string_view a = text_of(symbols[left]);
        const std::string_view b = text_of(symbols[right]);
        const int32_t rank = rank_of(a, b);
        if (rank < 0) return;
        std::string joined;
        joined.reserve(a.size() + b.size());
        joined.append(a).append(b);
        queue.push(MergeCandidate{left, right, std::move(joined), rank});
    };
    for (size_t i = 1; i < symbols.size(); ++i) {
        try_merge(static_cast<int32_t>(i - 1), static_cast<int32_t>(i));
    }
    while (!queue.empty()) {
        const MergeCandidate candidate = queue.top();
        queue.pop();
        Symbol& left = symbols[candidate.left];
        Symbol& right = symbols[candidate.right];
        const bool stale = left.length == 0 || right.length == 0 || left.next != candidate.right ||
                           left.length + right.length != candidate.text.size() ||
                           std::string_view(left.text, left.length + right.length) != candidate.text;
        if (stale) continue;
        left.length += right.length;
        right.length = 0;
        left.next = right.next;
        if (right.next >= 0) symbols[right.next].prev = candidate.left;
        try_merge(left.prev, candidate.left);
        try_merge(candidate.left, left.next);
    }
}

// One symbol per unit of `piece`; `unit_length(i)` gives the unit at byte i.
template <typename UnitLength>
void split_into_symbols(const std::string& piece, std::vector<Symbol>& symbols, UnitLength unit_length) {
    symbols.clear();
    for (size_t i = 0; i < piece.size();) {
        const size_t length = std::min(unit_length(i), piece.size() - i);
        const auto index = static_cast<int32_t>(symbols.size());
        symbols.push_back(Symbol{piece.data() + i, length, index - 1, -1});
        if (index > 0) symbols[index - 1].next = index;
        i += length;
    }
}

}  // namespace auralis
