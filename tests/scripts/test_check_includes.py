"""scripts/check-includes on small trees of its own: which includes it lets
through, which it names, and that the checkout itself passes."""
import pathlib
import subprocess
import tempfile
import unittest

TOP = pathlib.Path(__file__).resolve().parent.parent.parent
SCRIPT = TOP / "scripts" / "check-includes"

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
            ("a system header", "core/b.cpp", "#include <http/a.h>"),
            ("a name that is no folder", "core/b.cpp", '#include "boost/a.h"'),
        ]
        for name, where, line in cases:
            result = check(where, line)
            self.assertEqual(result.returncode, 0, f"{name}: {result.stderr}")

    def test_includes_that_reach_up_or_sideways_are_named_with_file_and_line(self):
        cases = [
            ("up a layer", "engine/b.cpp", '#include "http/a.h"', "src/engine/b.cpp:2: engine includes http"),
            ("sideways", "http/b.h", '#include "bt/a.h"', "src/http/b.h:2: http includes bt"),
            ("from a sub-folder", "media/client/b.cpp", '#  include "app/a.h"',
             "src/media/client/b.cpp:2: media includes app"),
        ]
        for name, where, line, named in cases:
            result = check(where, line)
            self.assertEqual(result.returncode, 1, name)
            self.assertIn(named, result.stderr, name)

    def test_the_checkout_passes(self):
        result = subprocess.run([str(SCRIPT)], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    unittest.main()
