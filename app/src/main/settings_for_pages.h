#pragma once
// The settings as the pages see and send them. They match the file, except
// for the word fixes: `replacements` travels as a list of [phrase,
// replacement] pairs, because a script's object puts a phrase such as "4"
// before all others and the fixes apply in their stored order.

#include "config/json.h"

namespace wordwhirl {

// `settings` with an object `replacements` written as its list of pairs,
// in the object's order.
Json settings_for_pages(const Json& settings);

// `patch` with a `replacements` list of pairs (each two texts) made the
// object the file keeps, in the list's order; a later pair of the same
// phrase replaces the earlier one's replacement in its place. A list of
// anything else stays as it is, for the type check to refuse.
Json patch_from_pages(const Json& patch);

}  // namespace wordwhirl
