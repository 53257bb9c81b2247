#include "main/bar_line.h"

#include <array>

#include "base/ascii.h"
#include "base/utf8.h"

namespace wordwhirl {
namespace {

struct LineRule {
  bool prefix;  // the lower-cased message starts with the key, else contains it
  std::string_view key;
  const char* line;
};

// The first rule that names a message gives its line. The keys are those of
// the capture thread's texts, the dictation's own, the speech model's user
// messages and the insertion's errors.
constexpr std::array<LineRule, 20> kLineRules = {{
    {false, "no microphone found", "No microphone found"},
    {false, "the microphone stopped", "The microphone stopped"},
    {true, "mic error", "The microphone failed"},
    {false, "download was damaged", "The download was damaged"},
    {false, "was damaged and has been removed", "The download was damaged"},
    {false, "couldn't download the speech model", "Couldn't download the model"},
    {false, "download stopped", "The download stopped"},
    {false, "couldn't save the speech model", "Couldn't save the model"},
    {false, "speech model is missing", "The model file is missing"},
    {false, "names no digest", "Place the model file"},
    {false, "speech model didn't start", kModelFailedLine},
    {false, "model still loading", "The model is still loading"},
    {true, "transcribe failed", "Speech to text failed"},
    {true, "engine session", "Speech to text failed"},
    {true, "nothing heard", "Nothing heard"},
    {false, "left on the clipboard", "Text left on the clipboard"},
    {false, "clipboard", "Couldn't use the clipboard"},
    {false, "paste", "Couldn't paste the text"},
    {true, "v click", "Couldn't paste the text"},
    {true, "typist", kTypingFailedLine},
}};

constexpr std::string_view kDownloadingLead = "speech model downloading (";

// "speech model downloading (12%)" says how far the download is.
std::string downloading_line(std::string_view message) {
  const std::string_view rest = message.substr(kDownloadingLead.size());
  return "Model download at " + std::string(rest.substr(0, rest.find(')')));
}

// A message written for the user (it starts with a capital letter) up to
// the end of its first sentence or clause, without the full stop; empty for
// any other message and when that is too long.
std::string first_sentence(std::string_view message) {
  if (message.empty() || message[0] < 'A' || message[0] > 'Z') return {};
  std::string_view sentence = message.substr(0, message.find_first_of(";\n"));
  if (const auto stop = sentence.find(". "); stop != std::string_view::npos) {
    sentence = sentence.substr(0, stop);
  }
  std::string line = trim_unicode_space(sentence);
  while (!line.empty() && line.back() == '.') line.pop_back();
  if (utf8_decode(line).size() > kBarLineMost) return {};
  return line;
}

}  // namespace

std::string bar_line(std::string_view message, std::string_view fallback) {
  const std::string lower = ascii_lower(message);
  if (lower.starts_with(kDownloadingLead)) return downloading_line(message);
  for (const auto& rule : kLineRules) {
    const bool named =
        rule.prefix ? lower.starts_with(rule.key) : lower.find(rule.key) != std::string::npos;
    if (named) return rule.line;
  }
  std::string line = first_sentence(message);
  return line.empty() ? std::string(fallback) : line;
}

}  // namespace wordwhirl
