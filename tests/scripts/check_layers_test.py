"""scripts/check_layers.py on small source trees of its own: what it refuses and what it lets through."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check_layers.py")


def check(files):
    """Runs the checker on a tree holding `files` ({path: text}); (exit code, violation lines)."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                f.write(text)
        run = subprocess.run([sys.executable, CHECKER, root, "--quiet"], capture_output=True, text=True)
        lines = [l.strip() for l in run.stdout.splitlines() if l.startswith("  ")]
        return run.returncode, lines


class CheckLayers(unittest.TestCase):
    def test_system_headers_only_in_platform(self):
        rows = [
            # (file, include, refused)
            ("platform/files.cpp", "<sys/stat.h>", False),
            ("platform/signals.cpp", "<signal.h>", False),
            ("common/a.cpp", "<unistd.h>", True),
            ("connectors/b.cpp", "<pthread.h>", True),
            ("engine/runtime/c.cpp", "<sys/resource.h>", True),
            ("server/d.h", "<sys/types.h>", True),
            ("cli/e.cpp", "<netinet/in.h>", True),
            ("agent/tools/f.cpp", "<linux/limits.h>", True),
            ("distribution/g.cpp", "<fcntl.h>", True),
            # The C++ library's headers and the libraries we build on are no system headers.
            ("desktop/h.cpp", "<gtk/gtk.h>", False),
            ("desktop/i.cpp", "<glib-unix.h>", False),
            ("connectors/j.cpp", "<csignal>", False),
            ("common/k.cpp", "<system_error>", False),
        ]
        for file, include, refused in rows:
            with self.subTest(file=file, include=include):
                code, lines = check({file: f"#include {include}\n"})
                expected = [f"{file} includes {include}: only platform includes the operating system's headers"]
                self.assertEqual((code, lines), (1, expected) if refused else (0, []))

    def test_a_lower_layer_never_includes_a_higher_one(self):
        code, lines = check({"common/a.cpp": '#include "server/api_routes.h"\n', "server/api_routes.h": ""})
        self.assertEqual(code, 1)
        self.assertEqual(lines, ["common/a.cpp includes server/api_routes.h: server is a higher layer of common"])


if __name__ == "__main__":
    unittest.main()
