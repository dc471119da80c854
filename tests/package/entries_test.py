"""The installed desktop entry and software-centre entry, as a launcher and a
software centre read them (nothing goes to the network: --no-net).

Usage: entries_test.py PREFIX, an install of the build (cmake --install)."""

import configparser
import os
import struct
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PREFIX = ""
METAINFO = "share/metainfo/org.halvane.halvane.metainfo.xml"
# Screenshot addresses are the files' places in this tree, under the project's homepage.
HOMEPAGE = "https://halvane.org/"


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise AssertionError(f"{path} is not a PNG")
    return struct.unpack(">II", head[16:24])


class Entries(unittest.TestCase):
    def run_tool(self, *args):
        return subprocess.run(args, capture_output=True, text=True, timeout=60)

    def test_validators_pass_without_warnings(self):
        metainfo = os.path.join(PREFIX, METAINFO)
        entry = os.path.join(PREFIX, "share/applications/org.halvane.halvane.desktop")
        manual = os.path.join(PREFIX, "share/man/man1/halvane.1.gz")
        # (command, whether it must say nothing on stderr: its warnings go there)
        for args, quiet in ((["appstreamcli", "validate", "--no-net", "--pedantic", metainfo], False),
                            # The tree as a software centre sees it: the entry's launchable desktop file is there.
                            (["appstreamcli", "validate-tree", "--no-net", PREFIX], False),
                            (["desktop-file-validate", entry], True),
                            # The manual page as man formats it, with groff's warnings on.
                            (["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", manual], True)):
            with self.subTest(tool=args[0:2]):
                ran = self.run_tool(*args)
                self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
                if quiet:
                    self.assertEqual(ran.stderr, "")
                    if args[0] == "desktop-file-validate":
                        self.assertEqual(ran.stdout, "")

    def test_every_language_of_the_app_has_its_entries(self):
        entry = configparser.ConfigParser(interpolation=None, strict=True)
        entry.optionxform = str
        entry.read(os.path.join(PREFIX, "share/applications/org.halvane.halvane.desktop"), encoding="utf-8")
        desktop = entry["Desktop Entry"]
        component = ET.parse(os.path.join(PREFIX, METAINFO)).getroot()
        lang = "{http://www.w3.org/XML/1998/namespace}lang"
        for language in ("ru", "fa", "tr", "zh_CN"):
            with self.subTest(language=language):
                for key in ("GenericName", "Comment", "Keywords"):
                    self.assertNotIn(desktop.get(f"{key}[{language}]"), (None, "", desktop[key]), key)
                for tag in ("summary", "description/p", "screenshots/screenshot/caption"):
                    english = [e.text for e in component.findall(tag) if e.get(lang) is None]
                    translated = [e.text for e in component.findall(tag) if e.get(lang) == language]
                    self.assertEqual(len(translated), len(english), tag)
                    self.assertFalse(set(translated) & set(english), tag)

    def test_release_and_launchable_match_the_build(self):
        component = ET.parse(os.path.join(PREFIX, METAINFO)).getroot()
        launchable = component.find("launchable[@type='desktop-id']").text
        self.assertTrue(os.path.isfile(os.path.join(PREFIX, "share/applications", launchable)), launchable)
        # The version the program was built as, from the build tree the updater reads it from.
        with open(os.path.join(os.environ["HALVANE_BUILD_DIR"], "halvane-version.txt")) as f:
            version = f.read().strip()
        releases = [r.get("version") for r in component.iter("release")]
        self.assertEqual(releases[:1], [version])

    def test_screenshots_are_files_of_this_tree_at_their_stated_size(self):
        component = ET.parse(os.path.join(PREFIX, METAINFO)).getroot()
        images = list(component.iter("image"))
        self.assertTrue(images)
        for image in images:
            with self.subTest(url=image.text):
                self.assertTrue(image.text.startswith(HOMEPAGE), image.text)
                path = os.path.join(SOURCE_DIR, image.text[len(HOMEPAGE):])
                self.assertTrue(os.path.isfile(path), f"{image.text}: no {path}")
                self.assertEqual(png_size(path), (int(image.get("width")), int(image.get("height"))))


if __name__ == "__main__":
    PREFIX = sys.argv.pop(1)
    unittest.main(verbosity=2)
