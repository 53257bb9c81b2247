// The tags a Granite model writes into its text when asked: end-time tags
// after the words ("hello [T:45] world [T:82]", centiseconds within a
// window of ten seconds) and speaker tags before the turns ("[Speaker 1]:
// hello"). The parsers turn such text into words, segments and turns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace auralis::granite {

// The words between the time tags of `text` and their clean text (the
// words joined by single spaces). A word runs from the previous tag's time
// to its own; text after the last tag runs to the later of that time and
// `duration_ms`. With at least one word, `segments` receives one segment of
// them all. A tag time below the previous one starts the next ten seconds.
std::string granite_parse_word_timestamps(std::string_view text, int64_t duration_ms, std::vector<auralis_word>& words,
                                          std::vector<auralis_segment>& segments);

// A speaker tag at `pos`: "[Speaker " + 1 .. 2147483647 + "]", an optional
// ":" and one optional space. Gives the speaker and where the turn's text
// starts.
bool granite_match_speaker_tag(std::string_view text, size_t pos, int32_t& speaker, size_t& text_start);

// The turns of `text`: one segment per tagged turn (text before the first
// tag a segment of speaker 0), one turn record per tag, and the clean text.
// False, with nothing written, when the text holds no tag.
bool granite_parse_speaker_turns(std::string_view text, std::vector<auralis_segment>& segments,
                                 std::vector<auralis_speaker_turn>& turns, std::string& clean);

}  // namespace auralis::granite
