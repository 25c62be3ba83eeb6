"""The HTML fleet report in a real headless Chromium: the page of a mixed fleet
(contrib/slurm/tests/fleet) is rendered, a screenshot taken, and the DOM that
Chromium built is read back: every failing card and the missing host are on
the page, and the failing card's tile map marks its failing row.

  fleet_report_browser_test.py [KEEP_DIR]

KEEP_DIR keeps the page and the screenshot (fleet.html, fleet.png). Chromium
is found as $BREAKCHECK_CHROMIUM, else chromium on PATH; without one the test
is skipped (exit status 77)."""

import html.parser
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
FLEET_REPORT = os.path.join(HERE, "..", "fleet-report")
FLEET = os.path.join(HERE, "fleet")
SKIPPED = 77
WINDOW = (1400, 2200)


def find_chromium():
    named = os.environ.get("BREAKCHECK_CHROMIUM")
    if named:
        return named
    for name in ("chromium", "chromium-browser"):
        found = shutil.which(name)
        if found:
            return found
    return None


def chromium(browser, profile, *arguments):
    """One headless run. Without the background-networking flags Chromium
    keeps trying to reach the network; the sandbox cannot start as root."""
    command = [browser, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               f"--user-data-dir={profile}", "--hide-scrollbars", "--force-device-scale-factor=1"]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        command.append("--no-sandbox")
    done = subprocess.run(command + list(arguments), capture_output=True, timeout=120)
    if done.returncode != 0:
        raise AssertionError(f"chromium exited {done.returncode}: {done.stderr.decode()[-2000:]}")
    return done.stdout.decode()


class Dom(html.parser.HTMLParser):
    """The elements of the dumped DOM that the checks read, with the text
    inside each."""

    def __init__(self):
        super().__init__()
        self.elements, self.open = [], []

    def handle_starttag(self, tag, attrs):
        element = {"tag": tag, "attrs": dict(attrs), "text": "", "children": []}
        if self.open:
            self.open[-1]["children"].append(element)
        self.elements.append(element)
        if tag not in ("meta", "br", "link"):
            self.open.append(element)

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        if self.open and self.open[-1]["tag"] == tag:
            self.open.pop()

    def handle_endtag(self, tag):
        for i in range(len(self.open) - 1, -1, -1):
            if self.open[i]["tag"] == tag:
                del self.open[i:]
                break

    def handle_data(self, data):
        for element in self.open:
            element["text"] += data

    def find(self, tag, **attrs):
        return [e for e in self.elements if e["tag"] == tag and all(
            e["attrs"].get(k.replace("_", "-")) == v for k, v in attrs.items())]


def png_pixels(path):
    """Width, height and the set of RGB colours of an 8-bit, non-interlaced
    RGB or RGBA PNG, as Chromium writes its screenshots."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    position, header, compressed = 8, None, b""
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            compressed += body
        position += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0, header
    channels = 3 if colour == 2 else 4
    raw, stride = zlib.decompress(compressed), width * channels
    colours, previous, at = set(), bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up, corner = previous[i], previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                predictor = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                line[i] = (line[i] + predictor) & 0xFF
        for i in range(0, stride, channels):
            colours.add(bytes(line[i:i + 3]))
        previous = line
    return width, height, colours


BROWSER = find_chromium()
KEEP = sys.argv[1] if len(sys.argv) > 1 else None


class BrowserReport(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.TemporaryDirectory()
        work = KEEP or cls.directory.name
        os.makedirs(work, exist_ok=True)
        cls.page = os.path.abspath(os.path.join(work, "fleet.html"))
        cls.screenshot = os.path.abspath(os.path.join(work, "fleet.png"))
        results = [os.path.join(FLEET, f"{n}.json") for n in ("n1", "n2", "n7", "n12", "n40")]
        made = subprocess.run(
            [sys.executable, "-B", FLEET_REPORT, "--now", "2027-01-03T12:00:00Z",
             "--expect-hosts", os.path.join(FLEET, "expected-hosts"), "--format", "html",
             "--output", cls.page, *results], capture_output=True, timeout=60)
        assert made.returncode == 1 and not made.stderr, made
        profile = os.path.join(cls.directory.name, "profile")
        os.mkdir(profile)
        url = "file://" + cls.page
        chromium(BROWSER, profile, f"--window-size={WINDOW[0]},{WINDOW[1]}",
                 f"--screenshot={cls.screenshot}", url)
        cls.dom = Dom()
        cls.dom.feed(chromium(BROWSER, profile, "--dump-dom", url))
        with open(os.path.join(FLEET, "n7.json")) as f:
            cls.n7 = json.load(f)

    @classmethod
    def tearDownClass(cls):
        cls.directory.cleanup()

    def test_the_summary(self):
        counts = {e["attrs"]["data-count"]: e["children"][0]["text"]
                  for e in self.dom.find("div") if "data-count" in e["attrs"]}
        self.assertEqual(counts, {"expected": "6", "reporting": "5", "passed": "2",
                                  "failed": "3", "missing": "1"})

    def test_every_failing_card_and_missing_host_is_listed(self):
        rows = {(e["attrs"]["data-host"], e["attrs"]["data-device"], e["attrs"]["data-result"])
                for e in self.dom.find("tr") if "problem" in e["attrs"].get("class", "")}
        self.assertEqual(rows, {("n7", "/dev/ipu1", "failed"), ("n12", "", "failed"),
                                ("n33", "", "missing"), ("n40", "/dev/ipu0", "failed")})
        n12 = self.dom.find("tr", data_host="n12", data_result="failed")
        self.assertIn("read /nonexistent/c600.ipucfg: No such file or directory",
                      " ".join(e["text"] for e in n12))

    def test_the_grid_colours_each_card(self):
        cells = {(e["attrs"]["data-host"], e["attrs"].get("data-device")): e["attrs"]["class"]
                 for e in self.dom.find("td") if "data-host" in e["attrs"]}
        self.assertEqual(cells, {
            ("n1", "/dev/ipu0"): "passed", ("n1", "/dev/ipu1"): "passed",
            ("n2", "/dev/ipu0"): "passed",
            ("n7", "/dev/ipu0"): "passed", ("n7", "/dev/ipu1"): "failed",
            ("n12", None): "failed", ("n33", None): "missing",
            ("n40", "/dev/ipu0"): "failed", ("n40", "/dev/ipu1"): "passed"})
        n12 = self.dom.find("td", data_host="n12")[0]
        self.assertTrue(n12["text"].startswith("failed before its cards (setup): read "))
        self.assertEqual(self.dom.find("td", data_host="n33")[0]["text"], "missing: no result")

    def test_the_failing_cards_tile_map_marks_its_row(self):
        figures = [(e["attrs"]["data-host"], e["attrs"]["data-device"])
                   for e in self.dom.find("figure")]
        # Every card run with --tiles all, the failing one first.
        self.assertEqual(figures, [("n7", "/dev/ipu1"), ("n2", "/dev/ipu0"), ("n7", "/dev/ipu0")])
        figure = self.dom.find("figure", data_host="n7", data_device="/dev/ipu1")[0]
        rects = [e for e in descendants(figure) if e["tag"] == "rect"]
        self.assertEqual(len(rects), 1472)
        states = {int(r["attrs"]["data-physical"]): r["attrs"]["data-state"] for r in rects}
        failing = {t["tile"]: t for t in self.n7["cards"][1]["failing_tiles"]}
        self.assertEqual({p for p, s in states.items() if s != "trapped"}, set(failing))
        self.assertEqual({p for p, s in states.items() if s == "running"},
                         set(range(320, 384)) | {1000})
        self.assertEqual({p for p, s in states.items() if s == "exception"}, {700})
        tooltip = next(r for r in rects if r["attrs"]["data-physical"] == "700")["text"]
        self.assertEqual(tooltip, f"physical 700, logical {failing[700]['logical']}: other "
                                  f"exception (context state 3, TEXCPT_PBRK1, "
                                  f"pc 0x{failing[700]['pc']:08x})")
        legend = [e["text"] for e in descendants(self.dom.find("p", **{"class": "legend"})[0])
                  if e["tag"] == "span"]
        self.assertEqual(legend, ["trapped as expected", "other exception", "never stopped",
                                  "not read"])

    def test_the_screenshot_shows_the_page_and_its_failing_row(self):
        width, height, colours = png_pixels(self.screenshot)
        self.assertEqual((width, height), WINDOW)
        for colour in ("2e7d32", "c62828", "ef6c00", "ffcdd2", "c8e6c9", "ffe0b2"):
            self.assertIn(bytes.fromhex(colour), colours, colour)


def descendants(element):
    out = []
    for child in element["children"]:
        out.append(child)
        out.extend(descendants(child))
    return out


if __name__ == "__main__":
    if BROWSER is None:
        print("fleet_report_browser_test: skipped, no chromium on PATH "
              "(set BREAKCHECK_CHROMIUM, or run scripts/setup)")
        sys.exit(SKIPPED)
    unittest.main(argv=sys.argv[:1])
