#!/usr/bin/env python3
"""Tests of check_layers.py on small trees of its own: each folder's
CMakeLists.txt says what it stands on, as the real tree's do."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")

# The product's folders as the real build declares them, and three folders
# beside the product.
BUILD = {
    "codes/CMakeLists.txt": "vmpilot_subsystem(codes)\n",
    "xml/CMakeLists.txt": "vmpilot_subsystem(xml DEPS vmpilot_codes md bsd)\n",
    "sys/CMakeLists.txt": "vmpilot_subsystem(sys DEPS vmpilot_xml TEST_DEPS vmpilot_testsupport)\n",
    "records/CMakeLists.txt": "# Host and preferences.\nvmpilot_subsystem(records DEPS vmpilot_sys)\n",
    "floppyio/CMakeLists.txt": "vmpilot_subsystem(floppyio DEPS vmpilot_sys)\n",
    "ipc/CMakeLists.txt": "vmpilot_subsystem(ipc DEPS vmpilot_records vmpilot_sys)\n",
    "api/CMakeLists.txt": "vmpilot_subsystem(api DEPS vmpilot_ipc\n"
                          "                  TEST_DEPS vmpilot_testsupport)\n",
    "vm/CMakeLists.txt": "vmpilot_subsystem(vm DEPS vmpilot_floppyio vmpilot_ipc\n"
                         "                  TEST_DEPS vmpilot_simharness vmpilot_testsupport)\n",
    "driver/CMakeLists.txt": "vmpilot_subsystem(driver DEPS vmpilot_vm vmpilot_api\n"
                             "                  TEST_DEPS GTest::gmock vmpilot_simharness\n"
                             "                  TEST_NEEDS vmpilot)\n"
                             "add_executable(vmpilot main.cc)\n"
                             "target_link_libraries(vmpilot PRIVATE vmpilot_driver)\n",
    "sim/CMakeLists.txt": "add_library(vmpilot_simcore STATIC sim_text.cc)\n"
                          "add_library(vmpilot_simharness STATIC sim_harness.cc)\n"
                          "target_link_libraries(vmpilot_simharness PUBLIC vmpilot_simcore)\n",
    "testsupport/CMakeLists.txt": "vmpilot_subsystem(testsupport)\n",
    "tools/CMakeLists.txt": "vmpilot_subsystem(tools DEPS vmpilot_driver vmpilot_simharness)\n",
}

# A folder job/ below vm/, added as a new folder is: its own CMakeLists.txt
# and its name in the DEPS of the folder above.
WITH_JOB = dict(BUILD)
WITH_JOB["job/CMakeLists.txt"] = "vmpilot_subsystem(job DEPS vmpilot_ipc)\n"
WITH_JOB["vm/CMakeLists.txt"] = "vmpilot_subsystem(vm DEPS vmpilot_job vmpilot_floppyio vmpilot_ipc)\n"


class CheckLayersTest(unittest.TestCase):
    def run_on(self, files, *args):
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)
            result = subprocess.run([sys.executable, SCRIPT, "--root", root] + list(args),
                                    capture_output=True, text=True)
            return result.returncode, result.stdout

    def assert_fails(self, build, cases):
        for path, text, why in cases:
            with self.subTest(path=path, text=text):
                code, out = self.run_on(dict(build, **{path: text}))
                self.assertEqual(code, 1, out)
                self.assertIn(path + ":1: includes", out)
                self.assertIn(why, out)

    def test_includes_that_break_the_layers_fail(self):
        self.assert_fails(BUILD, [
            ("sys/files.cc", '#include "vm/vbox_machine.h"\n', "climbs from sys/ (layer 2) to vm/"),
            ("vm/creation.cc", '#include "api/zoren_api.h"\n', "side by side"),
            ("vm/creation_test.cc", '  #  include "api/zoren_api.h"\n', "side by side"),
            # Layers 4 and 3, but ipc/ does not stand on floppyio/.
            ("ipc/shm.cc", '#include "floppyio/floppyio.h"\n', "side by side"),
            ("driver/main.cc", '#include "sim/sim_harness.h"\n', "the product reaches into sim/"),
            ("xml/strings.h", '#include "tools/job_check.h"\n', "reaches into tools/"),
            ("ipc/shm_test.cc", '#include "tools/check_rules.h"\n', "a test of the product"),
            # records/ links no test support into its tests.
            ("records/host_test.cc", '#include "testsupport/temp_dir.h"\n',
             "a test of the product reaches into testsupport/"),
        ])

    def test_includes_down_the_layers_and_linked_test_support_pass(self):
        code, out = self.run_on(dict(BUILD, **{
            "driver/main.cc": '#include "vm/vbox_machine.h"\n#include "api/zoren_api.h"\n'
                              '#include "codes/error_codes.h"\n',
            "vm/lifecycle.cc": '#include "sys/clock.h"\n#include "vm/vbm_runner.h"\n'
                               '#include <stdio.h>\n#include "floppyio/floppyio.h"\n',
            "vm/lifecycle_sim_test.cc": '#include "sim/sim_harness.h"\n'
                                        '#include "sim/sim_text.h"\n',
            "sys/files_test.cc": '#include "testsupport/temp_dir.h"\n',
            "tools/command_plan.cc": '#include "driver/job_file.h"\n',
        }))
        self.assertEqual(code, 0, out)
        self.assertEqual(out, "")

    def test_a_new_folder_takes_its_place_from_its_cmake_file(self):
        code, out = self.run_on(dict(WITH_JOB, **{
            "vm/creation.cc": '#include "job/job_description.h"\n',
            "driver/job.cc": '#include "job/job_description.h"\n',
            "job/job_description.cc": '#include "records/host_desc.h"\n#include "xml/strings.h"\n',
        }))
        self.assertEqual(code, 0, out)
        self.assertEqual(out, "")
        self.assert_fails(WITH_JOB, [
            ("job/job_file.cc", '#include "vm/vbox_machine.h"\n', "climbs from job/ (layer 5) to vm/"),
            ("api/status.cc", '#include "job/job_description.h"\n', "side by side"),
            ("job/job_file.cc", '#include "floppyio/floppyio.h"\n', "side by side"),
        ])
        # Without the CMake file the folder is no part of the product.
        self.assert_fails(BUILD, [
            ("vm/creation.cc", '#include "job/job_description.h"\n', "the product reaches into job/"),
        ])

    def test_graph_prints_the_layers_the_build_gives(self):
        code, out = self.run_on(dict(WITH_JOB, **{
            "vm/creation.cc": '#include "job/a.h"\n#include "job/b.h"\n#include "sys/c.h"\n',
            "vm/creation_test.cc": '#include "api/a.h"\n',
        }), "--graph")
        self.assertEqual(code, 0, out)
        self.assertEqual(out.splitlines(), [
            "layer 7  driver/   -> nothing",
            "layer 6  vm/       -> job (2), sys (1)",
            "layer 5  api/      -> nothing",
            "layer 5  job/      -> nothing",
            "layer 4  ipc/      -> nothing",
            "layer 3  floppyio/ -> nothing",
            "layer 3  records/  -> nothing",
            "layer 2  sys/      -> nothing",
            "layer 1  xml/      -> nothing",
            "layer 0  codes/    -> nothing",
        ])

    def test_a_build_without_layers_fails(self):
        cases = [
            ("no program", {"sys/files.cc": '#include "vm/vbox_machine.h"\n'},
             "no vmpilot program"),
            ("a cycle", dict(BUILD, **{
                "sys/CMakeLists.txt": "vmpilot_subsystem(sys DEPS vmpilot_xml vmpilot_ipc)\n"}),
             "depend on each other"),
        ]
        for name, files, why in cases:
            with self.subTest(name):
                code, out = self.run_on(files)
                self.assertEqual(code, 1, out)
                self.assertIn(why, out)


if __name__ == "__main__":
    unittest.main()
