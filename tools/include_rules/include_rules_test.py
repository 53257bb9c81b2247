#!/usr/bin/env python3
"""The include rules on small made-up trees: each rule catches its break, and
what the layers allow passes."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import include_rules  # noqa: E402

# A tree that keeps every rule: what each case below starts from.
CLEAN_TREE = {
    "app/CMakeLists.txt": "add_library(wordwhirl_app_core STATIC x.cpp)\nadd_executable(wordwhirl main.cpp)\n",
    "app/src/base/log_line.h": '#include "platform/result.h"\n',
    "app/src/base/app_clock.h": '#include "platform/shell.h"\n#include <chrono>\n',
    "app/src/platform/result.h": "",
    "app/src/platform/shell.h": '#include "base/log_line.h"\n',
    "app/src/platform/linux/gtk_shell.cpp": "#include <gtk/gtk.h>\n#include <X11/Xlib.h>\n#include <pulse/simple.h>\n",
    "app/src/platform/headless/headless_shell.h": "",
    "app/src/hub/history_view.h": '#include "base/log_line.h"\n#include "config/json.h"\n',
    "app/src/config/json.h": "",
    "app/src/main/pilot.h": '#include "hub/history_view.h"\n#include "bindings/open_model.h"\n',
    "app/tests/dispatch_test.cpp": '#include "main/pilot.h"\n#include "stub_engine.h"\n#include <gtk/gtk.h>\n',
    "app/tests/hotkey_test.cpp": "",
    "ui/CMakeLists.txt": "add_library(wordwhirl_ui_assets STATIC a.cpp)\n",
    "engine/CMakeLists.txt": "# wordwhirl_app_core links the bindings, in app/\nwordwhirl_add_tests(x)\n"
                             'add_library(auralis SHARED "a#b.cpp")\n',
    "engine/include/auralis.h": "",
    "engine/src/base/log.h": "",
    "engine/src/text/tokenizer.h": '#include "base/log.h"\n',
    "engine/src/runtime/registry.h": '#include "text/tokenizer.h"\n',
    "engine/src/blocks/frontend/mel.h": '#include "runtime/registry.h"\n#include "../../text/tokenizer.h"\n',
    "engine/src/api/arch_table.h": '#include "runtime/registry.h"\n',
    "engine/src/api/model_api.cpp": '#include "api/arch_table.h"\n#include "arch/registry.h"\n#include "base/log.h"\n',
    "engine/src/arch/registry.h": '#include "runtime/registry.h"\n',
    "engine/src/arch/registry.cpp": '#include "arch/parakeet/parakeet_model.h"\n#include "arch/whisper/whisper.h"\n',
    "engine/src/arch/parakeet/parakeet_model.h": '#include "runtime/registry.h"\n#include "family/encdec/encdec.h"\n',
    "engine/src/arch/parakeet/parakeet_ops.cpp": "const arch_ops parakeet_ops{\n};\n",
    "engine/src/arch/whisper/whisper.h": '#include "../../family/encdec/encdec.h"\n',
    "engine/src/arch/whisper/whisper_ops.cpp": "const arch_ops whisper_ops = {};\n",
    "engine/src/arch/shared/helpers.h": "",
    "engine/src/family/encdec/encdec.h": '#include "runtime/registry.h"\n#include "blocks/frontend/mel.h"\n',
    "engine/bindings/src/open_model.cpp": '#include "auralis.h"\n',
}

# One break per rule: (file, content added to it, rule reported).
BREAKS = [
    ("app/src/hub/history_view.cpp", '#include "main/pilot.h"\n', "app-main"),
    ("app/src/download/model_files.cpp", '#include "../main/pilot.h"\n', "app-main"),
    ("app/src/base/channel.h", '#include "config/json.h"\n', "app-base"),
    ("app/src/base/channel.h", '#include "platform/headless/headless_shell.h"\n', "app-base"),
    ("app/src/text/insert_text.cpp", "#include <X11/Xlib.h>\n", "app-desktop"),
    ("app/src/main/hud_bar.cpp", "#include <webkit2/webkit2.h>\n", "app-desktop"),
    ("app/src/capture/capture_stream.cpp", "#include <pulse/simple.h>\n", "app-desktop"),
    ("app/src/main/main.cpp", "#include <gtk/gtk.h>\n", "app-desktop"),
    ("app/src/main/model_bootstrap.cpp", '#include "auralis.h"\n', "app-engine"),
    ("app/tests/bootstrap_test.cpp", '#include "auralis.h"\n', "app-engine"),
    ("app/src/main/engine_host.cpp", '#include "base/log.h"\n', "app-engine"),
    ("app/src/main/engine_host.cpp", '#include "../../../engine/src/runtime/registry.h"\n', "app-engine"),
    ("engine/src/arch/whisper/whisper_decode.cpp", '#include "arch/parakeet/parakeet_model.h"\n', "arch-arch"),
    ("engine/src/arch/parakeet/parakeet_ops.cpp", '#include "../whisper/whisper.h"\n', "arch-arch"),
    ("engine/src/arch/whisper/whisper_ops.cpp", '#include "arch/shared/helpers.h"\n', "arch-arch"),
    ("engine/src/family/encdec/encdec.h", '#include "arch/whisper/whisper.h"\n', "engine-layer"),
    ("engine/src/runtime/loader.cpp", '#include "../arch/registry.h"\n', "engine-layer"),
    ("engine/bindings/CMakeLists.txt", "target_link_libraries(wordwhirl_app_core PUBLIC auralis_bindings)\n",
     "engine-app"),
    ("engine/CMakeLists.txt", "add_dependencies(hotkey_test auralis)\n", "engine-app"),
    ("engine/cmake/Extra.cmake", 'set(x "$<TARGET_FILE:wordwhirl>")\n', "engine-app"),
]

# One header of each engine layer in the clean tree, from the bottom up.
LAYER_HEADERS = [
    ("base", "base/log.h"),
    ("text", "text/tokenizer.h"),
    ("runtime", "runtime/registry.h"),
    ("blocks", "blocks/frontend/mel.h"),
    ("family", "family/encdec/encdec.h"),
    ("arch", "arch/whisper/whisper.h"),
    ("api", "api/arch_table.h"),
]
# Every layer reaching up into every layer above it.
BREAKS += [(f"engine/src/{lower}/probe/reach_up.cpp", f'#include "{header}"\n', "engine-layer")
           for at, (lower, _) in enumerate(LAYER_HEADERS) for _, header in LAYER_HEADERS[at + 1:]]


def write_tree(root, files):
    for relative, content in files.items():
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as out:
            out.write(content)


class IncludeRules(unittest.TestCase):
    def problems_with(self, extra):
        files = dict(CLEAN_TREE)
        for relative, content in extra.items():
            files[relative] = files.get(relative, "") + content
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, files)
            return include_rules.Checker(root).run()

    def test_the_clean_tree_keeps_every_rule(self):
        self.assertEqual(self.problems_with({}), [])

    def test_each_break_is_reported_once_under_its_rule(self):
        for relative, content, rule in BREAKS:
            with self.subTest(file=relative, rule=rule):
                problems = self.problems_with({relative: content})
                self.assertEqual(len(problems), 1, problems)
                self.assertIn(f": {rule}: ", problems[0])
                self.assertTrue(problems[0].startswith(relative + ":"), problems[0])

    def test_an_engine_layer_reaches_down_and_across(self):
        allowed = {
            "engine/src/api/probe/reach_down.cpp": '#include "base/log.h"\n#include "../arch/registry.h"\n',
            "engine/src/blocks/probe/reach_across.cpp": '#include "blocks/frontend/mel.h"\n#include "auralis.h"\n',
        }
        self.assertEqual(self.problems_with(allowed), [])

    def test_the_line_of_the_include_is_named(self):
        problems = self.problems_with({"app/src/hub/history_view.h": '#include "main/pilot.h"\n'})
        self.assertEqual(len(problems), 1, problems)
        self.assertTrue(problems[0].startswith("app/src/hub/history_view.h:3: app-main: "), problems[0])

    def test_the_real_tree_is_read_from_the_command_line(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, CLEAN_TREE)
            self.assertEqual(include_rules.main(["include_rules.py", root]), 0)
            write_tree(root, {"app/src/text/cue.cpp": '#include "main/pilot.h"\n'})
            self.assertEqual(include_rules.main(["include_rules.py", root]), 1)


if __name__ == "__main__":
    unittest.main()
