#!/usr/bin/env python3
"""The demo's story, table and picture, from a recorded run (no lab needed):

    picture_test.py CASE      (one ctest entry per case; exit 0 passed)

The picture is rendered to PNG with rsvg-convert, as a reader's viewer would."""

import io
import os
import re
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "lab"))

import demo  # noqa: E402
import palisade_lab as L  # noqa: E402

NS = "{http://www.w3.org/2000/svg}"
FIGURES = {
    "ip_block": [(6.2, "drop in force 2.1 s after the outside host began to answer"),
                 (31.0, "drop lifted 4.8 s after the outside host stopped")],
    "card_block": [(12.0, "links down; the block marker says since when: 2026-12-25 09:30:12"),
                   (44.5, "links up 1.9 s after the check-in"),
                   (60.2, "enable runs at 0.0, 5.0, 10.0, 15.0 s")],
}


# (seconds from the scenario's start, kind, text), as a real run records them: events at the
# same moment, and the lab's tear-down after the verdict.
RECORDED = {
    "ip_block": (100.0, [
        (0.0, "scenario", "scenario ip_block: ..."),
        (0.5, "lab", "lab built: client behind gateway A"),
        (4.1, "outside-up", "outside host up"),
        (6.2, "detect", "detection: the ping probe got an answer"),
        (6.2, "drop-on", "nftables: table added"),
        (6.2, "alarm", "alarm shown to the user: \"x\""),
        (26.2, "outside-down", "outside host stopped"),
        (31.0, "drop-off", "nftables: table removed"),
        (31.1, "notice", "notice shown to the user"),
        (33.0, "incident", "management server received an incident of policy lab (filed 27 s before)"),
        (40.0, "pass", "scenario ip_block: every step happened"),
        (41.0, "outside-down", "outside host stopped"),
        (41.5, "lab", "lab torn down: nothing left"),
    ]),
    "card_block": (200.0, [
        (0.0, "scenario", "scenario card_block: ..."),
        (2.0, "agent-start", "agent started"),
        (5.0, "outside-up", "outside host up"),
        (11.0, "links-down", "link eth0 down"),
        (11.0, "plugin", "block: the plug-in takes every network link down"),
        (11.0, "alarm", "alarm shown to the user, which cannot be closed"),
        (42.6, "checkin", "administrator checked in (corvane-agent checkin)"),
        (44.5, "links-up", "link eth0 up"),
        (62.0, "agent-restart", "agent: restarting the agent: the adapter block ended with the check-in"),
        (80.0, "pass", "scenario card_block: every step happened"),
        (80.5, "links-down", "link eth0 down"),
        (81.0, "agent-stop", "agent stopped"),
    ]),
}


def recorded_story():
    st = L.Story(quiet=True)
    st.t0 = 0
    for name, (base, events) in RECORDED.items():
        checks = [(t, "check", text) for t, text in FIGURES[name]]
        for t, kind, text in sorted(events + checks, key=lambda e: e[0]):
            st.events.append((base + t, name, kind, text))
    return st


def picture(test):
    d = tempfile.TemporaryDirectory(prefix="pal-demo-picture-")
    test.addCleanup(d.cleanup)
    path = os.path.join(d.name, "demo.svg")
    demo.svg_picture(recorded_story(), ["ip_block", "card_block"], path)
    return path, ET.parse(path).getroot()


def panels(root):
    return {g.get("id")[len("panel-"):]: g for g in root.iter(NS + "g") if g.get("class") == "panel"}


def texts(el, cls=None):
    return ["".join(t.itertext()) for t in el.iter(NS + "text") if cls is None or t.get("class") == cls]


class Picture(unittest.TestCase):
    def test_one_time_scale(self):
        _, root = picture(self)
        per_second = {}
        for name, g in panels(root).items():
            ticks = {"".join(t.itertext()): float(t.get("x")) for t in g.iter(NS + "text") if t.get("class") == "tick"}
            per_second[name] = (ticks["10 s"] - ticks["0 s"]) / 10
        self.assertAlmostEqual(per_second["ip_block"], per_second["card_block"], places=3)
        # The longest scenario fills the width; the shorter one ends halfway.
        self.assertAlmostEqual(per_second["card_block"] * 80, 1100 - 190 - 30, delta=1)

    def test_no_tear_down(self):
        _, root = picture(self)
        card = panels(root)["card_block"]
        lanes = [r for r in card.iter(NS + "rect") if r.get("class") == "lane"]
        purple = [r for r in lanes if r.get("fill") == "#8040c0"]
        self.assertEqual(len(purple), 1, "the links are down once, not again at the tear-down")
        end_x = 190 + 80 * (1100 - 190 - 30) / 80
        for r in lanes:
            self.assertLessEqual(float(r.get("x")) + float(r.get("width")), end_x + 0.5)
        ip = panels(root)["ip_block"]
        marks = [c for c in ip.iter(NS + "circle")]
        self.assertFalse([c for c in marks if "tear" in "".join(c.itertext())])

    def test_simultaneous_events_apart(self):
        _, root = picture(self)
        for name, g in panels(root).items():
            cs = [(float(c.get("cx")), float(c.get("cy")), float(c.get("r"))) for c in g.iter(NS + "circle")]
            self.assertGreaterEqual(len(cs), 4, name)
            for i, a in enumerate(cs):
                for b in cs[i + 1:]:
                    dist = ((a[0] - b[0]) ** 2 + (a[1] - b[1]) ** 2) ** 0.5
                    self.assertGreaterEqual(dist, a[2] + b[2], "%s: markers at %s and %s overlap" % (name, a, b))

    def test_figures_written(self):
        _, root = picture(self)
        for name, g in panels(root).items():
            written = texts(g, "figure")
            for t, text in FIGURES[name]:
                self.assertIn("%.1f s: %s" % (t, text), written)
        labels = texts(root)
        for label in ("outside host answers", "IP drop in force", "client links down", "check-in",
                      "agent restarts itself", "(every step happened)"):
            self.assertTrue(any(label in t for t in labels), label)

    def test_renders_to_png(self):
        path, _ = picture(self)
        png = path[:-4] + ".png"
        p = subprocess.run(["rsvg-convert", "-o", png, path], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(png, "rb") as f:
            head = f.read(24)
        self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
        width = int.from_bytes(head[16:20], "big")
        height = int.from_bytes(head[20:24], "big")
        self.assertEqual(width, 1100)
        self.assertGreater(height, 300)


class Story(unittest.TestCase):
    def test_table_has_every_key_line_in_time_order(self):
        table = demo.timeline_table(recorded_story(), ["ip_block", "card_block"])
        for line in ("block: the plug-in takes every network link down", "administrator checked in",
                     "drop in force 2.1 s", "enable runs at 0.0, 5.0, 10.0, 15.0 s", "agent: restarting the agent",
                     "every step happened"):
            self.assertIn(line, table)
        self.assertNotIn("lab torn down", table)
        self.assertNotIn("agent stopped", table)  # after the verdict: the tear-down
        for name in ("ip_block", "card_block"):
            times = [float(m.group(1)) for m in re.finditer(r"^  %s +([\d.]+)  " % name, table, re.M)]
            self.assertGreater(len(times), 5, name)
            self.assertEqual(times, sorted(times), name)

    def test_lines_are_printed_in_time_order(self):
        out = io.StringIO()
        st = L.Story(quiet=False, out=out)
        st.HOLD_S = 0.3
        t0 = st.t0
        st.say("the agent sees the server online", "online", at=t0 + 0.20)
        st.say("the monitor starts", "plugin", at=t0 + 0.10)  # read from a log a poll later
        st.note("(an explanation of the monitor)", at=t0 + 0.10)
        st.say("an alarm", "alarm", at=t0 + 0.05)
        st.close()
        lines = [l.split("] ", 1)[-1].strip() for l in out.getvalue().splitlines()]
        self.assertEqual(lines, ["an alarm", "the monitor starts", "(an explanation of the monitor)",
                                 "the agent sees the server online"])


if __name__ == "__main__":
    case = sys.argv[1]
    cls = Picture if hasattr(Picture, case) else Story
    result = unittest.TextTestRunner(verbosity=2).run(unittest.TestSuite([cls(case)]))
    sys.exit(0 if result.wasSuccessful() else 1)
