"""scripts/check-includes on small trees of its own: which includes it lets
through, which it names, and that the checkout itself passes; and the build's
own refusal of an include that climbs out of its folder, on small CMake
projects that declare their folders with the checkout's cmake/subsystems.cmake."""
import pathlib
import shutil
import subprocess
import tempfile
import unittest

TOP = pathlib.Path(__file__).resolve().parent.parent.parent
SCRIPT = TOP / "scripts" / "check-includes"
# Configuring and building a project of a few empty files; only a hang reaches it.
BUILD_BOUND = 300

# core <- engine <- http, bt; media uses engine; app uses http and bt.
FOLDERS = {
    "core": "",
    "engine": "USES core",
    "http": "USES engine\n  LIBS CURL::libcurl",
    "bt": "USES engine  # torrent files",
    "media": "USES engine",
    "app": "USES http bt\n  PCH <spdlog/spdlog.h>",
}


def check(include_from, line):
    """Runs the script on a tree where `include_from` holds `line`."""
    with tempfile.TemporaryDirectory() as top:
        src = pathlib.Path(top) / "src"
        for name, body in FOLDERS.items():
            (src / name).mkdir(parents=True)
            (src / name / "CMakeLists.txt").write_text(f"tulvo_subsystem({name}\n  {body})\n")
            (src / name / "a.h").write_text("#pragma once\n")
        path = src / include_from
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(f"// first line\n{line}\n")
        return subprocess.run([str(SCRIPT), str(src)], capture_output=True, text=True)


class CheckIncludesTest(unittest.TestCase):
    def test_includes_within_or_below_the_folder_pass(self):
        cases = [
            ("its own folder", "http/b.cpp", '#include "http/a.h"'),
            ("a folder it uses", "http/b.cpp", '#include "engine/a.h"'),
            ("a folder below one it uses", "app/b.cpp", '#include "core/a.h"'),
            ("a header below, in angle brackets", "http/b.cpp", "#include <engine/a.h>"),
            ("a system header named like a folder", "core/b.cpp", "#include <http/if.h>"),
            ("a name that is no folder", "core/b.cpp", '#include "boost/a.h"'),
            ("up inside its own folder", "media/streaming/b.cpp", '#include "../a.h"'),
        ]
        for name, where, line in cases:
            result = check(where, line)
            self.assertEqual(result.returncode, 0, f"{name}: {result.stderr}")

    def test_includes_that_reach_up_sideways_or_out_of_their_folder_are_named_with_file_and_line(self):
        cases = [
            ("up a layer", "engine/b.cpp", '#include "http/a.h"', "src/engine/b.cpp:2: engine includes http"),
            ("sideways", "http/b.h", '#include "bt/a.h"', "src/http/b.h:2: http includes bt"),
            ("from a sub-folder", "media/streaming/b.cpp", '#  include "app/a.h"',
             "src/media/streaming/b.cpp:2: media includes app"),
            ("up a layer in angle brackets", "engine/b.cpp", "#include <http/a.h>",
             "src/engine/b.cpp:2: engine includes http"),
            # Climbing out, even down to a folder it uses: the build does
            # not find those either.
            ("beside the folder", "engine/b.cpp", '#include "../http/a.h"',
             "src/engine/b.cpp:2: engine includes ../http/a.h, which leaves its folder"),
            ("down, but by climbing", "engine/b.h", '#include "../core/a.h"',
             "src/engine/b.h:2: engine includes ../core/a.h, which leaves its folder"),
            ("out of a sub-folder", "media/streaming/b.cpp", '#include "../../engine/a.h"',
             "src/media/streaming/b.cpp:2: media includes ../../engine/a.h, which leaves its folder"),
            ("through a folder's name", "engine/b.cpp", '#include "engine/../http/a.h"',
             "src/engine/b.cpp:2: engine includes engine/../http/a.h, which leaves its folder"),
            ("climbing in angle brackets", "engine/b.cpp", "#include <../http/a.h>",
             "src/engine/b.cpp:2: engine includes ../http/a.h, which leaves its folder"),
        ]
        for name, where, line, named in cases:
            result = check(where, line)
            self.assertEqual(result.returncode, 1, name)
            self.assertIn(named, result.stderr, name)

    def test_the_checkout_passes(self):
        result = subprocess.run([str(SCRIPT)], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)


# A project of three folders, core <- engine <- http, each a library of one
# source and one header, declared as src/ declares its folders.
PROJECT = f"""cmake_minimum_required(VERSION 3.25)
project(planted LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_DISABLE_PRECOMPILE_HEADERS ON)
include({(TOP / "cmake" / "subsystems.cmake").as_posix()})
"""
BUILD_FOLDERS = {"core": "", "engine": "USES core", "http": "USES engine"}


def build(planted):
    """Configures and builds a project of BUILD_FOLDERS with the planted
    files ({path under src: text}); the build's result."""
    with tempfile.TemporaryDirectory() as top:
        root = pathlib.Path(top)
        (root / "CMakeLists.txt").write_text(PROJECT)
        files = {}
        for name, uses in BUILD_FOLDERS.items():
            files[f"{name}/CMakeLists.txt"] = f"tulvo_subsystem({name} {uses})\n"
            files[f"{name}/a.h"] = "#pragma once\n"
            files[f"{name}/a.cpp"] = f'#include "{name}/a.h"\n'
        files.update(planted)
        for path, text in files.items():
            (root / "src" / path).parent.mkdir(parents=True, exist_ok=True)
            (root / "src" / path).write_text(text)
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        configured = subprocess.run(["cmake", "-S", top, "-B", f"{top}/build", *generator],
                                    capture_output=True, text=True, timeout=BUILD_BOUND)
        if configured.returncode != 0:
            return configured
        return subprocess.run(["cmake", "--build", f"{top}/build", "-j", "2"], capture_output=True, text=True,
                              timeout=BUILD_BOUND)


class BuildRefusesClimbingIncludesTest(unittest.TestCase):
    def test_includes_inside_the_layering_build(self):
        result = build({
            "http/b.cpp": '#include "engine/a.h"\n#include <core/a.h>\n',
            "engine/part/b.h": '#pragma once\n#include "../a.h"\n',
            "engine/part/b.cpp": '#include "engine/part/b.h"\n#include "b.h"\n',
        })
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_an_include_that_climbs_out_of_its_folder_does_not_compile(self):
        # Each planted include names a header that is there in src/: only
        # the way the build compiles stops it.
        cases = [
            ("a source beside the folder", {"engine/b.cpp": '#include "../http/a.h"\n'}, "../http/a.h"),
            ("a source down by climbing", {"engine/b.cpp": '#include "../core/a.h"\n'}, "../core/a.h"),
            ("a header included from above", {"engine/b.h": '#pragma once\n#include "../http/a.h"\n',
                                              "http/b.cpp": '#include "engine/b.h"\n'}, "../http/a.h"),
            ("through a folder's name", {"http/b.cpp": '#include "engine/../http/a.h"\n'},
             "engine/../http/a.h"),
        ]
        for name, planted, include in cases:
            with self.subTest(name):
                result = build(planted)
                self.assertNotEqual(result.returncode, 0, name)
                self.assertIn(include, result.stdout + result.stderr)
                self.assertIn("No such file", result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
