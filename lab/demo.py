#!/usr/bin/env python3
"""The guard at work on a real (namespaced) network: runs lab scenarios with the real agent
and tells what happens as it happens; ends with a timeline table and a picture. Started by
scripts/demo, which installs and builds first."""

import argparse
import html
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e", "lab"))

import palisade_lab as L  # noqa: E402
import scenarios as S  # noqa: E402

ORDER = ["ip_block", "card_block", "leaving_office", "server_probe", "store_forward"]
INTRO = {
    "ip_block": [
        "Policy: net=define:%s, block=ip, audit=yes_try, pop=repeat." % L.OUTSIDE_IP,
        "The outside host is a machine on the Internet the office PC must not reach. When it answers,",
        "the agent drops all IP traffic (an nftables table), alarms the user and files an incident;",
        "while the host keeps answering the drop holds; when it stops, the drop lifts and a notice shows.",
    ],
    "card_block": [
        "Policy: net=define:%s, block=card, audit=yes_try." % L.OUTSIDE_IP,
        "On outreach the agent takes the client's network links down and writes a block marker (a value",
        "in its registry store that says the block holds). A restart of the agent keeps the block. The",
        "administrator's check-in (corvane-agent checkin) removes the marker: the links come back with",
        "their addresses and routes, and the agent restarts itself to watch again. The outside host",
        "still answers, so the agent blocks again: the scenario ends with the links down.",
    ],
    "leaving_office": [
        "The client learns the office gateway (A), then the management server is cut and the client",
        "is moved behind a foreign gateway (B). The agent arms its traffic watch; traffic from the",
        "outside host then triggers the block.",
    ],
    "server_probe": [
        "Policy: net=special:%s:%d. The agent's downloader fetches /eu/record.jsp from the" % (L.OUTSIDE_IP,
                                                                                            L.RECORD_PORT),
        "listed server with the agent's identity; a completed download counts as outreach.",
    ],
    "store_forward": [
        "Incidents filed while the management server is cut wait in the agent's outbox, survive an",
        "agent restart and are delivered, each under its id, as soon as the server answers again.",
    ],
}
# Kinds that are the lab's own bookkeeping rather than what happened.
NOT_IN_TABLE = {"lab", "scenario"}
def pick(text):
    out = []
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        if part.isdigit() and 1 <= int(part) <= len(ORDER):
            out.append(ORDER[int(part) - 1])
        elif part in ORDER:
            out.append(part)
        elif part == "all":
            out.extend(ORDER)
        else:
            raise SystemExit("demo: unknown scenario \"%s\" (1-5, %s or all)" % (part, ", ".join(ORDER)))
    return out


def explore(lab):
    cfg = lab.config
    lab.story.flush()
    print()
    print("The lab stays up for exploring. In another terminal, as root, for example:")
    print("  ip netns exec %s %s/corvane-agent --config %s status" % (lab.ns("client"), lab.bin_dir, cfg))
    print("  ip netns exec %s nft list ruleset" % lab.ns("client"))
    print("  ip -n %s addr; ip -n %s route" % (lab.ns("client"), lab.ns("client")))
    print("  ip netns exec %s %s/corvane-reg --config %s list '%s'" % (lab.ns("client"), lab.bin_dir, cfg,
                                                                     L.AGENT_KEY))
    print("  less %s/log/Quillfern.log   (the plug-in's log)" % lab.agent_root)
    print("Press Enter (or Ctrl-C) to tear the lab down.")
    try:
        sys.stdin.readline()
    except (KeyboardInterrupt, SystemExit):
        pass


def scenario_events(story, name):
    """A scenario's events in time order, up to its verdict: the tear-down after it is not
    part of what the scenario showed."""
    evs = sorted((e for e in story.events if e[1] == name), key=lambda e: e[0])
    for i, e in enumerate(evs):
        if e[2] in ("pass", "fail"):
            return evs[:i + 1]
    return evs


def timeline_table(story, names):
    rows = []
    for name in names:
        evs = scenario_events(story, name)
        if not evs:
            continue
        start = evs[0][0]
        for t, _, kind, text in evs:
            if kind not in NOT_IN_TABLE:
                rows.append((name, t - start, text))
    lines = ["", "Timeline (seconds from the start of each scenario)", ""]
    lines.append("  %-15s %8s  %s" % ("scenario", "time", "what happened"))
    lines.append("  %s %s  %s" % ("-" * 15, "-" * 8, "-" * 60))
    for name, t, text in rows:
        lines.append("  %-15s %8.1f  %s" % (name, t, text if len(text) <= 110 else text[:107] + "..."))
    return "\n".join(lines)


LANES = [("outside host answers", "outside-up", "outside-down", "#f0a020"),
         ("IP drop in force", "drop-on", "drop-off", "#d03030"),
         ("client links down", "links-down", "links-up", "#8040c0"),
         ("server cut off", "server-cut", "server-back", "#707070")]
MARKS = [("alarm", "#d03030", "alarm"), ("notice", "#20a040", "restore notice"),
         ("incident", "#2060d0", "incident at the server"), ("checkin", "#8040c0", "check-in"),
         ("detect", "#f0a020", "detection"), ("agent-start", "#404040", "agent start"),
         ("agent-restart", "#a0a0a0", "agent restarts itself"), ("fail", "#00c0c0", "step failed")]
MARK_R = 5
MARK_ROWS = 3  # markers closer than their size go one row down, so none hides another


def tick_step(span):
    return 1 if span <= 12 else 2 if span <= 25 else 5 if span <= 60 else 10 if span <= 150 else 30


def svg_picture(story, names, path):
    """The timeline as a picture: one panel per scenario, all on one time scale (the longest
    scenario fills the width), lanes for what holds over time, a marker per event, and the
    measured figures written under each panel."""
    width, left, right = 1100, 190, 30
    lane_h, panel_gap, fig_h = 20, 34, 15
    panels = []
    marked = {mk for mk, _, _ in MARKS}
    for name in names:
        evs = scenario_events(story, name)
        if evs:
            figures = [(t - evs[0][0], text) for t, _, kind, text in evs if kind == "check"]
            # Each marker's words, numbered under the panel: a picture keeps no hover text.
            figures += [None] * sum(1 for e in evs if e[2] in marked)
            panels.append((name, evs, figures))
    longest = max([max(evs[-1][0] - evs[0][0], 1.0) for _, evs, _ in panels] or [1.0])
    scale = (width - left - right) / longest  # pixels per second, the same in every panel
    panel_h = lambda figs: panel_gap + (len(LANES) + MARK_ROWS) * lane_h + 30 + fig_h * len(figs) + 6  # noqa: E731
    height = 40 + sum(panel_h(f) for _, _, f in panels) + 40
    esc = html.escape
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" '
           'font-size="12">' % (width, height),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="10" y="22" font-size="16" font-weight="bold">Palisade in the network lab: '
           'what happened, scenario by scenario (one time scale for all)</text>']
    y = 40
    for name, evs, figures in panels:
        start = evs[0][0]
        end = evs[-1][0]
        span = max(end - start, 1.0)
        x = lambda t: left + (t - start) * scale  # noqa: E731
        y += panel_gap
        result = [(k, t) for _, _, k, t in evs if k in ("pass", "fail")]
        verdict = ("every step happened" if result and result[-1][0] == "pass" else
                   result[-1][1].split("FAILED: ", 1)[-1] if result else "")
        out.append('<g class="panel" id="panel-%s">' % esc(name))
        out.append('<text x="10" y="%d" font-weight="bold">%s<tspan dx="10" font-weight="normal" fill="%s">%s</tspan>'
                   '</text>' % (y - 10, esc(name + ": " + S.SCENARIOS[name][1]),
                                "#208040" if verdict == "every step happened" else "#c02020",
                                esc(("(" + verdict + ")") if verdict else "")))
        for i, (label, on, off, color) in enumerate(LANES):
            ly = y + i * lane_h
            out.append('<text x="10" y="%d">%s</text>' % (ly + 14, esc(label)))
            out.append('<line x1="%d" y1="%d" x2="%.1f" y2="%d" stroke="#e0e0e0"/>' % (left, ly + 10, x(end), ly + 10))
            since = None
            for t, _, kind, _ in evs:
                if kind == on and since is None:
                    since = t
                elif kind == off and since is not None:
                    out.append('<rect class="lane" x="%.1f" y="%d" width="%.1f" height="%d" fill="%s" opacity="0.8"/>' %
                               (x(since), ly + 3, max(x(t) - x(since), 1.5), lane_h - 6, color))
                    since = None
            if since is not None:
                out.append('<rect class="lane" x="%.1f" y="%d" width="%.1f" height="%d" fill="%s" opacity="0.8"/>' %
                           (x(since), ly + 3, max(x(end) - x(since), 1.5), lane_h - 6, color))
        my = y + len(LANES) * lane_h
        out.append('<text x="10" y="%d">events</text>' % (my + 14))
        last_x = [-1e9] * MARK_ROWS
        keys = []
        for t, _, kind, text in evs:
            for mk, color, _ in MARKS:
                if kind != mk:
                    continue
                cx = x(t)
                row = next((r for r in range(MARK_ROWS) if cx - last_x[r] >= 2 * MARK_R + 1), None)
                if row is None:  # every row taken here: beside the nearest one
                    row = min(range(MARK_ROWS), key=lambda r: last_x[r])
                    cx = last_x[row] + 2 * MARK_R + 1
                last_x[row] = cx
                # One line under the panel: as long as the width holds (about 6 pixels a letter).
                room = (width - left - right) // 6 - 12
                keys.append("%.1f s: %s" % (t - start, text if len(text) <= room else text[:room - 3] + "..."))
                out.append('<circle class="mark" cx="%.1f" cy="%d" r="%d" fill="%s"><title>%s</title></circle>'
                           % (cx, my + 10 + row * lane_h, MARK_R, color, esc(keys[-1])))
                # Its number in it, as the list under the panel gives it.
                out.append('<text class="mark-num" x="%.1f" y="%.1f" text-anchor="middle" font-size="7" '
                           'font-weight="bold" fill="white">%d</text>' % (cx, my + 10 + row * lane_h + 2.5, len(keys)))
        ay = my + MARK_ROWS * lane_h + 4
        out.append('<line x1="%d" y1="%d" x2="%.1f" y2="%d" stroke="black"/>' % (left, ay, x(end), ay))
        step = tick_step(longest)
        s_ = 0
        while s_ <= span:
            out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="black"/>' % (x(start + s_), ay, x(start + s_),
                                                                                     ay + 4))
            out.append('<text class="tick" x="%.1f" y="%d" text-anchor="middle" font-size="10">%d s</text>' %
                       (x(start + s_), ay + 15, s_))
            s_ += step
        fy = ay + 30
        for f in figures:
            if f is None:
                continue
            out.append('<text class="figure" x="%d" y="%d">%.1f s: %s</text>' % (left, fy, f[0], esc(f[1])))
            fy += fig_h
        for i, key in enumerate(keys):
            out.append('<text class="mark-key" x="%d" y="%d" font-size="11"><tspan font-weight="bold">%d</tspan>'
                       '<tspan dx="6">%s</tspan></text>' % (left, fy, i + 1, esc(key)))
            fy += fig_h
        out.append("</g>")
        y = fy
    lx = 10
    for _, color, label in MARKS:
        out.append('<circle cx="%d" cy="%d" r="5" fill="%s"/><text x="%d" y="%d">%s</text>' %
                   (lx + 5, y + 10, color, lx + 14, y + 14, esc(label)))
        lx += 30 + 7 * len(label)
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def main():
    ap = argparse.ArgumentParser(prog="scripts/demo", description=__doc__)
    ap.add_argument("--bin", required=True)
    ap.add_argument("--lib", required=True)
    ap.add_argument("--scenarios", default="1,2")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--quiet", action="store_true")
    ap.add_argument("--picture", default="palisade-demo.svg")
    a = ap.parse_args()
    names = pick(a.scenarios)
    why = L.unavailable()
    if why:
        print("demo: cannot build the lab here: %s" % why)
        return 1
    story = L.Story(quiet=a.quiet)
    if not a.quiet:
        print(__doc__.split("\n")[0])
        print(L.__doc__)
    failed = {}
    try:
        for i, name in enumerate(names):
            story.flush()
            if not a.quiet:
                print("=" * 96)
                print("Scenario %d of %d: %s" % (i + 1, len(names), S.SCENARIOS[name][1]))
                for line in INTRO[name]:
                    print("  " + line)
                print("-" * 96)
            keep = explore if a.keep and i == len(names) - 1 else None
            why = S.run_scenario(name, a.bin, a.lib, story, keep=keep)
            if why:
                failed[name] = why
    except (KeyboardInterrupt, SystemExit):
        story.close()
        print("demo: interrupted; the lab has been torn down")
        return 130
    story.close()
    print(timeline_table(story, names))
    picture = os.path.abspath(a.picture)
    svg_picture(story, names, picture)
    print()
    print("Picture of the timeline: %s" % picture)
    if failed:
        print()
        for name, why in failed.items():
            print("demo: scenario %s: a step did not happen: %s" % (name, why))
        return 1
    print("demo: every step happened in %s" % ", ".join(names))
    return 0


if __name__ == "__main__":
    sys.exit(main())
