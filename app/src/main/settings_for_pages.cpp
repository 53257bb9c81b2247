/*
 * Converts the word fixes between the object the file keeps and the list of pairs the pages use,
 * copying everything else unchanged. Input of an unexpected shape is returned as it came.
 */
#include "main/settings_for_pages.h"

#include <algorithm>

namespace wordwhirl {
namespace {

constexpr const char* kReplacements = "replacements";

bool is_pair_of_texts(const Json& entry) {
  return entry.is_array() && entry.size() == 2 && entry[0].is_string() && entry[1].is_string();
}

}  // namespace

Json settings_for_pages(const Json& settings) {
  Json pages = settings;
  auto fixes = pages.find(kReplacements);
  if (fixes == pages.end() || !fixes->is_object()) return pages;
  Json pairs = Json::array();
  for (const auto& [phrase, replacement] : fixes->items()) {
    pairs.push_back(Json::array({phrase, replacement}));
  }
  *fixes = std::move(pairs);
  return pages;
}

Json patch_from_pages(const Json& patch) {
  if (!patch.is_object()) return patch;
  auto fixes = patch.find(kReplacements);
  // One bad entry leaves the whole list unconverted; an empty list passes and becomes an empty
  // object.
  if (fixes == patch.end() || !fixes->is_array() ||
      !std::all_of(fixes->begin(), fixes->end(), is_pair_of_texts)) {
    return patch;
  }
  Json object = Json::object();
  // [["a","x"],["b","y"],["a","z"]] becomes a: z, b: y.
  for (const auto& pair : *fixes) object[pair[0].get<std::string>()] = pair[1];
  Json stored = patch;
  stored[kReplacements] = std::move(object);
  return stored;
}

}  // namespace wordwhirl
