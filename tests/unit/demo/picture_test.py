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
import time
import unittest
import xml.etree.ElementTree as ET
import zlib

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
                   (60.2, "the plug-in brought the links up four times, 5 s apart (at 5.0, 10.0, 15.0 s after the first)")],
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


def png_pixels(path):
    """Width, height and rows of (r, g, b) of an 8-bit RGB or RGBA PNG, as rsvg-convert writes."""
    with open(path, "rb") as f:
        data = f.read()
    pos, idat, width, height, channels = 8, b"", 0, 0, 0
    while pos < len(data):
        n = int.from_bytes(data[pos:pos + 4], "big")
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            width, height = int.from_bytes(body[0:4], "big"), int.from_bytes(body[4:8], "big")
            assert body[8] == 8 and body[9] in (2, 6) and body[12] == 0, "not an 8-bit RGB(A) PNG"
            channels = 4 if body[9] == 6 else 3
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw, stride, rows, prev = zlib.decompress(idat), width * channels, [], bytearray(width * channels)
    for y in range(height):
        ftype, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b, c = prev[i], prev[i - channels] if i >= channels else 0
            if ftype == 1:
                line[i] = (line[i] + a) & 255
            elif ftype == 2:
                line[i] = (line[i] + b) & 255
            elif ftype == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif ftype == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        prev = line
    return width, height, rows


def dark_pixels(rows, x0, y0, x1, y1):
    return sum(1 for y in range(max(y0, 0), min(y1, len(rows))) for x in range(max(x0, 0), min(x1, len(rows[0])))
               if sum(rows[y][x]) < 3 * 128)


def delta_e(c1, c2):
    """CIE76 colour difference of two #rrggbb colours."""
    def lab(h):
        lin = [(v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4)
               for v in (int(h[i:i + 2], 16) / 255 for i in (1, 3, 5))]
        xyz = [sum(m * v for m, v in zip(row, lin)) / w for row, w in
               (((0.4124, 0.3576, 0.1805), 0.95047), ((0.2126, 0.7152, 0.0722), 1.0),
                ((0.0193, 0.1192, 0.9505), 1.08883))]
        f = [v ** (1 / 3) if v > 0.008856 else 7.787 * v + 16 / 116 for v in xyz]
        return 116 * f[1] - 16, 500 * (f[0] - f[1]), 200 * (f[1] - f[2])
    return sum((a - b) ** 2 for a, b in zip(lab(c1), lab(c2))) ** 0.5


class Labels(unittest.TestCase):
    def test_every_marker_keeps_its_words_in_the_png(self):
        path, root = picture(self)
        for name, g in panels(root).items():
            titles = ["".join(c.itertext()) for c in g.iter(NS + "circle") if c.get("class") == "mark"]
            keys = [t for t in g.iter(NS + "text") if t.get("class") == "mark-key"]
            nums = texts(g, "mark-num")
            self.assertEqual(["".join(k.itertext()) for k in keys],
                             ["%d%s" % (i + 1, t) for i, t in enumerate(titles)], name)
            self.assertEqual(nums, [str(i + 1) for i in range(len(titles))], name)
        png = path[:-4] + ".png"
        p = subprocess.run(["rsvg-convert", "-o", png, path], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        width, height, rows = png_pixels(png)
        self.assertEqual((width, height), (int(root.get("width")), int(root.get("height"))))
        # Each marker's line is drawn: dark pixels where its text stands, none on a blank row.
        for k in root.iter(NS + "text"):
            if k.get("class") != "mark-key":
                continue
            x, y = int(float(k.get("x"))), int(float(k.get("y")))
            self.assertGreater(dark_pixels(rows, x, y - 10, x + 200, y + 3), 40, "".join(k.itertext()))
        last = max(int(float(k.get("y"))) for k in root.iter(NS + "text") if k.get("class") == "mark-key")
        self.assertLess(dark_pixels(rows, 190, last + 8, width, last + 12), 5, "a blank row has no text")

    def test_legend_colours_are_told_apart(self):
        colours = [(label, c) for _, c, label in demo.MARKS]
        for i, (la, ca) in enumerate(colours):
            for lb, cb in colours[i + 1:]:
                self.assertGreaterEqual(delta_e(ca, cb), 30, "%s (%s) and %s (%s) look alike" % (la, ca, lb, cb))
        self.assertLess(delta_e("#404040", "#000000"), 30, "the measure tells a dark grey from black")


class OutsideHost(unittest.TestCase):
    def test_it_is_up_from_when_its_address_answers(self):
        """Its web server starts after its address answers ping: a detection in between comes
        after "outside host up" in the story, not before."""
        st = L.Story(quiet=True)
        d = tempfile.TemporaryDirectory(prefix="pal-demo-outside-")
        self.addCleanup(d.cleanup)
        calls = []

        class FakeLab:
            state, bin_dir, story = d.name, d.name, st
            _outside_starts = 0

            def ip(self, *args):
                calls.append(("ip", time.time()))

            def spawn(self, role, name, argv, log):
                time.sleep(0.3)  # the web server takes its time to listen
                with open(log, "a") as f:
                    f.write("listening on 198.19.0.10:8080\n")

        lab = FakeLab()
        t = L.Lab.outside_start(lab)
        ((kind, answering),) = calls
        self.assertEqual(kind, "ip")
        self.assertAlmostEqual(t, answering - st.t0, delta=0.05)
        self.assertTrue(lab.outside_up)


class Story(unittest.TestCase):
    def test_table_has_every_key_line_in_time_order(self):
        table = demo.timeline_table(recorded_story(), ["ip_block", "card_block"])
        for line in ("block: the plug-in takes every network link down", "administrator checked in",
                     "drop in force 2.1 s", "four times, 5 s apart", "agent: restarting the agent",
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
    cls = next(c for c in (Picture, Labels, OutsideHost, Story) if hasattr(c, case))
    result = unittest.TextTestRunner(verbosity=2).run(unittest.TestSuite([cls(case)]))
    sys.exit(0 if result.wasSuccessful() else 1)
