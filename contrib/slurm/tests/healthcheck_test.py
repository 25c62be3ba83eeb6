"""The health check's own decisions, without Slurm: its configuration file,
the command it runs, the reason it gives and its verdict on a result.
(cluster_test.sh runs it under a real slurmd.)"""

import importlib.machinery
import importlib.util
import os
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def load(name, path):
    loader = importlib.machinery.SourceFileLoader(name, path)
    spec = importlib.util.spec_from_loader(name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


healthcheck = load("healthcheck", os.path.join(HERE, "..", "healthcheck"))
fleet_report = load("fleet_report", os.path.join(HERE, "..", "fleet-report"))

MINIMAL = "CONFIG=/etc/c600.ipucfg\nSDK=/opt/sdk\n"


class ConfigTest(unittest.TestCase):
    def test_defaults_fill_what_the_file_leaves_out(self):
        config = healthcheck.parse_config(MINIMAL, "f")
        self.assertEqual(config["BREAKCHECK"], "/usr/bin/breakcheck")
        self.assertEqual(config["RUNTIME_ROOT"], "/usr/share/breakcheck")
        self.assertEqual(config["DEVICES"], "all")

    def test_values_are_taken_verbatim_never_expanded(self):
        config = healthcheck.parse_config(
            MINIMAL + "# a comment\n\nMETRICS=\"/var/$(reboot)/b c.prom\"\n"
                      "SCONTROL='/usr/bin/scontrol'\n", "f")
        self.assertEqual(config["METRICS"], "/var/$(reboot)/b c.prom")
        self.assertEqual(config["SCONTROL"], "/usr/bin/scontrol")

    def test_bad_files_name_the_fault(self):
        cases = [
            ("SDK=/opt/sdk\n", "f: CONFIG is not set"),
            (MINIMAL + "WAIT=5s\n", "f: WAIT must be a whole number of seconds, not '5s'"),
            (MINIMAL + "WAIT=60\nTIMEOUT=60\n", "f: TIMEOUT (60) must exceed WAIT (60)"),
            (MINIMAL + "DEVICE=/dev/ipu0\n", "f:3: expected one of"),
            (MINIMAL + "export PATH\n", "f:3: expected one of"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                with self.assertRaises(healthcheck.SetupError) as raised:
                    healthcheck.parse_config(text, "f")
                self.assertIn(message, str(raised.exception))


class CommandTest(unittest.TestCase):
    def test_every_card_waits_and_writes_metrics(self):
        config = healthcheck.parse_config(MINIMAL + "WAIT=7\nMETRICS=/m.prom\n", "f")
        self.assertEqual(healthcheck.breakcheck_command(config),
                         ["/usr/bin/breakcheck", "--format", "json", "--wait", "7",
                          "--metrics", "/m.prom", "--all-devices", "--",
                          "/etc/c600.ipucfg", "/opt/sdk"])

    def test_named_devices_and_a_config_path_that_looks_like_an_option(self):
        config = healthcheck.parse_config(
            "CONFIG=-odd.ipucfg\nSDK=/opt/sdk\nDEVICES=/dev/ipu0  /dev/ipu3\n", "f")
        command = healthcheck.breakcheck_command(config)
        self.assertEqual(command[-7:], ["--device", "/dev/ipu0", "--device", "/dev/ipu3", "--",
                                        "-odd.ipucfg", "/opt/sdk"])


def card(device, error=None):
    if error is None:
        return {"device": device, "passed": True}
    return {"device": device, "passed": False, "error": {"message": error, "causes": []}}


class VerdictTest(unittest.TestCase):
    def test_verdicts(self):
        held0 = "device /dev/ipu0 is held by another probe"
        cases = [
            ("all pass", {"cards": [card("/dev/ipu0"), card("/dev/ipu1")]}, 0, ("pass", None)),
            ("one fails", {"cards": [card("/dev/ipu0"), card("/dev/ipu1", "memory-resident trap timed out")]},
             1, ("fail", "breakcheck: /dev/ipu1: memory-resident trap timed out")),
            ("held only", {"cards": [card("/dev/ipu0", held0), card("/dev/ipu1")]}, 1,
             ("held", ["/dev/ipu0"])),
            ("held and a failure", {"cards": [card("/dev/ipu0", held0), card("/dev/ipu1", "bad")]},
             1, ("fail", "breakcheck: /dev/ipu1: bad")),
            # Another device's held message is no excuse for this one.
            ("held message of another device",
             {"cards": [card("/dev/ipu1", held0)]}, 1,
             ("fail", "breakcheck: /dev/ipu1: " + held0)),
            ("before any card", {"cards": [], "error": {"message": "read c600.ipucfg"}}, 1,
             ("fail", "breakcheck: read c600.ipucfg")),
        ]
        for name, document, status, verdict in cases:
            with self.subTest(name):
                self.assertEqual(healthcheck.judge(document, status), verdict)

    def test_a_result_that_contradicts_itself_is_not_believed(self):
        for document, status in [({"cards": []}, 0), ({"cards": [card("/dev/ipu0")]}, 1),
                                 ({"error": {"message": "x"}}, 1)]:
            with self.subTest(document=document, status=status):
                with self.assertRaises(healthcheck.SetupError):
                    healthcheck.judge(document, status)

    def test_the_reason_is_one_line_of_printable_text(self):
        document = {"cards": [card("/dev/ipu0", "bad\n\"answer\"\t$(reboot)\x1b[2J; state=resume")]}
        _, reason = healthcheck.judge(document, 1)
        self.assertEqual(reason, "breakcheck: /dev/ipu0: bad \"answer\" $(reboot) [2J; state=resume")
        _, reason = healthcheck.judge({"cards": [card("/dev/ipu0", "x" * 500)]}, 1)
        self.assertEqual(len(reason), healthcheck.REASON_LIMIT)
        self.assertTrue(reason.endswith("..."))


class FleetReportTest(unittest.TestCase):
    def test_documents_one_after_another_merge_by_host(self):
        text = ('{"host": "b", "cards": [{"device": "/dev/ipu0", "passed": true}]}\n'
                '{"host": "a", "cards": [{"device": "/dev/ipu0", "passed": false,'
                ' "error": {"message": "memory-resident trap timed out"}}]}')
        report = fleet_report.merge([("in", text)])
        self.assertEqual(list(report["hosts"]), ["a", "b"])
        self.assertEqual(report["summary"], {
            "hosts": 2, "passed_hosts": 1, "failed_hosts": ["a"], "cards": 2,
            "failed_cards": [{"host": "a", "device": "/dev/ipu0",
                              "error": "memory-resident trap timed out"}]})

    def test_input_that_is_not_one_result_per_host(self):
        cases = [
            ("", "no breakcheck result"),
            ('{"host": "a", "cards": []} {"host": "a", "cards": []}', "host a reported twice"),
            ('{"cards": []}', "a document without a host name"),
            ('{"host": "a"', "not a JSON document"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                with self.assertRaises(fleet_report.InputError) as raised:
                    fleet_report.merge([("in", text)])
                self.assertIn(message, str(raised.exception))


if __name__ == "__main__":
    unittest.main()
