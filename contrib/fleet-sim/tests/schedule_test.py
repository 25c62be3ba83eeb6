"""fleet-sim's own decisions, without a fleet: the schedule it accepts and
the one it refuses with its line, and how it judges what it saw: which
drain and alert answer an event, which come late, and which no event
explains. (fleet_sim_test.sh runs the whole fleet.)"""

import importlib.machinery
import importlib.util
import os
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FLEET_SIM = os.path.join(HERE, "..", "fleet-sim")


def load(name, path):
    loader = importlib.machinery.SourceFileLoader(name, path)
    spec = importlib.util.spec_from_loader(name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


fleet_sim = load("fleet_sim", FLEET_SIM)


def schedule(text, nodes=10, cards=2, interval=10, duration=200):
    return fleet_sim.parse_schedule(text, "f", nodes, cards, interval, duration)


def summary(events):
    return [(e.line, e.node, e.action(), e.at, e.cleared) for e in events]


class ScheduleTest(unittest.TestCase):
    def test_what_each_line_becomes(self):
        cases = [
            ("10 n1 fault ipu1:hanging-tile=5 for 30",
             [(1, "n1", "fault ipu1:hanging-tile=5", 10, 40)]),
            ("# a comment\n\n10s n3-n4 remove for 25  # two nodes\n",
             [(3, "n3", "remove 1", 10, 35), (3, "n4", "remove 1", 10, 35)]),
            ("10 n2 break-sdk\n40 n2 clear\n", [(1, "n2", "break-sdk", 10, 40)]),
            # A clear of all clears what runs; lines of one time keep their order.
            ("10 n1,n5 remove\n10 n2 break-sdk\n1m all clear\n",
             [(1, "n1", "remove 1", 10, 60), (1, "n5", "remove 1", 10, 60),
              (2, "n2", "break-sdk", 10, 60)]),
            ("10 n1 break-sdk\n", [(1, "n1", "break-sdk", 10, None)]),
            # A node is free again two intervals after its clear.
            ("10 n1 remove for 20\n50 n1 break-sdk for 20\n",
             [(1, "n1", "remove 1", 10, 30), (2, "n1", "break-sdk", 50, 70)]),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(summary(schedule(text)), expected)

    def test_a_share_takes_free_nodes_and_the_same_ones_every_run(self):
        text = "10 n1,n2 remove for 30\n10 50% fault ipu0:trap=0 for 30\n"
        shared = [e.node for e in schedule(text, nodes=4) if e.line == 2]
        self.assertEqual(sorted(shared), ["n3", "n4"])
        text = "10 10% fault ipu0:trap=0 for 30\n"
        picked = [e.node for e in schedule(text, nodes=200)]
        self.assertEqual(len(picked), 20)
        self.assertEqual(picked, [e.node for e in schedule(text, nodes=200)])
        self.assertNotEqual(picked, [f"n{i}" for i in range(1, 21)])
        # Wherever the file lies, and whatever comments it gains.
        moved = fleet_sim.parse_schedule("# a comment\n" + text, "elsewhere", 200, 2, 10, 200)
        self.assertEqual([e.node for e in moved], picked)

    def test_a_held_card_has_the_budget_of_any_other_fault(self):
        held, = schedule("10 n1 fault ipu0:held=1000 for 20")
        hung, = schedule("10 n1 fault ipu1:hanging-tile=5 for 20")
        self.assertEqual((held.budget(10), hung.budget(10)), (20, 20))
        self.assertEqual(held.expected_alert(), ("BreakcheckCardFailed", "/dev/ipu0"))

    def test_what_each_kind_drains_and_alerts_with(self):
        cases = [
            ("fault ipu1:hanging-tile=5", "breakcheck: ipu1: 1 of 1472 tiles failed",
             ("BreakcheckCardFailed", "/dev/ipu1")),
            ("fault trap=0", "breakcheck: ipu0: wrong trap", ("BreakcheckCardFailed", "/dev/ipu0")),
            ("remove 2", "breakcheck: 2 of 4 cards", ("BreakcheckCardMissing", None)),
            ("break-sdk", "breakcheck: setup: popc missing", ("BreakcheckRunFailed", None)),
        ]
        for action, reason, alert in cases:
            with self.subTest(action):
                event, = schedule(f"10 n1 {action} for 30", cards=4)
                self.assertTrue(event.expected_reason(4).match(reason))
                self.assertEqual(event.expected_alert(), alert)
        removed, = schedule("10 n1 remove 2 for 30", cards=4)
        self.assertFalse(removed.expected_reason(4).match("breakcheck: 3 of 4 cards"))

    def test_every_bad_line_is_refused_with_its_line(self):
        cases = [
            ("10 n11 remove for 30", "f:1: n11 is not within n1 to n10"),
            ("10 m1 remove", "f:1: 'm1' is no node (n1 to n10, n3-n5, 10%, all)"),
            ("10 n1", "f:1: expected TIME TARGET ACTION [for DURATION]"),
            ("x n1 remove", "f:1: 'x' is no time (seconds: 30, 30s, 1.5m)"),
            ("10 n1 fault ipu9:trap=0", "f:1: the nodes have ipu0 to ipu1, not ipu9"),
            ("10 n1 fault", "f:1: fault takes one [ipuN:]NAME[=VALUE] of breakcheck-sim, "
                            "such as ipu1:hanging-tile=5"),
            ("10 n1 remove 2", "f:1: a node of 2 cards keeps at least one; remove at most 1"),
            ("10 n1 remove x", "f:1: remove takes a number of cards, or none for one"),
            ("10 n1 break-sdk now", "f:1: break-sdk takes nothing after it"),
            ("10 n1 explode", "f:1: unknown action 'explode' (fault, remove, break-sdk, clear)"),
            ("10 n1 remove for 5", "f:1: remove 1 on n1 lasts 5 s, less than the 20 s its node "
                                   "has to drain and alert in; give it at least that"),
            ("10 n1 fault ipu0:held=9 for 15", "f:1: fault ipu0:held=9 on n1 lasts 15 s, less "
                                               "than the 20 s its node has to drain and alert in"),
            ("10 n1 remove\n15 n1 clear", "f:2: the clear of n1 comes 5 s after its remove 1, "
                                          "less than the 20 s its node has to drain and alert in"),
            ("10 n1 remove for 30\n20 n1 break-sdk", "f:2: n1 still has the event of line 1"),
            ("10 n1 remove for 30\n45 n1 break-sdk",
             "f:2: n1 was cleared less than two intervals before (it is free from 60 s)"),
            ("10 n1 clear", "f:1: n1 has no event to clear"),
            ("10 10% clear", "f:1: clear names its nodes or all, not a share"),
            ("10 n1 clear for 20", "f:1: a clear lasts no time"),
            ("10 0% remove", "f:1: a share is more than 0% and at most 100%, not 0%"),
            ("10 n1 remove for 30\n20 100% break-sdk for 30",
             "f:2: 100% is 10 nodes, but only 9 are free at 20 s"),
            ("300 n1 remove", "f:1: 300 is not within the --duration of 200 s"),
            ("# nothing\n", "f: no event in the schedule"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                with self.assertRaises(fleet_sim.UsageError) as raised:
                    schedule(text)
                self.assertTrue(str(raised.exception).startswith(message),
                                str(raised.exception))


def fleet_of(events, interval=10, cards=2):
    for event in events:
        event.clear_applied = event.cleared
    return types.SimpleNamespace(interval=interval, cards=cards, events=events)


def alert(name, instance, device=None):
    labels = {"alertname": name, "instance": instance, "job": "node"}
    if device:
        labels["device"] = device
    return {"labels": labels, "state": "firing"}


class JudgementTest(unittest.TestCase):
    """What fleet-sim makes of what it saw, from a record of states and alerts."""

    def judge(self, text, states, snapshots, duration=100):
        fleet = fleet_of(schedule(text, duration=duration))
        record = fleet_sim.Record([f"n{i}" for i in range(1, 11)])
        for t, node, state, reason in states:
            record.node_state(t, node, state, reason)
        for t, firing in snapshots:
            record.firing(t, firing)
        return fleet_sim.analyse(fleet, record, duration)

    def test_answered_missed_late_and_unexplained(self):
        text = ("10 n1 fault ipu1:trap=0 for 30\n"
                "10 n2 remove for 30\n"
                "10 n3 fault ipu0:held=1000 for 40\n"
                "10 n6 break-sdk for 30\n")
        states = [
            (12, "n1", "drained", "breakcheck: ipu1: wrong trap"), (43, "n1", "idle", "none"),
            # n3's held card drains it at the third check, late.
            (41, "n3", "drained", "breakcheck: ipu0: held"), (52, "n3", "idle", "none"),
            # n6 drains for something else than its SDK.
            (15, "n6", "drained", "breakcheck: ipu1: trap timeout"), (45, "n6", "idle", "none"),
            # n4 had no event.
            (20, "n4", "drained", "breakcheck: ipu0: trap timeout"), (30, "n4", "idle", "none"),
            (25, "n5", "idle*", "none"),
        ]
        snapshots = [
            (14, [alert("BreakcheckCardFailed", "n1", "/dev/ipu1"),
                  alert("BreakcheckRunFailed", "n1")]),
            (30, [alert("BreakcheckCardFailed", "n1", "/dev/ipu1"),
                  alert("BreakcheckRunFailed", "n1"), alert("BreakcheckRunFailed", "n7"),
                  alert("BreakcheckCardFailed", "n3", "/dev/ipu0")]),
            (45, [alert("BreakcheckRunFailed", "n1")]),
            (46, []),
        ]
        rows, false_drains, false_alerts, other_states = self.judge(text, states, snapshots)
        by_node = {row["node"]: row for row in rows}
        n1 = by_node["n1"]
        self.assertEqual((n1["drained_after"], n1["alerted_after"], n1["resumed_after"],
                          n1["resolved_after"], n1["problems"]), (2, 4, 3, 6, []))
        self.assertEqual(by_node["n2"]["problems"], ["not drained", "not alerted"])
        self.assertEqual(by_node["n3"]["problems"], ["drained late"])
        self.assertEqual((by_node["n6"]["problems"], by_node["n6"]["reason"]),
                         (["drained for another reason", "not alerted"],
                          "breakcheck: ipu1: trap timeout"))
        self.assertEqual([(d["node"], d["at"]) for d in false_drains], [("n4", 20)])
        self.assertEqual([(a["labels"]["instance"], a["at"]) for a in false_alerts], [("n7", 30)])
        self.assertEqual([(s["node"], s["state"]) for s in other_states], [("n5", "idle*")])

    def test_a_node_still_drained_or_alerting_after_its_clear_has_not_recovered(self):
        text = "10 n1 remove for 30\n"
        states = [(12, "n1", "drained", "breakcheck: 1 of 2 cards")]
        snapshots = [(14, [alert("BreakcheckCardMissing", "n1")])]
        rows, false_drains, false_alerts, _ = self.judge(text, states, snapshots)
        self.assertEqual(rows[0]["problems"], ["not resumed", "alert not resolved"])
        self.assertEqual(rows[0]["problem_kinds"], ["unrecovered"])
        self.assertEqual((false_drains, false_alerts), ([], []))
        # A clear too close to the end to have been given two intervals is not judged.
        rows, _, _, _ = self.judge(text, states, snapshots, duration=55)
        self.assertEqual(rows[0]["problems"], [])


if __name__ == "__main__":
    unittest.main()
