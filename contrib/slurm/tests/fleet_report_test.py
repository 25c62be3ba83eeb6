"""breakcheck-fleet-report as an operator runs it: the report of a mixed fleet
(contrib/slurm/tests/fleet: two passing hosts, a card failing with --tiles
all, a host that failed before its cards, a card failing in its load, and a
missing host), and a line and exit status 2 for every kind of bad input."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FLEET_REPORT = os.path.join(HERE, "..", "fleet-report")
FLEET = os.path.join(HERE, "fleet")
NOW = "2027-01-03T12:00:00Z"
RESULTS = [os.path.join(FLEET, f"{name}.json") for name in ("n40", "n7", "n12", "n2", "n1")]
EXPECTED = os.path.join(FLEET, "expected-hosts")


def run(*arguments, stdin=b"", cwd=FLEET):
    done = subprocess.run([sys.executable, "-B", FLEET_REPORT, *arguments], input=stdin,
                          capture_output=True, cwd=cwd, timeout=60)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def fleet(*arguments):
    names = [os.path.basename(p) for p in RESULTS]
    return run("--now", NOW, "--expect-hosts", "expected-hosts", *arguments, *names)


PINNED_TEXT = """\
hosts expected 6, reporting 5, passed 2, failed 3, missing 1
HOST  DEVICE     RESULT   STAGE      TIME                  AGE     CAUSE
n7    /dev/ipu1  failed   trap_wait  2027-01-03T09:14:05Z  2h45m   66 of 1472 tiles did not trap with TEXCPT_PBRK0: tile=320 logical=10: memory-resident trap timed out
n12   -          failed   setup      2027-01-02T20:00:00Z  15h59m  read /nonexistent/c600.ipucfg: No such file or directory (os error 2)
n33   -          missing  -          -                     -       no result
n40   /dev/ipu0  failed   load       2026-12-30T12:00:00Z  4d00h   driver error: device timeout: bootloader batch 5: device timeout: HSP register 0x302c: expected 0, observed 1
"""


def document(host="n1", **fields):
    base = {"schema_version": 1, "tool": "breakcheck", "version": "0.1.0", "host": host,
            "start_time": "2027-01-03T11:59:59.000Z", "end_time": "2027-01-03T11:59:59.500Z",
            "passed": True, "tiles": "first", "devices": ["/dev/ipu0"], "error": None,
            "build": {"stages": []},
            "cards": [{"device": "/dev/ipu0", "passed": True, "report": None, "error": None,
                       "stages": []}]}
    base.update(fields)
    return json.dumps(base)


class Report(unittest.TestCase):
    def test_the_text_report_of_the_fleet(self):
        status, out, err = fleet()
        self.assertEqual((status, err), (1, ""))
        self.assertEqual(out, PINNED_TEXT)

    def test_json_is_the_same_report_summary_first(self):
        status, out, err = fleet("--format", "json")
        self.assertEqual((status, err), (1, ""))
        report = json.loads(out)
        self.assertEqual(list(report)[0], "summary")
        self.assertEqual(report["summary"], {"expected": 6, "reporting": 5, "passed": 2,
                                             "failed": 3, "missing": 1, "unexpected": 0})
        self.assertEqual([(r["host"], r["device"], r["result"], r["stage"])
                          for r in report["problems"]],
                         [("n7", "/dev/ipu1", "failed", "trap_wait"),
                          ("n12", None, "failed", "setup"), ("n33", None, "missing", None),
                          ("n40", "/dev/ipu0", "failed", "load")])
        n7 = report["problems"][0]
        self.assertEqual(n7["causes"], ["tile=320 logical=10: memory-resident trap timed out"])
        self.assertEqual((n7["time"], round(n7["age_seconds"]), n7["file"]),
                         ("2027-01-03T09:14:05Z", 9954, "n7.json"))
        self.assertEqual([h["host"] for h in report["hosts"]],
                         ["n1", "n2", "n7", "n12", "n33", "n40"])
        n7_host = report["hosts"][2]
        self.assertEqual(n7_host["version"], "0.1.0")
        self.assertEqual(n7_host["cards"][1]["failing_tiles"], 66)

    def test_hosts_sort_naturally_and_all_passing_exits_zero(self):
        with tempfile.TemporaryDirectory() as d:
            paths = []
            for host in ("n33", "n7", "n100", "n7a"):
                paths.append(os.path.join(d, host))
                with open(paths[-1], "w") as f:
                    f.write(document(host))
            status, out, err = run("--now", NOW, "--format", "json", *paths)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual([h["host"] for h in json.loads(out)["hosts"]],
                         ["n7", "n7a", "n33", "n100"])

    def test_documents_one_after_another_on_standard_input_as_srun_gathers_them(self):
        text = (document("n2") + "\n" + document("n1", error={"message": "x", "causes": []},
                                                 cards=[], passed=False)).encode()
        status, out, err = run("--now", NOW, "-", stdin=text)
        self.assertEqual((status, err), (1, ""))
        self.assertEqual(out.splitlines()[0],
                         "hosts expected 2, reporting 2, passed 1, failed 1, missing 0")
        self.assertIn("n1    -       failed  setup  2027-01-03T11:59:59Z  0s   x", out)

    def test_a_run_that_failed_beside_its_cards_fails_its_host(self):
        with tempfile.TemporaryDirectory() as d:
            paths = []
            for host, fields in (
                    ("n1", {"passed": False, "cards_expected": 2, "cards_found": 1}),
                    ("n2", {"passed": False, "output_errors": [
                        {"message": "write metrics /m.prom", "causes": ["No space left"]}]}),
                    ("n3", {"passed": False}),
                    # breakcheck writes null when no count was expected.
                    ("n4", {"cards_expected": None, "cards_found": 1})):
                paths.append(os.path.join(d, host))
                with open(paths[-1], "w") as f:
                    f.write(document(host, **fields))
            status, out, err = run("--now", NOW, "--format", "json", *paths)
        self.assertEqual((status, err), (1, ""))
        report = json.loads(out)
        self.assertEqual((report["summary"]["failed"], report["summary"]["passed"]), (3, 1))
        self.assertEqual([(r["host"], r["stage"], r["cause"]) for r in report["problems"]],
                         [("n1", "run", "1 of 2 expected cards found"),
                          ("n2", "run", "write metrics /m.prom: No space left"),
                          ("n3", "run", "the run failed though every card passed")])

    def test_a_host_not_expected_is_counted(self):
        with tempfile.TemporaryDirectory() as d:
            hosts, result = os.path.join(d, "hosts"), os.path.join(d, "r.json")
            with open(hosts, "w") as f:
                f.write("n1\n")
            with open(result, "w") as f:
                f.write(document("n1") + document("n9"))
            status, out, _ = run("--now", NOW, "--expect-hosts", hosts, result)
        self.assertEqual(status, 0)
        self.assertEqual(out, "hosts expected 1, reporting 2, passed 2, failed 0, missing 0, "
                              "not expected 1\n")

    def test_the_output_file_is_replaced_whole_and_a_link_there_is_not_followed(self):
        with tempfile.TemporaryDirectory() as d:
            victim, output = os.path.join(d, "victim"), os.path.join(d, "fleet.txt")
            with open(victim, "w") as f:
                f.write("untouched")
            os.symlink(victim, output)
            status, out, err = run("--now", NOW, "--expect-hosts", EXPECTED, "--output", output,
                                   *RESULTS, cwd=d)
            self.assertEqual((status, out, err), (1, "", ""))
            self.assertFalse(os.path.islink(output))
            with open(output) as f:
                self.assertTrue(f.read().startswith("hosts expected 6,"))
            with open(victim) as f:
                self.assertEqual(f.read(), "untouched")
            self.assertEqual(sorted(os.listdir(d)), ["fleet.txt", "victim"])

    def test_a_tile_map_shows_the_tiles_after_the_last_one_read_as_not_read(self):
        card = {"device": "/dev/ipu0", "passed": False, "error": {"message": "x"}, "stages": [],
                "tiles_checked": 1472, "tiles_trapped": 100,
                "failing_tiles": [{"tile": 100, "logical": 830, "context_state": 1, "pc": 0,
                                   "status": 0, "exception": "TEXCPT_NONE"}]}
        text = document("n1", tiles="all", passed=False, cards=[card]).encode()
        status, out, _ = run("--now", NOW, "--format", "html", "-", stdin=text)
        self.assertEqual(status, 1)
        self.assertEqual([out.count(f'data-state="{s}"') for s in ("trapped", "running", "unread")],
                         [100, 1, 1371])
        self.assertIn("100 trapped as expected, 1 never stopped, 1371 not read", out)

    def test_messages_cannot_become_markup_or_terminal_controls(self):
        error = {"message": "<script>alert(1)</script>\x1b[2J", "causes": []}
        text = document("n1", passed=False, cards=[{"device": "/dev/ipu0", "passed": False,
                                                    "error": error, "stages": []}]).encode()
        status, out, _ = run("--now", NOW, "--format", "html", "-", stdin=text)
        self.assertEqual(status, 1)
        self.assertNotIn("<script", out)
        self.assertIn("&lt;script&gt;alert(1)&lt;/script&gt;", out)
        status, out, _ = run("--now", NOW, "-", stdin=text)
        self.assertNotIn("\x1b", out)


class BadInput(unittest.TestCase):
    """Each bad input is one line naming the file, exit status 2, and the
    report is still made of the good ones."""

    def check(self, content, line, name="bad.json"):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, name)
            if callable(content):
                content(path)
            else:
                with open(path, "wb") as f:
                    f.write(content if isinstance(content, bytes) else content.encode())
            good = os.path.join(d, "good.json")
            with open(good, "w") as f:
                f.write(document("n1"))
            status, out, err = run("--now", NOW, path, good, cwd=d)
        self.assertEqual(status, 2, err)
        self.assertEqual(err, f"breakcheck-fleet-report: {path}: {line}\n")
        self.assertTrue(out.startswith("hosts expected 1, reporting 1, passed 1,"), out)

    def test_every_bad_input_gets_its_line(self):
        deep = '{"host": "n2", "cards": ' + "[" * 100 + "]" * 100 + "}"
        cases = [
            ("", "empty: no breakcheck result"),
            ("  \n\t\n", "empty: no breakcheck result"),
            ('{"host": "n2", "cards": [{"device": "/dev/ip', "not JSON at line 1 column 37: "
             "Unterminated string"),
            ("{\"host\": \"n2\",\n  \"cards\": []", "not JSON at line 2 column 14: "
             "Expecting ',' delimiter"),
            (b"\xff\xfe{}", "not UTF-8 text (byte 0)"),
            (deep, "nested deeper than 32 levels (line 1)"),
            (document("n2", cards={"device": "/dev/ipu0"}), "document 1: cards is not an array"),
            (document("n2", cards=["/dev/ipu0"]), "document 1: cards[0] is not an object"),
            (document("n2", cards=[{"device": "/dev/ipu0", "passed": "yes", "error": None}]),
             "document 1: cards[0].passed is not true or false"),
            (document("n2", cards=[{"device": "/dev/ipu0", "passed": True,
                                    "error": {"message": "x"}}]),
             "document 1: cards[0] passed and error disagree"),
            (document("n2", tiles="all", cards=[{"device": "/dev/ipu0", "passed": False,
                                                 "error": {"message": "x"}, "tiles_checked": 1472,
                                                 "tiles_trapped": 1471,
                                                 "failing_tiles": [{"tile": 1472}]}]),
             "document 1: cards[0].failing_tiles[0].tile is not a whole number from 0 to 1471"),
            (document("n2").replace('"version": "0.1.0"', '"version": NaN'),
             "document 1: NaN is not a number JSON allows"),
            (document("n2").replace('"schema_version": 1', '"schema_version": Infinity'),
             "document 1: Infinity is not a number JSON allows"),
            (document("n2").replace('"schema_version": 1', '"schema_version": 1e999'),
             "document 1: 1e999 is out of range"),
            (document("n2").replace('"schema_version": 1', '"schema_version": 2'),
             "document 1: schema_version 2 is not one this report reads (1)"),
            (document("n2").replace('"tool": "breakcheck"', '"tool": "breakcheck", '
                                                            '"tool": "other"'),
             "document 1: key \"tool\" appears twice"),
            (document(""), "document 1: host is not a non-empty string"),
            (document("n2; reboot"), "document 1: host \"n2; reboot\" is not a host name"),
            (document("n2", end_time="yesterday"), "document 1: end_time is not an RFC 3339 time"),
            ("[1, 2]", "document 1 is not a JSON object"),
            (document("n2") + "\n7", "document 2 is not a JSON object"),
            (json.dumps({"host": "n2"}), "document 1: cards is missing"),
            (document("n2", version="\ud800"),
             "document 1: version holds a lone UTF-16 surrogate"),
        ]
        for content, line in cases:
            with self.subTest(line=line):
                self.check(content, line)

    def test_files_that_are_not_results(self):
        with tempfile.TemporaryDirectory() as d:
            big = os.path.join(d, "big")
            with open(big, "wb") as f:
                f.truncate((64 << 20) + 1)
            fifo = os.path.join(d, "fifo")
            os.mkfifo(fifo)
            for path, line in [(big, "larger than 64 MiB"), (fifo, "not a regular file"),
                               ("/dev/zero", "not a regular file"), (d, "a directory"),
                               (os.path.join(d, "none"), "No such file or directory")]:
                with self.subTest(path=path):
                    good = os.path.join(d, "good.json")
                    with open(good, "w") as f:
                        f.write(document("n1"))
                    status, out, err = run("--now", NOW, path, good, cwd=d)
                    self.assertEqual(status, 2)
                    self.assertEqual(err, f"breakcheck-fleet-report: {path}: {line}\n")
                    self.assertTrue(out.startswith("hosts expected 1, reporting 1,"), out)

    def test_standard_input_is_bounded_too(self):
        status, out, err = run("-", stdin=b" " * ((64 << 20) + 1))
        self.assertEqual(status, 2)
        self.assertEqual(err, "breakcheck-fleet-report: standard input: larger than 64 MiB\n")

    def test_a_host_twice_keeps_the_later_result(self):
        later = document("n1", end_time="2027-01-03T11:59:59.900Z", passed=False,
                         cards=[{"device": "/dev/ipu0", "passed": False,
                                 "error": {"message": "later"}, "stages": []}])
        status, out, err = run("--now", NOW, "-", stdin=(later + document("n1")).encode())
        self.assertEqual(status, 2)
        self.assertEqual(err, "breakcheck-fleet-report: standard input: host n1 reported again "
                              "(also in standard input); the later result is kept\n")
        self.assertIn("later", out)

    def test_bad_expected_hosts(self):
        with tempfile.TemporaryDirectory() as d:
            hosts = os.path.join(d, "hosts")
            for content, line in [("# nobody\n", "no host names"),
                                  ("n1\nn 2\n", "line 2: \"n 2\" is not a host name")]:
                with self.subTest(line=line):
                    with open(hosts, "w") as f:
                        f.write(content)
                    status, _, err = run("--expect-hosts", hosts, *RESULTS)
                    self.assertEqual(status, 2)
                    self.assertEqual(err, f"breakcheck-fleet-report: {hosts}: {line}\n")

    def test_a_bad_command_line(self):
        usage = ("usage: breakcheck-fleet-report [--expect-hosts FILE] "
                 "[--format text|json|html]\n")
        for arguments, line in [((), "no RESULT file given"),
                                (("--format", "xml", "r"), "--format wants text, json or html, "
                                                           "not 'xml'"),
                                (("--colour", "r"), "unknown option '--colour'"),
                                (("-o", "r"), "unknown option '-o'"),
                                (("--output",), "option --output needs a value"),
                                (("--now", "noon", "r"), "--now wants an RFC 3339 time, not "
                                                         "'noon'")]:
            with self.subTest(arguments=arguments):
                status, out, err = run(*arguments)
                self.assertEqual((status, out), (2, ""))
                self.assertEqual(err, f"breakcheck-fleet-report: {line}\n{usage}")


if __name__ == "__main__":
    unittest.main()
