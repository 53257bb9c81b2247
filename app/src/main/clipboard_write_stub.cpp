// Stand-in until the dictation pipeline's clipboard lands: this build has no
// clipboard to write to.

#include "main/clipboard_write.h"

namespace wordwhirl {

Outcome clipboard_write_text(std::string_view) { return fail("no clipboard in this build"); }

}  // namespace wordwhirl
