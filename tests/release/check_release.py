#!/usr/bin/env python3
"""Checks what `make release` wrote to build/release/: the executable's size, import table, time
stamp and version; the portable zip's entries; the sums; and that a second run gives the same
bytes. Run after `make release`:

    python3 tests/release/check_release.py
"""
import datetime
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import unittest
import zipfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import release  # noqa: E402
from pe_file import PeFile  # noqa: E402

OUT = os.path.join(ROOT, "build", "release")
# The executable users download is at most 2.2 MB; a change that needs more must say so here.
# 1.8 MB until the crash report (its handler and the last run's note), the update feed's signature
# check through CNG and the per-flight upload queue came, which made it 1.90 MB; the update
# checker, its download and the installer's start, and the touchdown's frames made it 2.04 MB;
# the landing report, its window and the logbook with its window and export made it 2.13 MB.
MAX_EXE_BYTES = 2_200_000
# DLLs that every supported Windows has; anything else (libstdc++, winpthread, a Visual C++
# runtime) would have to be shipped beside the program.
SYSTEM_DLLS = {"advapi32.dll", "comctl32.dll", "crypt32.dll", "dwmapi.dll", "gdi32.dll",
               "kernel32.dll", "msvcrt.dll", "ole32.dll", "oleacc.dll", "oleaut32.dll", "shell32.dll",
               "shlwapi.dll", "user32.dll", "uxtheme.dll", "winhttp.dll", "winmm.dll",
               "ws2_32.dll", "bcrypt.dll", "ntdll.dll", "version.dll"}


def names():
    ver = release.version()
    return ver, {
        "setup": os.path.join(OUT, f"CorvaneSkyloom-{ver}-setup.exe"),
        "portable": os.path.join(OUT, f"CorvaneSkyloom-{ver}-portable.zip"),
        "sums": os.path.join(OUT, f"CorvaneSkyloom-{ver}-SHA256SUMS.txt"),
        "exe": os.path.join(OUT, "stage", "CorvaneSkyloom.exe"),
    }


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Executable(unittest.TestCase):
    def setUp(self):
        self.version, self.files = names()
        self.pe = PeFile.read(self.files["exe"])

    def test_small_enough(self):
        size = os.path.getsize(self.files["exe"])
        self.assertLessEqual(size, MAX_EXE_BYTES, f"CorvaneSkyloom.exe is {size:,} bytes")

    def test_imports_system_dlls_only(self):
        imported = [name.lower() for name in self.pe.imported_dlls()]
        # An unreadable table would pass the next check with nothing in it.
        self.assertIn("kernel32.dll", imported)
        self.assertEqual(sorted(set(imported) - SYSTEM_DLLS), [])

    def test_import_reader_agrees_with_objdump(self):
        # The reader above is ours; binutils' view of the same table keeps it honest.
        dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", self.files["exe"]],
                              check=True, capture_output=True, text=True).stdout
        listed = re.findall(r"DLL Name: (\S+)", dump)
        self.assertEqual(sorted(self.pe.imported_dlls()), sorted(listed))

    def test_time_stamp_is_the_commit_time(self):
        self.assertEqual(self.pe.time_stamp, release.source_date_epoch())
        # The linker itself writes none, so a rebuild alone changes nothing.
        self.assertEqual(PeFile.read(release.EXE).time_stamp, 0)

    def test_version_resource_takes_the_version_file(self):
        strings = self.pe.version_strings()
        self.assertEqual(strings.get("FileVersion"), self.version)
        self.assertEqual(strings.get("ProductVersion"), self.version)
        setup = PeFile.read(self.files["setup"]).version_strings()
        self.assertEqual(setup.get("ProductVersion"), self.version)

    def test_trusts_the_release_key_alone(self):
        # Only development builds and the update test builds (SKYLOOM_TRUST_UPDATE_TEST_KEY) read
        # the variable that names another trusted key; the name is not even in this program.
        with open(self.files["exe"], "rb") as f:
            data = f.read()
        name = "CORVANE_UPDATE_TEST_KEY"
        self.assertNotIn(name.encode("ascii"), data)
        self.assertNotIn(name.encode("utf-16-le"), data)

    def test_stripped(self):
        section_names = {name for name, *_ in self.pe.sections}
        self.assertFalse({n for n in section_names if n.startswith(".debug") or n.startswith("/")},
                         f"debug sections left: {sorted(section_names)}")


class PortableZip(unittest.TestCase):
    def test_entries_times_and_contents(self):
        ver, files = names()
        epoch = release.source_date_epoch()
        when = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc)
        with zipfile.ZipFile(files["portable"]) as archive:
            self.assertIsNone(archive.testzip())
            infos = archive.infolist()
            self.assertEqual([i.filename for i in infos],
                             [f"CorvaneSkyloom-{ver}/CorvaneSkyloom.exe",
                              f"CorvaneSkyloom-{ver}/README.txt"])
            for info in infos:
                with self.subTest(entry=info.filename):
                    self.assertEqual(info.date_time[:5], (when.year, when.month, when.day,
                                                          when.hour, when.minute))
            with open(files["exe"], "rb") as f:
                self.assertEqual(archive.read(infos[0]), f.read())
            read_me = archive.read(infos[1]).decode("utf-8")
            self.assertIn(f"Corvane Skyloom {ver}", read_me)
            self.assertNotIn("@VERSION@", read_me)
            self.assertNotIn("\n", read_me.replace("\r\n", ""))


class Sums(unittest.TestCase):
    def test_sums_match_the_files(self):
        _, files = names()
        with open(files["sums"], encoding="ascii") as f:
            lines = f.read().splitlines()
        expected = [f"{digest(files[k])}  {os.path.basename(files[k])}"
                    for k in ("setup", "portable")]
        self.assertEqual(lines, expected)


class Reproducible(unittest.TestCase):
    def test_a_second_run_gives_identical_bytes(self):
        _, files = names()
        with tempfile.TemporaryDirectory(prefix="skyloom-release.") as again:
            subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "release.py"),
                            "--no-build", "--out", again], check=True,
                           stdout=subprocess.DEVNULL)
            for key in ("setup", "portable", "sums", "exe"):
                with self.subTest(file=key):
                    other = os.path.join(again, os.path.relpath(files[key], OUT))
                    self.assertEqual(digest(other), digest(files[key]))


class OutputFolder(unittest.TestCase):
    """The output folder is emptied only when an earlier run made it."""

    def test_a_folder_that_is_not_its_own_is_refused_and_kept(self):
        with tempfile.TemporaryDirectory(prefix="skyloom-release.") as root:
            outside = os.path.join(root, "outside")
            os.makedirs(outside)
            cases = {
                "a folder with a user's file": ("user", lambda p: os.makedirs(p)),
                "a link to a folder": ("link", lambda p: os.symlink(outside, p)),
                "a file": ("file", None),
            }
            for name, (folder, make) in cases.items():
                with self.subTest(case=name):
                    path = os.path.join(root, folder)
                    if make:
                        make(path)
                        keep = os.path.join(path, "thesis.docx")
                    else:
                        keep = path
                    with open(keep, "w") as f:
                        f.write("mine")
                    done = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "release.py"),
                                           "--no-build", "--out", path], capture_output=True,
                                          text=True)
                    self.assertNotEqual(done.returncode, 0)
                    self.assertIn("release: ", done.stderr)
                    with open(keep) as f:
                        self.assertEqual(f.read(), "mine")
            self.assertEqual(os.listdir(outside), ["thesis.docx"])

    def test_its_own_folder_is_emptied_and_written_again(self):
        with tempfile.TemporaryDirectory(prefix="skyloom-release.") as root:
            out = os.path.join(root, "out")
            outside = os.path.join(root, "outside")
            os.makedirs(outside)
            with open(os.path.join(outside, "keep.txt"), "w") as f:
                f.write("mine")
            release.prepare_output(out)  # a new folder: made and marked
            os.makedirs(os.path.join(out, "stage"))
            with open(os.path.join(out, "stage", "old.exe"), "w") as f:
                f.write("old")
            # A link left inside goes as a link; what it points to stays.
            os.symlink(outside, os.path.join(out, "link"))
            release.prepare_output(out)
            self.assertEqual(os.listdir(out), [release.OWN_MARK])
            self.assertEqual(os.listdir(outside), ["keep.txt"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
