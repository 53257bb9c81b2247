#!/usr/bin/env python3
"""Checks that the layers of the tree only reach down.

Reads the #include lines of the C and C++ sources and the target names of the
CMake files, and prints one line for every include or name that breaks a rule:

  app-main       a module of app/src other than main/ includes main/
  app-base       app/src/base includes something of app/src other than base/
                 and the platform interfaces (platform/*.h)
  app-desktop    app/src outside platform/ includes a GTK, WebKit, X11 or
                 PulseAudio header
  app-engine     app/ includes auralis.h or a header of engine/src, where
                 only engine/bindings may
  engine-layer   a file of one engine layer includes a file of a layer above
                 it; the layers of engine/src, from the bottom:
                 base < text < runtime < blocks < family < arch < api
  arch-arch      engine/src/arch/<a>/ includes another folder of arch/ (what
                 architectures share lives in runtime/, blocks/ or a family
                 base under engine/src/family/)
  engine-app     a CMake file of engine/ names a target of the application

Usage: include_rules.py <source root>. Exits with 1 when a rule is broken.
"""

import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
DESKTOP_HEADERS = re.compile(r"^(gtk|gdk|gdk-pixbuf|glib|gio|gobject|webkit2|JavaScriptCore|jsc|X11|pulse)(/|\.h$)")
CMAKE_TARGET = re.compile(r"\badd_(?:library|executable|custom_target)\s*\(\s*([A-Za-z0-9_.+-]+)")
SKIPPED_FOLDERS = {"node_modules", ".git"}
ENGINE_LAYERS = ("base", "text", "runtime", "blocks", "family", "arch", "api")


def files_under(folder, suffixes):
    for here, folders, names in os.walk(folder):
        folders[:] = sorted(f for f in folders if f not in SKIPPED_FOLDERS)
        for name in sorted(names):
            if name.endswith(suffixes):
                yield os.path.join(here, name)


def includes_of(path):
    """(line number, '<' or '"', included path) of every #include."""
    with open(path, encoding="utf-8", errors="replace") as source:
        for number, line in enumerate(source, 1):
            found = INCLUDE.match(line)
            if found:
                yield number, found.group(1), found.group(2)


def resolve(including, text, search):
    """The file a quoted include names: beside the including file, then in the search folders."""
    for folder in [os.path.dirname(including), *search]:
        candidate = os.path.normpath(os.path.join(folder, text))
        if os.path.isfile(candidate):
            return candidate
    return None


def inside(path, folder):
    return os.path.commonpath([os.path.abspath(path), os.path.abspath(folder)]) == os.path.abspath(folder)


def cmake_code(path):
    """The file without its comments (a # outside a quoted text starts one)."""
    lines = []
    with open(path, encoding="utf-8", errors="replace") as source:
        for line in source:
            line = line.rstrip("\n")
            kept, quoted = [], False
            for char in line:
                if char == '"':
                    quoted = not quoted
                elif char == "#" and not quoted:
                    break
                kept.append(char)
            lines.append("".join(kept))
    return "\n".join(lines)


class Checker:
    def __init__(self, root):
        self.root = os.path.abspath(root)
        self.app_src = os.path.join(self.root, "app", "src")
        self.engine_src = os.path.join(self.root, "engine", "src")
        self.engine_include = os.path.join(self.root, "engine", "include")
        self.arch = os.path.join(self.engine_src, "arch")
        self.problems = []

    def report(self, path, line, rule, what):
        self.problems.append(f"{os.path.relpath(path, self.root)}:{line}: {rule}: {what}")

    # ---- app/

    def app_module_of(self, path):
        """The top folder of app/src a file lives in (none outside app/src)."""
        if not inside(path, self.app_src):
            return None
        return os.path.relpath(path, self.app_src).split(os.sep)[0]

    def check_app(self):
        app = os.path.join(self.root, "app")
        search = [self.app_src]
        for path in files_under(app, SOURCE_SUFFIXES):
            module = self.app_module_of(path)
            for line, kind, text in includes_of(path):
                if kind == "<":
                    if module not in (None, "platform") and DESKTOP_HEADERS.match(text):
                        self.report(path, line, "app-desktop", f"<{text}> outside app/src/platform")
                    continue
                target = resolve(path, text, search)
                if target is None:
                    if os.path.basename(text) == "auralis.h" or os.path.isfile(os.path.join(self.engine_src, text)):
                        self.report(path, line, "app-engine", f'"{text}" is the engine\'s own; use engine/bindings')
                    continue
                if inside(target, self.engine_src) or inside(target, self.engine_include):
                    self.report(path, line, "app-engine", f'"{text}" is the engine\'s own; use engine/bindings')
                    continue
                target_module = self.app_module_of(target)
                if module not in (None, "main") and target_module == "main":
                    self.report(path, line, "app-main", f'"{text}": app/src/{module} must not reach up into main/')
                if module == "base" and target_module not in ("base", "platform"):
                    self.report(path, line, "app-base", f'"{text}": app/src/base includes only base/ and platform/')
                if module == "base" and target_module == "platform" and os.path.dirname(target) != os.path.join(
                        self.app_src, "platform"):
                    self.report(path, line, "app-base", f'"{text}": app/src/base includes only the platform interfaces')

    # ---- engine/src/arch

    def arch_folder_of(self, path):
        if not inside(path, self.arch):
            return None
        parts = os.path.relpath(path, self.arch).split(os.sep)
        return parts[0] if len(parts) > 1 else None

    def check_arch(self):
        search = [self.engine_src, self.engine_include]
        for path in files_under(self.arch, SOURCE_SUFFIXES):
            own = self.arch_folder_of(path)
            if own is None:
                continue
            for line, kind, text in includes_of(path):
                if kind == "<":
                    continue
                target = resolve(path, text, search)
                other = self.arch_folder_of(target) if target else None
                if other and other != own:
                    self.report(path, line, "arch-arch",
                                f'"{text}": arch/{own} must not include arch/{other}; share through runtime, '
                                "blocks or a family base in engine/src/family")

    # ---- engine/src layers

    def engine_layer_of(self, path):
        """The position of a file's layer in ENGINE_LAYERS (none outside the layers)."""
        if not inside(path, self.engine_src):
            return None
        top = os.path.relpath(path, self.engine_src).split(os.sep)[0]
        return ENGINE_LAYERS.index(top) if top in ENGINE_LAYERS else None

    def check_engine_layers(self):
        search = [self.engine_src, self.engine_include]
        for path in files_under(self.engine_src, SOURCE_SUFFIXES):
            own = self.engine_layer_of(path)
            if own is None:
                continue
            for line, kind, text in includes_of(path):
                if kind == "<":
                    continue
                target = resolve(path, text, search)
                above = self.engine_layer_of(target) if target else None
                if above is not None and above > own:
                    self.report(path, line, "engine-layer",
                                f'"{text}": {ENGINE_LAYERS[own]}/ must not reach up into {ENGINE_LAYERS[above]}/ '
                                f"(layers only reach down: {' < '.join(ENGINE_LAYERS)})")

    # ---- CMake

    def app_targets(self):
        names = set()
        for folder in ("app", "ui"):
            for path in files_under(os.path.join(self.root, folder), ("CMakeLists.txt", ".cmake")):
                names.update(CMAKE_TARGET.findall(cmake_code(path)))
            # Every *_test.cpp there becomes a test program of that name.
            for path in files_under(os.path.join(self.root, folder), ("_test.cpp",)):
                names.add(os.path.basename(path)[: -len(".cpp")])
        return names

    def check_engine_cmake(self):
        targets = self.app_targets()
        if not targets:
            return
        named = re.compile(r"(?<![A-Za-z0-9_])(" + "|".join(map(re.escape, sorted(targets))) + r")(?![A-Za-z0-9_])")
        for path in files_under(os.path.join(self.root, "engine"), ("CMakeLists.txt", ".cmake")):
            for number, line in enumerate(cmake_code(path).split("\n"), 1):
                for found in named.finditer(line):
                    self.report(path, number, "engine-app", f"names the application's target {found.group(1)}")

    def run(self):
        self.check_app()
        self.check_engine_layers()
        self.check_arch()
        self.check_engine_cmake()
        return self.problems


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    problems = Checker(argv[1]).run()
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include rule(s) broken", file=sys.stderr)
        return 1
    print("include rules hold")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
