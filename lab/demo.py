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
        "On outreach the agent takes the client's network links down and writes a block marker.",
        "A restart keeps the block. The administrator's check-in (deleting the marker) brings the",
        "links back with their addresses and routes, and the agent watches again.",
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
TABLE_KINDS = {"outside-up", "outside-down", "detect", "drop-on", "drop-off", "alarm", "notice", "links-down",
               "links-up", "route", "incident", "checkin", "agent-start", "agent-stop", "server-cut",
               "server-back", "move", "queued", "online", "offline", "pass", "fail", "plugin", "check",
               "agent-restart"}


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


def timeline_table(story, names):
    rows = []
    for name in names:
        evs = [e for e in story.events if e[1] == name]
        if not evs:
            continue
        start = evs[0][0]
        for t, _, kind, text in sorted(evs, key=lambda e: e[0]):
            if kind in TABLE_KINDS:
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
         ("fail", "#000000", "step failed")]


def svg_picture(story, names, path):
    width, left, right = 1100, 190, 30
    lane_h, panel_gap = 20, 34
    panels = []
    for name in names:
        evs = sorted([e for e in story.events if e[1] == name], key=lambda e: e[0])
        if evs:
            panels.append((name, evs))
    height = 40 + sum(panel_gap + (len(LANES) + 1) * lane_h + 30 for _ in panels) + 40
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" '
           'font-size="12">' % (width, height),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="10" y="22" font-size="16" font-weight="bold">Palisade in the network lab: '
           'what happened, scenario by scenario</text>']
    y = 40
    for name, evs in panels:
        start = evs[0][0]
        end = max(e[0] for e in evs)
        span = max(end - start, 1.0)
        scale = (width - left - right) / span
        x = lambda t: left + (t - start) * scale  # noqa: E731
        y += panel_gap
        result = [(k, t) for _, _, k, t in evs if k in ("pass", "fail")]
        verdict = ("every step happened" if result and result[-1][0] == "pass" else
                   result[-1][1].split("FAILED: ", 1)[-1] if result else "")
        out.append('<text x="10" y="%d" font-weight="bold">%s<tspan dx="10" font-weight="normal" fill="%s">%s</tspan>'
                   '</text>' % (y - 10, html.escape(name + ": " + S.SCENARIOS[name][1]),
                                "#208040" if verdict == "every step happened" else "#c02020",
                                html.escape(("(" + verdict + ")") if verdict else "")))
        for i, (label, on, off, color) in enumerate(LANES):
            ly = y + i * lane_h
            out.append('<text x="10" y="%d">%s</text>' % (ly + 14, html.escape(label)))
            out.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="#e0e0e0"/>' % (left, ly + 10, width - right,
                                                                                   ly + 10))
            since = None
            for t, _, kind, _ in evs:
                if kind == on and since is None:
                    since = t
                elif kind == off and since is not None:
                    out.append('<rect x="%.1f" y="%d" width="%.1f" height="%d" fill="%s" opacity="0.8"/>' %
                               (x(since), ly + 3, max(x(t) - x(since), 1.5), lane_h - 6, color))
                    since = None
            if since is not None:
                out.append('<rect x="%.1f" y="%d" width="%.1f" height="%d" fill="%s" opacity="0.8"/>' %
                           (x(since), ly + 3, max(x(end) - x(since), 1.5), lane_h - 6, color))
        my = y + len(LANES) * lane_h
        out.append('<text x="10" y="%d">events</text>' % (my + 14))
        for t, _, kind, text in evs:
            for mk, color, _ in MARKS:
                if kind == mk:
                    out.append('<circle cx="%.1f" cy="%d" r="5" fill="%s"><title>%.1f s: %s</title></circle>' %
                               (x(t), my + 10, color, t - start, html.escape(text)))
        ay = my + lane_h + 4
        out.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="black"/>' % (left, ay, width - right, ay))
        step = 1 if span <= 12 else 2 if span <= 25 else 5 if span <= 60 else 10 if span <= 150 else 30
        s = 0
        while s <= span:
            out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="black"/>' % (x(start + s), ay, x(start + s),
                                                                                     ay + 4))
            out.append('<text x="%.1f" y="%d" text-anchor="middle" font-size="10">%d s</text>' %
                       (x(start + s), ay + 15, s))
            s += step
        y = ay + 26
    lx = 10
    for _, color, label in MARKS:
        out.append('<circle cx="%d" cy="%d" r="5" fill="%s"/><text x="%d" y="%d">%s</text>' %
                   (lx + 5, y + 10, color, lx + 14, y + 14, html.escape(label)))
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
        print("demo: interrupted; the lab has been torn down")
        return 130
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
