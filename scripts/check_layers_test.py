#!/usr/bin/env python3
"""Tests of check_layers.py on small trees of its own."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")


class CheckLayersTest(unittest.TestCase):
    def run_on(self, files):
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)
            result = subprocess.run([sys.executable, SCRIPT, "--root", root],
                                    capture_output=True, text=True)
            return result.returncode, result.stdout

    def test_includes_that_break_the_layers_fail(self):
        cases = [
            ("sys/files.cc", '#include "vm/vbox_machine.h"\n', "climbs from sys/"),
            ("vm/creation.cc", '#include "api/zoren_api.h"\n', "side by side"),
            ("vm/creation_test.cc", '  #  include "api/zoren_api.h"\n', "side by side"),
            ("driver/main.cc", '#include "sim/sim_harness.h"\n', "the product reaches into sim/"),
            ("xml/strings.h", '#include "tools/job_check.h"\n', "reaches into tools/"),
            ("ipc/shm_test.cc", '#include "tools/check_rules.h"\n', "a test of the product"),
        ]
        for path, text, why in cases:
            with self.subTest(path=path):
                code, out = self.run_on({path: text})
                self.assertEqual(code, 1, out)
                self.assertIn(path + ":1: includes", out)
                self.assertIn(why, out)

    def test_includes_down_the_layers_and_stand_ins_in_tests_pass(self):
        code, out = self.run_on({
            "driver/main.cc": '#include "vm/vbox_machine.h"\n#include "api/zoren_api.h"\n',
            "vm/lifecycle.cc": '#include "sys/clock.h"\n#include "vm/vbm_runner.h"\n'
                               '#include <stdio.h>\n#include "floppyio/floppyio.h"\n',
            "vm/lifecycle_sim_test.cc": '#include "sim/sim_harness.h"\n',
            "tools/command_plan.cc": '#include "driver/job_file.h"\n',
        })
        self.assertEqual(code, 0, out)
        self.assertEqual(out, "")


if __name__ == "__main__":
    unittest.main()
