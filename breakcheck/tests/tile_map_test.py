"""breakcheck --tile-map against simulated cards: the picture is SVG (well-formed
XML in the SVG namespace), every tile lies where the C600 puts it, and a card
with a failing row marks exactly its failing tiles, as the JSON result and
breakcheck-fleet-report's page do.

  tile_map_test.py BREAKCHECK_SIM SOURCE_DIR BUILD_DIR"""

import html.parser
import json
import os
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

SIM, SOURCE, BUILD = ([os.path.abspath(a) for a in sys.argv[1:4]] if len(sys.argv) >= 4
                      else (None, None, None))
SVG = "{http://www.w3.org/2000/svg}"
LABELS = {"trapped": "trapped as expected", "exception": "other exception",
          "running": "never stopped", "unread": "not read"}
ROW_5 = set(range(5 * 64, 6 * 64))


def logical_to_physical(logical):
    pair, side = divmod(logical, 2)
    column, row = divmod(pair, 23)
    if column % 2:
        row = 22 - row
    return 64 * row + 4 * (column // 2) + column % 2 + 2 * side


def probe(directory, *options, config=None):
    config = config or os.path.join(BUILD, "examples", "c600.ipucfg")
    done = subprocess.run(
        [SIM, "--runtime", os.path.join(SOURCE, "device", "static_runtime.S"), "--tiles", "all",
         "--format", "json", *options, "--", config, os.path.join(BUILD, "sdk")],
        capture_output=True, cwd=directory, timeout=120)
    return done.returncode, done.stdout, done.stderr.decode(errors="replace")


def svg_cards(path):
    """{device: {physical: (state, logical, title)}} from the picture."""
    root = ET.parse(path).getroot()
    assert root.tag == SVG + "svg", root.tag
    for attribute in ("width", "height", "viewBox"):
        assert root.get(attribute), attribute
    cards = {}
    for group in root.iter(SVG + "g"):
        if group.get("class") != "card":
            continue
        tiles = {}
        rects = [r for r in group.iter(SVG + "rect") if r.get("data-physical") is not None]
        xs = sorted({float(r.get("x")) for r in rects})
        ys = sorted({float(r.get("y")) for r in rects})
        for rect in rects:
            physical = int(rect.get("data-physical"))
            # Where it is drawn is where it lies: column within its row of 64,
            # and the row.
            assert xs.index(float(rect.get("x"))) == physical % 64, physical
            assert ys.index(float(rect.get("y"))) == physical // 64, physical
            assert rect.get("class") == rect.get("data-state")
            title = rect.find(SVG + "title")
            tiles[physical] = (rect.get("data-state"), int(rect.get("data-logical")), title.text)
        cards[group.get("data-device")] = tiles
    return root, cards


class PageMap(html.parser.HTMLParser):
    """The tile states of each card's map in breakcheck-fleet-report's page."""

    def __init__(self):
        super().__init__()
        self.maps, self.current = {}, None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "figure" and "data-device" in attrs:
            self.current = self.maps.setdefault((attrs["data-host"], attrs["data-device"]), {})
        elif tag == "rect" and self.current is not None and "data-physical" in attrs:
            self.current[int(attrs["data-physical"])] = attrs["data-state"]

    def handle_endtag(self, tag):
        if tag == "figure":
            self.current = None


@unittest.skipUnless(SIM, "usage: tile_map_test.py BREAKCHECK_SIM SOURCE_DIR BUILD_DIR")
class TileMap(unittest.TestCase):
    def test_a_failing_row_is_marked_exactly(self):
        with tempfile.TemporaryDirectory() as d:
            status, out, err = probe(d, "--cards", "2", "--all-devices", "--tile-map", "map.svg",
                                     "--fault", "ipu1:hanging-row=5", "--fault", "ipu1:trap=700",
                                     "--fault", "ipu1:hanging-tile=1000")
            self.assertEqual(status, 1, err)
            root, cards = svg_cards(os.path.join(d, "map.svg"))
            result = json.loads(out)
            with open(os.path.join(d, "n.json"), "wb") as f:
                f.write(out)
            page = subprocess.run([sys.executable, "-B",
                                   os.path.join(SOURCE, "contrib", "slurm", "fleet-report"),
                                   "--format", "html", "n.json"], capture_output=True, cwd=d,
                                  timeout=60)
        self.assertEqual(page.returncode, 1, page.stderr)
        self.assertEqual(list(cards), ["/dev/ipu0", "/dev/ipu1"])
        for device, tiles in cards.items():
            self.assertEqual(sorted(tiles), list(range(1472)))
            for physical, (_, logical, _) in tiles.items():
                self.assertEqual(logical_to_physical(logical), physical)
        self.assertEqual({state for state, _, _ in cards["/dev/ipu0"].values()}, {"trapped"})

        states = {p: state for p, (state, _, _) in cards["/dev/ipu1"].items()}
        marked = {p for p, state in states.items() if state != "trapped"}
        self.assertEqual(marked, ROW_5 | {700, 1000})
        self.assertEqual({p for p in marked if states[p] == "exception"}, {700})
        self.assertEqual({p for p in marked if states[p] == "running"}, ROW_5 | {1000})
        failing = {t["tile"] for t in result["cards"][1]["failing_tiles"]}
        self.assertEqual(marked, failing)

        state, logical, title = cards["/dev/ipu1"][700]
        pc = cards_pc(result, 700)
        self.assertEqual(title, f"physical 700, logical {logical}: other exception "
                                f"(context state 3, TEXCPT_PBRK1, pc 0x{pc:08x})")
        self.assertTrue(cards["/dev/ipu1"][0][2].startswith("physical 0, logical 0: "
                                                            "trapped as expected"))
        legend = [t.text for g in root.iter(SVG + "g") if g.get("class") == "legend"
                  for t in g.iter(SVG + "text")]
        self.assertEqual(legend, list(LABELS.values()))

        # The fleet report draws the same picture from the JSON result.
        parser = PageMap()
        parser.feed(page.stdout.decode())
        host = result["host"]
        self.assertEqual(parser.maps[(host, "/dev/ipu1")], states)
        self.assertEqual(set(parser.maps[(host, "/dev/ipu0")].values()), {"trapped"})

    def test_a_card_that_failed_before_its_tiles_were_read(self):
        with tempfile.TemporaryDirectory() as d:
            status, _, err = probe(d, "--tile-map", "map.svg", "--fault", "missing-ack=batch:5")
            self.assertEqual(status, 1, err)
            _, cards = svg_cards(os.path.join(d, "map.svg"))
        self.assertEqual({state for state, _, _ in cards["/dev/ipu0"].values()}, {"unread"})

    def test_a_run_that_failed_before_its_cards_with_a_name_xml_cannot_hold(self):
        with tempfile.TemporaryDirectory() as d:
            config = os.path.join(d.encode(), b"no\xff<&>\x01.ipucfg")
            status, _, err = probe(d, "--tile-map", "map.svg", config=config)
            self.assertEqual(status, 1, err)
            root, cards = svg_cards(os.path.join(d, "map.svg"))
        self.assertEqual(cards, {})
        texts = [t.text for t in root.iter(SVG + "text")]
        self.assertIn(f"no card was probed: read {d}/no\ufffd<&>\ufffd.ipucfg", texts)

    def test_a_picture_that_cannot_be_written_fails_the_run(self):
        with tempfile.TemporaryDirectory() as d:
            status, _, err = probe(d, "--tile-map", os.path.join(d, "none", "map.svg"))
        self.assertEqual(status, 1)
        self.assertIn(f"Error: write tile map {d}/none/map.svg", err)


def cards_pc(result, physical):
    return next(t["pc"] for t in result["cards"][1]["failing_tiles"] if t["tile"] == physical)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
