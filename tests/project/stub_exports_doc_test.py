#!/usr/bin/env python3
"""The stub list's check fails for every kind of export table that gains a stub row the list does not
name, and for the rows it must refuse. Runs on a copy of a few of the project's own sources.

usage: stub_exports_doc_test.py ROOT
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = None
SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stub_exports_doc.py")
FILES = [
    "README.md",
    "src/runtime.h",
    "src/runtime.cpp",
    "src/runtime_tq.cpp",
    "src/runtime_services.cpp",
    "gpu/kqnet/emh/emh_matching2.cpp",
    "gpu/kqnet/emh/emh_np_overrides.cpp",
    "gpu/pelorin/core/libraries/gnmdriver/registration.cpp",
    "gpu/pelorin/core/libraries/gnmdriver/markers_waits.cpp",
]


def insert_after(path, anchor, text):
    with open(path) as f:
        body = f.read()
    if anchor not in body:
        raise AssertionError(f"{anchor!r} not in {path}")
    with open(path, "w") as f:
        f.write(body.replace(anchor, anchor + text, 1))


def append(path, text):
    with open(path, "a") as f:
        f.write(text)


class StubListCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.template = tempfile.mkdtemp()
        for name in FILES:
            os.makedirs(os.path.dirname(os.path.join(cls.template, name)), exist_ok=True)
            shutil.copy(os.path.join(ROOT, name), os.path.join(cls.template, name))
        os.makedirs(os.path.join(cls.template, "docs"))
        subprocess.run([sys.executable, SCRIPT, cls.template, "--write"], capture_output=True, check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.template)

    def setUp(self):
        self.tree = os.path.join(tempfile.mkdtemp(), "tree")
        shutil.copytree(self.template, self.tree)
        self.assertEqual(self.run_script().returncode, 0)

    def tearDown(self):
        shutil.rmtree(os.path.dirname(self.tree))

    def run_script(self, *arguments):
        return subprocess.run(
            [sys.executable, SCRIPT, self.tree, *arguments], capture_output=True, text=True, check=False
        )

    def path(self, name):
        return os.path.join(self.tree, name)

    def assert_refused(self, words):
        result = self.run_script()
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn(words, result.stdout)
        return result.stdout

    def test_a_new_stub_row_of_every_table_is_missing_from_the_list(self):
        kinds = [
            ("src/runtime_tq.cpp", "const RuntimeExport exports[] = {\n", '    {"sceKernelFake", runtime_stub_ok},\n'),
            ("src/runtime_services.cpp", "const RuntimeExport kExports[] = {\n", '    {"sceNpFake", runtime_stub_ok},\n'),
            (
                "gpu/kqnet/emh/emh_matching2.cpp",
                "static const M2Row rows[] = {\n",
                '        {"AAAAAAAAAAA", "sceNpMatching2Fake", M2Entry<m2_stub_request>()},\n',
            ),
            (
                "gpu/kqnet/emh/emh_np_overrides.cpp",
                "const NpRow rows[] = {\n",
                '        {kManager, "sceNpFake", Entry<np_stub_ok>()},\n',
            ),
            ("gpu/pelorin/core/libraries/gnmdriver/registration.cpp", None, "\nGNM_STUB_OK(sceGnmFake)\n"),
            (
                "gpu/pelorin/core/libraries/gnmdriver/markers_waits.cpp",
                None,
                '\ns32 sceGnmFake() {\n    LOG_TRACE(Lib_GnmDriver, "(STUBBED) called");\n    return ORBIS_OK;\n}\n',
            ),
        ]
        for name, anchor, row in kinds:
            with self.subTest(table=name):
                with open(self.path(name)) as f:
                    original = f.read()
                if anchor is None:
                    append(self.path(name), row)
                else:
                    insert_after(self.path(name), anchor, row)
                report = self.assert_refused("docs/stubs.md differs")
                self.assertRegex(report, r"`sce\w*Fake` is not named in docs/stubs.md")
                self.assertEqual(self.run_script("--write").returncode, 0)
                with open(self.path("docs/stubs.md")) as f:
                    self.assertRegex(f.read(), r"`sce(Np|NpMatching2|Kernel|Gnm)Fake`")
                with open(self.path(name), "w") as f:
                    f.write(original)
                shutil.copy(os.path.join(self.template, "docs/stubs.md"), self.path("docs/stubs.md"))

    def test_a_row_that_does_nothing_needs_a_mark(self):
        insert_after(
            self.path("src/runtime_tq.cpp"),
            "const RuntimeExport exports[] = {\n",
            '    {"sceKernelFake", quiet},\n',
        )
        insert_after(self.path("src/runtime_tq.cpp"), "namespace {\n", "\nint32_t quiet() {\n    return 0;\n}\n")
        self.assert_refused("handler quiet only answers 0")

    def test_an_export_of_the_gpu_library_that_does_nothing_needs_the_mark(self):
        append(
            self.path("gpu/pelorin/core/libraries/gnmdriver/markers_waits.cpp"),
            '\ns32 sceGnmFake() {\n    LOG_TRACE(Lib_GnmDriver, "called");\n    return ORBIS_OK;\n}\n',
        )
        self.assert_refused('`sceGnmFake` only answers success and is not marked "(STUBBED)"')

    def test_a_row_that_holds_nothing_must_be_a_release(self):
        insert_after(
            self.path("src/runtime_tq.cpp"),
            "const RuntimeExport exports[] = {\n",
            '    {"sceKernelSetFake", runtime_nothing_held},\n',
        )
        self.assert_refused("`sceKernelSetFake` is given runtime_nothing_held but releases nothing by its name")

    def test_a_release_and_a_set_up_are_not_listed(self):
        insert_after(
            self.path("src/runtime_tq.cpp"),
            "const RuntimeExport exports[] = {\n",
            '    {"sceKernelFakeTerm", runtime_nothing_held},\n    {"sceKernelFakeInit", runtime_nothing_needed},\n',
        )
        self.assertEqual(self.run_script().returncode, 0)

    def test_the_readme_links_the_list(self):
        with open(self.path("README.md"), "w") as f:
            f.write("# Quenrow\n")
        self.assert_refused("README.md does not link docs/stubs.md")


if __name__ == "__main__":
    ROOT = sys.argv.pop(1)
    unittest.main()
