"""The health check's own decisions, without Slurm: its configuration file,
the command it runs, the reason it gives, its verdict on a result, and how it
ends a probe. (cluster_test.sh runs it under a real slurmd.)"""

import importlib.machinery
import importlib.util
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
HEALTHCHECK = os.path.join(HERE, "..", "healthcheck")


def load(name, path):
    loader = importlib.machinery.SourceFileLoader(name, path)
    spec = importlib.util.spec_from_loader(name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


healthcheck = load("healthcheck", HEALTHCHECK)

MINIMAL = "CONFIG=/etc/c600.ipucfg\nSDK=/opt/sdk\n"


def parse(text):
    return healthcheck.parse_config(text.encode("utf-8") if isinstance(text, str) else text, "f")


class ConfigTest(unittest.TestCase):
    def test_defaults_fill_what_the_file_leaves_out(self):
        config = parse(MINIMAL)
        self.assertEqual(config["BREAKCHECK"], "/usr/bin/breakcheck")
        self.assertEqual(config["RUNTIME_ROOT"], "/usr/share/breakcheck")
        self.assertEqual(config["DEVICES"], ["all"])
        self.assertEqual((config["WAIT"], config["DEADLINE"]), (10, 50))
        self.assertEqual(config["STATE_DIR"], "/var/lib/breakcheck")
        self.assertIsNone(config["EXPECT_CARDS"])
        self.assertEqual(config["BREAKCHECK_ARGS"], [])
        self.assertEqual(config["ALLOCATED"], "skip")

    def test_the_default_deadline_is_below_slurmds_kill(self):
        self.assertLess(parse(MINIMAL)["DEADLINE"] + healthcheck.TERM_GRACE, 60)

    def test_values_are_taken_verbatim_never_expanded(self):
        config = parse(MINIMAL + "# a comment\n\nMETRICS=\"/var/$(reboot)/b c.prom\"\n"
                                 "SCONTROL='/usr/bin/scontrol'\n"
                                 "BREAKCHECK_ARGS=--jobs 2 --fault 'a b' \"$(reboot)\"\n")
        self.assertEqual(config["METRICS"], "/var/$(reboot)/b c.prom")
        self.assertEqual(config["SCONTROL"], "/usr/bin/scontrol")
        self.assertEqual(config["BREAKCHECK_ARGS"], ["--jobs", "2", "--fault", "a b", "$(reboot)"])

    def test_every_bad_value_names_its_line_and_key(self):
        cases = [
            ("SDK=/opt/sdk\n", "f: CONFIG is not set"),
            (MINIMAL + "WAIT=5s\n", "f:3: WAIT must be a whole number from 0 to 3600, not '5s'"),
            # Digits of other scripts, superscripts: str.isdigit takes them, int() may not.
            (MINIMAL + "EXPECT_CARDS=\u0663\n",
             "f:3: EXPECT_CARDS must be a whole number from 1 to 4096, not '\u0663'"),
            (MINIMAL + "WAIT=\u00b2\n", "f:3: WAIT must be a whole number"),
            (MINIMAL + "DEADLINE=99999999999999999999\n", "f:3: DEADLINE must be a whole number"),
            (MINIMAL + "DEADLINE=3601\n", "f:3: DEADLINE must be from 1 to 3600, not 3601"),
            (MINIMAL + "EXPECT_CARDS=0\n", "f:3: EXPECT_CARDS must be from 1 to 4096, not 0"),
            (MINIMAL + "WAIT=50\nDEADLINE=50\n", "f:3: WAIT (50) must be less than DEADLINE (50)"),
            (MINIMAL + "TILES=every\n", "f:3: TILES must be first or all, not 'every'"),
            (MINIMAL + "ALLOCATED=yes\n", "f:3: ALLOCATED must be skip or probe, not 'yes'"),
            (MINIMAL + "METRICS=m.prom\n", "f:3: METRICS must be an absolute path, not 'm.prom'"),
            (MINIMAL + "DEVICES=ipu0\n", "f:3: DEVICES must be all or absolute device paths"),
            (MINIMAL + "BREAKCHECK_ARGS=--fault 'a\n", "f:3: BREAKCHECK_ARGS is not a word list"),
            (MINIMAL + "BREAKCHECK_ARGS=--jobs 1 --metrics=/x\n",
             "f:3: BREAKCHECK_ARGS may not give --metrics"),
            (MINIMAL + "BREAKCHECK_ARGS=--check-setup\n",
             "f:3: BREAKCHECK_ARGS may not give --check-setup: the check needs a probe's result"),
            (MINIMAL + "DEVICE=/dev/ipu0\n", "f:3: expected KEY=VALUE with KEY one of"),
            (MINIMAL + "export PATH\n", "f:3: expected KEY=VALUE"),
            (MINIMAL + "TIMEOUT=600\n", "f:3: TIMEOUT is no longer read; use DEADLINE"),
            (MINIMAL + "SDK=/opt/other\n", "f:3: SDK is set again (first on line 2)"),
            (MINIMAL + "WAIT=1\0\n", "f:3: a control character in the line"),
            (MINIMAL.encode() + b"SDK=/opt/\xff\n", "f:3: not UTF-8 text"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                with self.assertRaises(healthcheck.ConfigError) as raised:
                    parse(text)
                self.assertIn(message, str(raised.exception))
                self.assertNotIn("\n", str(raised.exception))


class ConfigFileTest(unittest.TestCase):
    """The file itself: only root may have written it."""

    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.directory.name, "healthcheck.conf")
        with open(self.path, "w") as f:
            f.write(MINIMAL)
        os.chmod(self.path, 0o644)

    def tearDown(self):
        self.directory.cleanup()

    def test_a_file_only_root_can_write_is_read(self):
        self.assertEqual(healthcheck.read_config(self.path)["SDK"], "/opt/sdk")

    def test_a_file_others_could_have_written_is_refused(self):
        cases = [
            (lambda: os.chmod(self.path, 0o664), "refused: writable by others than root (mode 0664)"),
            (lambda: os.chmod(self.path, 0o646), "refused: writable by others than root (mode 0646)"),
            (lambda: os.chown(self.path, 65534, -1), "refused: owned by uid 65534, not by root"),
        ]
        if os.geteuid() != 0:
            self.skipTest("needs root to give the file away")
        for spoil, message in cases:
            with self.subTest(message):
                os.chown(self.path, 0, -1)
                os.chmod(self.path, 0o644)
                spoil()
                with self.assertRaises(healthcheck.ConfigError) as raised:
                    healthcheck.read_config(self.path)
                self.assertEqual(str(raised.exception), f"{self.path}: {message}")

    def test_the_command_refuses_with_its_own_status_and_one_line(self):
        os.chmod(self.path, 0o644)
        with open(self.path, "a") as f:
            f.write("EXPECT_CARDS=99999999999999999999999\n")
        cases = [
            (["--config", self.path], 3,
             f"{self.path}:3: EXPECT_CARDS must be a whole number from 1 to 4096, "
             "not '99999999999999999999999'"),
            (["--config", self.path + ".missing"], 3,
             f"read {self.path}.missing: No such file or directory"),
            (["--frobnicate"], 3, "unknown argument '--frobnicate'"),
        ]
        for arguments, status, message in cases:
            with self.subTest(arguments=arguments):
                done = subprocess.run([sys.executable, "-B", HEALTHCHECK, *arguments],
                                      capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(message, done.stderr)

    def test_help_explains_the_check(self):
        done = subprocess.run([sys.executable, "-B", HEALTHCHECK, "--help"],
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0)
        for words in ("--dry-run", "Exit status:", "3  bad configuration", "DEADLINE",
                      "one check runs at a time".capitalize()):
            self.assertIn(words, done.stdout)


class CommandTest(unittest.TestCase):
    def test_every_card_waits_counts_and_writes_metrics(self):
        config = parse(MINIMAL + "WAIT=7\nMETRICS=/m.prom\nEXPECT_CARDS=4\nTILES=all\n"
                                 "BREAKCHECK_ARGS=--jobs 2\n")
        self.assertEqual(healthcheck.breakcheck_command(config),
                         ["/usr/bin/breakcheck", "--jobs", "2", "--format", "json",
                          "--wait", "7", "--metrics", "/m.prom", "--tiles", "all",
                          "--expect-cards", "4", "--all-devices", "--",
                          "/etc/c600.ipucfg", "/opt/sdk"])

    def test_named_devices_and_a_config_path_that_looks_like_an_option(self):
        config = parse("CONFIG=/-odd.ipucfg\nSDK=/opt/sdk\nDEVICES=/dev/ipu0  /dev/ipu3\n")
        command = healthcheck.breakcheck_command(config)
        self.assertEqual(command[-7:], ["--device", "/dev/ipu0", "--device", "/dev/ipu3", "--",
                                        "/-odd.ipucfg", "/opt/sdk"])


class SetupTest(unittest.TestCase):
    """The preflight's first failure but the devices', from what the real
    breakcheck-sim --check-setup prints for each broken setup."""

    sim = os.environ.get("BREAKCHECK_SIM")
    build = os.environ.get("IPU_BUILD_DIR", "build")

    def preflight(self, sdk, *options):
        config = os.path.join(self.build, "examples", "c600.ipucfg")
        with tempfile.TemporaryDirectory() as cache:
            os.chmod(cache, 0o700)
            result = subprocess.run([self.sim, *options, "--check-setup", "--format", "json",
                                     "--", config, sdk], capture_output=True,
                                    env=dict(os.environ, IPU_KERNEL_CACHE=cache), check=False)
        return json.loads(result.stdout), result.returncode

    def test_a_broken_setup_is_named_and_a_missing_card_is_left_to_the_probe(self):
        if not self.sim or not os.path.exists(self.sim):
            self.skipTest("no breakcheck-sim built")
        sdk = os.path.join(self.build, "sdk")
        document, status = self.preflight(sdk)
        self.assertEqual((healthcheck.setup_failure(document), status), (None, 0))
        document, status = self.preflight("/nonexistent-sdk")
        self.assertEqual(status, 1)
        self.assertEqual(healthcheck.setup_failure(document)[0], "popc missing")
        self.assertTrue(healthcheck.setup_failure(document)[1].startswith(
            "setup: popc: /nonexistent-sdk/bin/popc: No such file or directory"))
        # A card that does not open is the probe's to report, as that card.
        document, status = self.preflight(sdk, "--device", "/dev/ipu7")
        self.assertEqual((healthcheck.setup_failure(document), status), (None, 1))
        self.assertEqual(healthcheck.reason("setup: " + "popc missing"),
                         "breakcheck: setup: popc missing")

    def test_output_that_is_no_list_of_checks_is_not_believed(self):
        with self.assertRaises(healthcheck.CheckError):
            healthcheck.setup_failure({"cards": []})


def card(device, error=None):
    if error is None:
        return {"device": device, "passed": True}
    return {"device": device, "passed": False, "error": {"message": error, "causes": []}}


class VerdictTest(unittest.TestCase):
    config = parse("CONFIG=/nonexistent/c600.ipucfg\nSDK=/nonexistent/sdk\n")

    def judge(self, document, status):
        return healthcheck.judge(self.config, document, status)

    def test_verdicts_and_their_reasons(self):
        held0 = "device /dev/ipu0 is held by another probe"
        timeout = "memory-resident trap timed out"
        cases = [
            ("all pass", {"cards": [card("/dev/ipu0"), card("/dev/ipu1")]}, 0,
             ("pass", None, None)),
            ("one fails", {"cards": [card("/dev/ipu0"), card("/dev/ipu1", timeout)]}, 1,
             ("fail", "breakcheck: ipu1: trap timeout", "/dev/ipu1: " + timeout)),
            ("wrong trap", {"cards": [card("/dev/ipu0", "trap 0 did not produce TEXCPT_PBRK0")]},
             1, ("fail", "breakcheck: ipu0: wrong trap",
                 "/dev/ipu0: trap 0 did not produce TEXCPT_PBRK0")),
            ("tiles", {"cards": [card("/dev/ipu2", "3 of 1472 tiles did not trap with "
                                      "TEXCPT_PBRK0")]}, 1,
             ("fail", "breakcheck: ipu2: 3 of 1472 tiles failed",
              "/dev/ipu2: 3 of 1472 tiles did not trap with TEXCPT_PBRK0")),
            ("gone", {"cards": [card("/dev/ipu1", "driver error: open IPU device: No such file "
                                     "or directory (os error 2)")]}, 1,
             ("fail", "breakcheck: ipu1: no card",
              "/dev/ipu1: driver error: open IPU device: No such file or directory (os error 2)")),
            ("busy", {"cards": [card("/dev/ipu1", "driver error: attach IPU: Device or resource "
                                     "busy (os error 16)")]}, 1,
             ("fail", "breakcheck: ipu1: attach IPU: Device or resource busy",
              "/dev/ipu1: driver error: attach IPU: Device or resource busy (os error 16)")),
            ("held only", {"cards": [card("/dev/ipu0", held0), card("/dev/ipu1")]}, 1,
             ("held", ["/dev/ipu0"], None)),
            ("held and a failure", {"cards": [card("/dev/ipu0", held0), card("/dev/ipu1", "bad")]},
             1, ("fail", "breakcheck: ipu1: bad", "/dev/ipu1: bad")),
            # Another device's held message is no excuse for this one.
            ("held message of another device", {"cards": [card("/dev/ipu1", held0)]}, 1,
             ("fail", "breakcheck: ipu1: " + held0, "/dev/ipu1: " + held0)),
            ("a card fewer", {"cards": [card("/dev/ipu0")], "cards_expected": 2,
                              "cards_found": 1}, 1,
             ("fail", "breakcheck: 1 of 2 cards", "1 of 2 expected cards found")),
            ("no card at all", {"cards": [], "error": {"message": "no IPU device found: looked "
                                                       "for /dev/ipuN"}}, 1,
             ("fail", "breakcheck: no card", "no IPU device found: looked for /dev/ipuN")),
            ("no SDK", {"cards": [], "error": {"message": "ELF processing failed: I/O error: "
                                               "No such file or directory (os error 2)"}}, 1,
             ("fail", "breakcheck: setup: no SDK",
              "ELF processing failed: I/O error: No such file or directory (os error 2)")),
            ("no CONFIG", {"cards": [], "error": {"message": "read /nonexistent/c600.ipucfg"}},
             1, ("fail", "breakcheck: setup: no CONFIG", "read /nonexistent/c600.ipucfg")),
            ("metrics not written", {"cards": [card("/dev/ipu0")], "output_errors": [
                {"message": "write metrics /m.prom", "causes": []}]}, 1,
             ("fail", "breakcheck: output: write metrics /m.prom", "write metrics /m.prom")),
            # Stopped by someone else's SIGTERM: no word on the cards.
            ("stopped", {"cards": [card("/dev/ipu0", "stopped by SIGTERM")]}, 143,
             ("stopped", "SIGTERM", None)),
        ]
        for name, document, status, verdict in cases:
            with self.subTest(name):
                self.assertEqual(self.judge(document, status), verdict)

    def test_a_reason_fits_and_names_the_card_in_its_first_20_characters(self):
        long = "driver error: " + "x" * 500
        for device in ("/dev/ipu1", "/dev/ipu12"):
            with self.subTest(device):
                _, why, message = self.judge({"cards": [card(device, long)]}, 1)
                self.assertLess(len(why), 64)
                self.assertTrue(why.endswith("..."))
                self.assertIn(os.path.basename(device), why[:20])
                self.assertEqual(message, f"{device}: {long}")

    def test_a_result_that_contradicts_itself_is_not_believed(self):
        for document, status in [({"cards": []}, 0), ({"cards": [card("/dev/ipu0")]}, 1),
                                 ({"error": {"message": "x"}}, 1)]:
            with self.subTest(document=document, status=status):
                with self.assertRaises(healthcheck.CheckError):
                    self.judge(document, status)

    def test_the_reason_is_one_line_of_printable_text(self):
        document = {"cards": [card("/dev/ipu0", "bad\n\"x\"\t$(reboot)\x1b[2J; state=resume")]}
        _, why, _ = self.judge(document, 1)
        self.assertEqual(why, "breakcheck: ipu0: bad \"x\" $(reboot) [2J; state=resume")

    def test_nodes_with_jobs(self):
        for state, jobs in [("idle", False), ("allocated", True), ("mixed", True),
                            ("completing", True), ("draining", True), ("drained", False),
                            ("allocated*", True), ("mixed+drain", True), ("down*", False),
                            ("idle+drain", False)]:
            with self.subTest(state):
                self.assertEqual(healthcheck.has_jobs(state), jobs)


class EndingTest(unittest.TestCase):
    def test_a_probe_and_everything_it_started_end_with_term_then_kill(self):
        # A "probe" that ignores TERM and leaves a child that would outlive it.
        with tempfile.TemporaryDirectory() as directory:
            pids = os.path.join(directory, "pids")
            script = (f"trap '' TERM; sleep 1000 & echo $! >{pids}; echo $$ >>{pids}; "
                      "while :; do sleep 0.05; done")
            # As the check does: what the probe leaves behind becomes ours to reap.
            healthcheck.become_subreaper()
            process = subprocess.Popen(["sh", "-c", script])

            def recorded():
                with open(pids) as f:
                    return f.read().split()
            while not (os.path.exists(pids) and len(recorded()) == 2):
                time.sleep(0.01)
            healthcheck.end_group(process)
            for pid in recorded():
                with self.subTest(pid=pid):
                    with self.assertRaises(ProcessLookupError):
                        os.kill(int(pid), 0)


class EndedFromOutsideTest(unittest.TestCase):
    """However the check ends, its probe ends with it: real signals to a real check."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("the configuration must be owned by root")
        self.directory = tempfile.TemporaryDirectory()
        d = self.directory.name
        self.pids = os.path.join(d, "pids")
        # A breakcheck that never answers, with a child of its own; it records
        # its pid, its child's and its process group.
        self.hang = os.path.join(d, "hang")
        with open(self.hang, "w") as f:
            f.write(f"#!/bin/sh\nsleep 1000 &\necho $! $$ $(ps -o pgid= -p $$) >{self.pids}\nwait\n")
        os.chmod(self.hang, 0o755)
        self.conf = os.path.join(d, "healthcheck.conf")
        with open(self.conf, "w") as f:
            f.write(f"BREAKCHECK={self.hang}\nCONFIG={d}/c\nSDK={d}/sdk\nRUNTIME_ROOT={d}\n"
                    f"DEADLINE=60\nWAIT=1\nALLOCATED=probe\nSTATE_DIR={d}/state\n"
                    f"LOG={d}/log\nMETRICS={d}/m.prom\nKERNEL_CACHE={d}/cache\n")
        os.chmod(self.conf, 0o644)

    def tearDown(self):
        self.directory.cleanup()

    def start(self):
        # Its own process group, as slurmd gives it.
        check = subprocess.Popen([sys.executable, "-B", HEALTHCHECK, "--config", self.conf,
                                  "--dry-run"], start_new_session=True,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while not os.path.exists(self.pids) or len(open_words(self.pids)) < 3:
            time.sleep(0.01)
        child, probe, group = (int(w) for w in open_words(self.pids))
        return check, [child, probe], group

    def assert_gone(self, pids):
        for pid in pids:
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                try:
                    os.kill(pid, 0)
                except ProcessLookupError:
                    break
                # A zombie of init's still answers for a moment.
                time.sleep(0.02)
            else:
                self.fail(f"process {pid} outlived the check")

    def test_the_probe_runs_in_the_checks_process_group(self):
        check, pids, group = self.start()
        self.assertEqual(group, check.pid)
        os.killpg(check.pid, signal.SIGKILL)
        check.wait()
        self.assert_gone(pids)

    def test_a_term_to_the_check_ends_the_probe_and_its_children(self):
        check, pids, _ = self.start()
        os.kill(check.pid, signal.SIGTERM)
        self.assertEqual(check.wait(timeout=30), 128 + signal.SIGTERM)
        self.assert_gone(pids)

    def test_a_kill_to_the_check_alone_ends_the_probe(self):
        check, pids, _ = self.start()
        os.kill(check.pid, signal.SIGKILL)
        check.wait()
        # The probe has the parent-death signal; its own child is the probe's.
        self.assert_gone(pids[1:])
        os.kill(pids[0], signal.SIGKILL)


def open_words(path):
    with open(path) as f:
        return f.read().split()


class HeldTest(unittest.TestCase):
    """A card another probe holds: the real check, dry, on breakcheck-sim's
    held cards (the card's clock is simulated, so a wait costs no time)."""

    sim = os.environ.get("BREAKCHECK_SIM")
    build = os.environ.get("IPU_BUILD_DIR", "build")

    def setUp(self):
        if not self.sim or not os.path.exists(self.sim):
            self.skipTest("no breakcheck-sim built")
        if os.geteuid() != 0:
            self.skipTest("the configuration must be owned by root")
        self.directory = tempfile.TemporaryDirectory()
        self.conf = os.path.join(self.directory.name, "healthcheck.conf")

    def tearDown(self):
        self.directory.cleanup()

    def check(self, arguments, settings=""):
        d = self.directory.name
        with open(self.conf, "w") as f:
            f.write(f"BREAKCHECK={os.path.abspath(self.sim)}\nBREAKCHECK_ARGS={arguments}\n"
                    f"CONFIG={os.path.abspath(self.build)}/examples/c600.ipucfg\n"
                    f"SDK={os.path.abspath(self.build)}/sdk\nRUNTIME_ROOT={os.getcwd()}\n"
                    f"STATE_DIR={d}/state\nLOG={d}/log\nMETRICS={d}/m.prom\n"
                    f"KERNEL_CACHE={d}/cache\nSINFO=/bin/false\n{settings}")
        os.chmod(self.conf, 0o644)
        done = subprocess.run([sys.executable, "-B", HEALTHCHECK, "--config", self.conf,
                               "--dry-run"], capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, SLURMD_NODENAME="n1"))
        return done.returncode, [line for line in done.stdout.splitlines()
                                 if line.startswith("would ")]

    def test_the_second_look_drains_a_card_still_held_and_passes_one_let_go(self):
        # WAIT=10, DEADLINE=50: the second look waits what is left, less its margin.
        status, told = self.check("--cards 2 --fault ipu1:held=1000")
        self.assertEqual(status, 1)
        self.assertEqual(len(told), 1)
        self.assertRegex(told[0], r"^would drain node n1: breakcheck: ipu1: held \(/dev/ipu1: "
                         r"device /dev/ipu1 is held by another probe, still after "
                         r"(3[0-9]|4[0-9]) s of waiting\)$")
        # Held past WAIT, let go during the second look: a pass.
        self.assertEqual(self.check("--cards 2 --fault ipu1:held=25"),
                         (0, ["would leave node n1 as it is (unknown)"]))
        with open(os.path.join(self.directory.name, "log")) as f:
            self.assertRegex(f.read(), r"/dev/ipu1 held by another probe after 10 s; "
                             r"probing again, waiting up to [0-9]+ s")

    def test_with_no_time_for_a_second_look_a_card_held_at_two_checks_in_a_row_drains(self):
        tight = "WAIT=5\nDEADLINE=6\n"
        held1, held0 = "--cards 2 --fault ipu1:held=1000", "--cards 2 --fault ipu0:held=1000"
        drain = ("would drain node n1: breakcheck: ipu1: held (/dev/ipu1: device /dev/ipu1 is "
                 "held by another probe at two checks in a row)")
        # In order: (BREAKCHECK_ARGS, exit status, what it would tell Slurm).
        steps = [
            (held1, 2, []),
            (held1, 1, [drain]),
            (held1, 1, [drain]),
            ("--cards 2", 0, ["would leave node n1 as it is (unknown)"]),
            # A pass in between: the next hold is a first one again.
            (held1, 2, []),
            # Another card held: it is that card's first time.
            (held0, 2, []),
            (held1, 2, []),
        ]
        for number, (arguments, status, told) in enumerate(steps):
            with self.subTest(step=number, arguments=arguments):
                self.assertEqual(self.check(arguments, tight), (status, told))
        self.check("--cards 2", tight)
        self.assertNotIn("held.json", os.listdir(os.path.join(self.directory.name, "state")))


class LastResultTest(unittest.TestCase):
    def test_the_last_result_replaces_the_one_before_and_leaves_nothing_beside_it(self):
        with tempfile.TemporaryDirectory() as directory:
            config = {"STATE_DIR": directory}
            healthcheck.keep_last_result(config, {"passed": False})
            healthcheck.keep_last_result(config, {"passed": True})
            self.assertEqual(os.listdir(directory), ["last.json"])
            with open(os.path.join(directory, "last.json")) as f:
                self.assertEqual(json.load(f), {"passed": True})
            self.assertEqual(os.stat(os.path.join(directory, "last.json")).st_mode & 0o777, 0o644)


if __name__ == "__main__":
    unittest.main()
