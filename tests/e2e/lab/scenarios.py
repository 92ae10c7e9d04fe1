#!/usr/bin/env python3
"""End-to-end scenarios in the network lab, with the real agent, plug-in, tools and kernel.

    scenarios.py NAME --bin DIR --lib DIR [--quiet]

Each scenario builds a lab of its own (so they can run side by side), runs in real time with
every wait bounded, and tears the lab down whatever happens. Exit 0 passed, 1 failed, 77
skipped (not root, or no namespaces here)."""

import argparse
import os
import re
import signal
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "lab"))

import palisade_lab as L  # noqa: E402
from palisade_lab import StepFailed, wait_for  # noqa: E402

# One ping-probe pass: with the outside host answering, the ping and the 4 s pause; silent,
# the ping's own wait (1 s), the 1 s pause after a silent target and the 4 s pause.
PASS_S = 6.0
SLACK_S = 1.5


class Run:
    """One scenario's lab, story and checks."""

    def __init__(self, lab, story):
        self.lab = lab
        self.story = story

    def say(self, text, kind="step", at=None):
        return self.story.say(text, kind, at)

    def expect(self, cond, what):
        if not cond:
            raise StepFailed(what)

    def wait(self, pred, timeout, what, step=0.1):
        v, t = wait_for(pred, timeout, step)
        if not v:
            raise StepFailed("%s: not within %.1f s" % (what, timeout))
        return v, t

    def line(self, follow, pattern, since, timeout, what):
        """The first line matching pattern from index since on, waited for; (time, text)."""
        v, _ = self.wait(lambda: follow.find(pattern, since), timeout, what)
        return v[0]

    def lines(self, follow, pattern, since=0):
        return follow.find(pattern, since)


log_time = L._log_time


def incidents(lab, pid):
    """Records of the management server's reports for the policy id, with arrival order."""
    out = []
    for i, r in enumerate(lab.server_reports()):
        for rec in r.get("records", []):
            if rec.get("pid") == pid:
                out.append((i, rec))
    return out


# -- 1. IP-data block ----------------------------------------------------------------------

def ip_block(r):
    lab = r.lab
    lab.install_agent("net=define:%s,block=ip,audit=yes_try,pop=repeat" % L.OUTSIDE_IP)
    lab.agent_start()
    r.line(lab.shared, r"HTestCanPing start", 0, 10, "the ping probe starts")
    time.sleep(2)
    out0, log0, sh0 = lab.agent_out.mark(), lab.agent_log.mark(), lab.shared.mark()

    t_up = lab.outside_start()
    _, t_drop = r.wait(lab.drop_in_force, PASS_S + SLACK_S, "the drop in force within one probe pass")
    r.say("drop in force %.1f s after the outside host began to answer" % (t_drop - r.story.t0 - t_up), "check")
    r.line(lab.shared, r"ping OK:%s" % re.escape(L.OUTSIDE_IP), sh0, 2, "the probe logs the answer")
    r.line(lab.agent_out, r" ALARM kind=4 ", out0, 3, "the alarm shows")

    # The drop holds while the host keeps answering: three more passes see it through the drop.
    oks0 = len(r.lines(lab.shared, r"ping OK:", sh0))
    end = time.time() + 4 * PASS_S
    while len(r.lines(lab.shared, r"ping OK:", sh0)) < oks0 + 3:
        r.expect(time.time() < end, "the probe keeps seeing the outside host through the drop "
                 "(%d answers in %.0f s)" % (len(r.lines(lab.shared, r"ping OK:", sh0)) - oks0, 4 * PASS_S))
        r.expect(lab.drop_in_force(), "the drop holds while the outside host answers")
        r.expect(not r.lines(lab.agent_out, r" NOTICE ", out0), "no restore notice while the drop holds")
        time.sleep(0.5)
    r.expect(len(r.lines(lab.agent_out, r" ALARM ", out0)) == 1, "one alarm for the episode")
    r.say("the drop held through three more passes while the outside host answered", "check")

    t_stop = lab.outside_stop()
    _, t_lift = r.wait(lambda: not lab.drop_in_force(), PASS_S + SLACK_S, "the drop lifts within one pass")
    r.say("drop lifted %.1f s after the outside host stopped" % (t_lift - r.story.t0 - t_stop), "check")
    r.line(lab.agent_out, r" NOTICE kind=5", out0, 2, "the restore notice shows")
    time.sleep(PASS_S)
    r.expect(len(r.lines(lab.agent_out, r" NOTICE ", out0)) == 1, "the restore notice shows once")
    r.expect(not lab.drop_in_force(), "the drop stays lifted")

    # The incident reaches the management server (at once, or from the queue once the drop
    # has lifted) with the policy id and the function number.
    got, _ = r.wait(lambda: incidents(lab, lab.policy_id), 10, "the incident reaches the management server")
    r.expect(all(rec.get("function") == 32768 for _, rec in got), "the incident carries function 32768")
    r.expect(len(got) == 1, "one incident for the episode (got %d)" % len(got))


# -- 2. Adapter block and check-in -----------------------------------------------------------

def card_block(r):
    lab = r.lab
    lab.install_agent("net=define:%s,block=card,audit=yes_try,pop=always" % L.OUTSIDE_IP)
    lab.agent_start()
    out0, sh0 = lab.agent_out.mark(), lab.shared.mark()
    lab.outside_start()
    r.wait(lab.links_down, PASS_S + 5, "the client's links go down")
    r.line(lab.shared, r"Disable All Network !!!!", sh0, 2, "the block is logged")
    r.line(lab.agent_out, r" ALARM kind=6 ", out0, 3, "the alarm shows")
    r.expect(lab.marker(), "the block marker is written")
    r.say("links down; the block marker says since when: %s" % lab.marker(), "check")

    # A restart resumes the block at once, from the marker, without starting the probes.
    r.story.note("The agent is now stopped and started again, as an update or a reboot would: the block must hold.")
    lab.agent_stop()
    sh1 = lab.shared.mark()
    t_start = time.time()
    lab.agent_start()
    t, _ = r.line(lab.shared, r"Disable All Network !!!!", sh1, 3, "the restarted agent resumes the block at once")
    r.say("block resumed %.1f s after the agent was started again" % (t - t_start), "check")
    time.sleep(3)
    r.expect(not r.lines(lab.shared, r"HTestCanPing start|HTestOurJboss start", sh1),
             "the probes are not started while the block is resumed")
    r.expect(lab.links_down(), "the links stay down")

    # The administrator checks in: the marker goes, the plug-in brings the links back.
    p, t_ci = lab.checkin()
    r.expect(p.returncode == 0 and "adapter block ended" in p.stdout, "corvane-agent checkin: %s%s" % (p.stdout, p.stderr))
    _, t_up = r.wait(lab.links_up, 2.0 + 2.0 + SLACK_S, "the links come up within one poll")
    r.say("links up %.1f s after the check-in" % (t_up - t_ci), "check")
    enables, _ = r.wait(lambda: (lambda e: e if len(e) >= 4 else None)(
        r.lines(lab.shared, r"cmd \[Torvane\.exe enable", sh1)), 25, "the plug-in brings the links up four times")
    at = [log_time(l) for _, l in enables[:4]]
    offs = [a - at[0] for a in at]
    r.say("the plug-in brought the links up four times, 5 s apart (at %s s after the first)" %
          ", ".join("%.1f" % o for o in offs[1:]), "check")
    for want, got in zip((0, 5, 10, 15), offs):
        r.expect(abs(got - want) < 1.0, "the plug-in brings the links up four times, 5 s apart (got %s s)" %
                 ", ".join("%.1f" % o for o in offs))
    r.expect(lab.links_up(), "the links are up after the plug-in brought them up")
    addrs = lab.links().get("eth0", (False, []))[1]
    r.expect(L.CLIENT_IP + "/24" in addrs, "eth0 has its address back (%s)" % addrs)
    r.expect(lab.default_route() == L.GATEWAY_IP, "the default route is back (%s)" % lab.default_route())

    # The incident filed by the resumed block, queued while the links were down, is flushed.
    r.wait(lambda: len(incidents(lab, lab.policy_id)) >= 2, 10, "the queued incidents are flushed")

    # The agent watches again: the outside host still answers, so the block comes back.
    sh2 = lab.shared.mark()
    r.line(lab.shared, r"Disable All Network !!!!", sh2, 20 + PASS_S, "a second outreach is detected")
    r.wait(lab.links_down, 5, "the links go down again")
    r.expect(lab.marker(), "the marker is written again")


# -- 3. Leaving the office ---------------------------------------------------------------------

def leaving_office(r):
    lab = r.lab
    lab.install_agent("net=define:%s,block=card,audit=yes_try,pop=once" % L.NOBODY_IP)
    lab.agent_start()
    r.line(lab.shared, r"get_mac_info ok, .*mstr_ice_gateway_mac %s" % L.GATEWAY_A_MAC, 0, 10,
           "the office gateway's hardware address is learned")
    r.say("office gateway learned: %s" % L.GATEWAY_A_MAC, "check")
    log0, sh0 = lab.agent_log.mark(), lab.shared.mark()
    lab.cut_server()
    r.line(lab.agent_log, r"management server offline", log0, 8, "the agent notices the server is gone")
    lab.move_client("b")
    r.line(lab.shared, r"gate change from old %s to new %s" % (L.GATEWAY_A_MAC, L.GATEWAY_B_MAC), sh0, 15,
           "the detection cycle sees the other gateway")
    t, _ = r.line(lab.shared, r"GetIpStatistics first, dwInReceives", sh0, 20, "the traffic probe is armed")
    r.say("traffic probe armed behind gateway B", "check", at=t)
    time.sleep(3)
    r.expect(not r.lines(lab.shared, r"Disable All Network", sh0),
             "nothing is enforced while no traffic arrives")
    r.expect(lab.links_up(), "the links stay up while no traffic arrives")

    sh1 = lab.shared.mark()
    n = lab.ping("outside", L.CLIENT_IP, 3, 0.5)
    r.say("the outside host sent 3 pings to the client (%d answered)" % max(n, 0), "outreach")
    r.line(lab.shared, r"GetIpStatistics new is", sh1, 4, "the traffic probe sees the traffic")
    r.line(lab.shared, r"Disable All Network !!!!", sh1, 4, "the traffic triggers enforcement")
    r.wait(lab.links_down, 5, "the links go down")


# -- 4. Server probe --------------------------------------------------------------------------

def server_probe(r):
    lab = r.lab
    target = "%s:%d" % (L.OUTSIDE_IP, L.RECORD_PORT)
    lab.install_agent("net=special:%s,block=ip,audit=yes_try,pop=once" % target)
    lab.outside_start()
    lab.agent_start()
    req, _ = r.wait(lambda: lab.record_requests(), 15, "the downloader fetches the record page")
    m = re.search(r'"GET (/eu/record\.jsp\S*) HTTP', req[0])
    r.expect(m, "a GET of /eu/record.jsp: %s" % req[0])
    url = urllib.parse.urlsplit(m.group(1))
    fields = urllib.parse.parse_qsl(url.query, keep_blank_values=True)
    names = [k for k, _ in fields]
    values = dict(fields)
    r.say("record page fetched with %s" % url.query, "outreach")
    want = ["stragentid", "strdevip", "strdevmac", "strdevname", "strusername", "strpolicyid", "agentsrv",
            "agenttitle"]
    r.expect(names == want, "the query fields in order (got %s)" % names)
    r.expect(values["stragentid"], "the agent's identifier is sent")
    r.expect(values["strdevip"] == L.CLIENT_IP, "the client's address is sent (%s)" % values["strdevip"])
    r.expect(values["strdevmac"].upper() == L.CLIENT_MAC.upper(), "the client's hardware address is sent")
    r.expect(values["strusername"] == "lab-user", "the user name is sent")
    r.expect(values["strpolicyid"] == lab.policy_id, "the policy id is sent")
    r.expect(values["agentsrv"] == L.MGMT_IP, "the agent server is sent")
    r.expect(values["agenttitle"] == "Lab PC", "the agent title is sent (%r)" % values["agenttitle"])
    r.line(lab.shared, r"http OK:http://%s/eu/record\.jsp" % re.escape(target), 0, 5,
           "the completed download counts as outreach")
    r.wait(lab.drop_in_force, 3, "the completed download triggers the drop")
    scratch = os.path.join(lab.agent_root, "windows", "KeshAgentPublicSysParkAll")
    r.expect(not [f for f in os.listdir(scratch) if f.endswith(".html")], "the result file is removed")


# -- 5. Store and forward ---------------------------------------------------------------------

def store_forward(r):
    lab = r.lab
    lab.install_agent("net=define:%s,block=no,audit=yes_try,pop=once" % L.OUTSIDE_IP, heartbeat_s=3)
    lab.agent_start()
    log0, sh0 = lab.agent_log.mark(), lab.shared.mark()
    lab.cut_server()
    r.line(lab.agent_log, r"management server offline", log0, 8, "the agent notices the server is gone")
    lab.outside_start()
    filed = r"HAuditReportMgr::report OLD \(p_report == 0x"
    t_q1, _ = r.line(lab.shared, filed, sh0, PASS_S + 5, "the plug-in files the first incident")
    r.line(lab.agent_log, r"report destination server: not delivered", log0, 5,
           "the core took it into its outbox; the server cannot be reached")
    r.wait(lambda: "server: 1 pending" in lab.status(), 5, "status shows it pending for the server")

    lab.agent_stop()
    sh1 = lab.shared.mark()
    lab.agent_start()
    t_q2, _ = r.line(lab.shared, filed, sh1, PASS_S + 5, "the new run files its incident")
    r.wait(lambda: "server: 2 pending" in lab.status(), 5, "the outbox survived the restart: both wait in it")
    r.wait(lambda: "\nundelivered reports: 2 (" in lab.status(), 5,
           "status's headline counts the two no destination has yet")
    r.expect(not incidents(lab, lab.policy_id), "nothing reached the server while it was cut")

    log2 = lab.agent_log.mark()
    t_back = lab.restore_server() + r.story.t0
    t_on, _ = r.line(lab.agent_log, r"management server online", log2, 6, "the agent sees the server again")
    mine = lambda: [x for x in lab.server_reports()
                    if any(rec.get("pid") == lab.policy_id for rec in x.get("records", []))]
    got, t_got = r.wait(lambda: (lambda x: x if len(x) >= 2 else None)(mine()), 3 + 3,
                        "the waiting incidents are delivered once the server answers")
    r.say("%d incidents delivered %.1f s after the server came back, %.1f s after the agent saw it"
          % (len(got), t_got - t_back, t_got - t_on), "check", at=t_got)
    r.expect(t_got - t_on <= 1 + SLACK_S, "delivered as soon as the agent sees the server again")
    time.sleep(1)
    # The plug-in keeps watching until the agent sees the server again, so a slow run may file
    # a fresh incident after the server is back; the two taken while it was cut are the ones
    # that waited.
    got = [x for x in mine() if x["received_ms"] / 1000.0 < t_back]
    r.expect(len(got) == 2 and len({x.get("report_id") for x in got}) == 2,
             "exactly the two incidents that waited arrive, each under its own id (got %s)"
             % [x.get("report_id") for x in got])
    for x, t_q in zip(got, (t_q1, t_q2)):
        waited = (x["server_received_ms"] - x["received_ms"]) / 1000.0
        r.expect(abs(waited - (t_got - t_q)) <= 3, "each incident carries when the agent took it "
                 "(%.0f s before the server got it, filed %.0f s before delivery)" % (waited, t_got - t_q))
    r.expect(got[0]["received_ms"] < got[1]["received_ms"], "the older incident is delivered first")
    r.wait(lambda: "server: 0 pending" in lab.status(), 5, "the outbox is empty after the delivery")


SCENARIOS = {
    "ip_block": (ip_block, "IP-data block: the drop holds while the outside host answers, lifts when it stops"),
    "card_block": (card_block, "Adapter block: links down until the administrator checks in, back up, "
                               "and down again while the outside host still answers"),
    "leaving_office": (leaving_office, "Leaving the office: another gateway, then traffic from outside"),
    "server_probe": (server_probe, "Server probe: the record page fetched from the outside host"),
    "store_forward": (store_forward, "Store and forward: incidents kept in the outbox while the server is cut"),
}
LIMIT_S = {"ip_block": 120, "card_block": 150, "leaving_office": 120, "server_probe": 60, "store_forward": 120}


def dump_logs(lab, n=25):
    """The last lines of the agent's logs, for the reader of a failed run."""
    for f in (lab.agent_out, lab.shared):
        if f is None:
            continue
        lines = f.poll()[-n:]
        print("---- last lines of %s" % f.path)
        for _, l in lines:
            print("   " + l)


def run_scenario(name, bin_dir, lib_dir, story, keep=None):
    """Runs one scenario in a lab of its own; returns None when it passed, else the reason.
    keep, when given, is called with the lab before tear-down (to explore it)."""
    fn, title = SCENARIOS[name]
    story.scenario = name
    lab = L.Lab(bin_dir, lib_dir, story)
    watcher = None
    try:
        story.say("scenario %s: %s" % (name, title), "scenario")
        lab.up()
        watcher = L.Watcher(lab, story, poll_s=0.25).start()
        fn(Run(lab, story))
        time.sleep(0.5)  # what the watcher saw up to now is told before the verdict
        story.say("scenario %s: every step happened" % name, "pass")
        return None
    except Exception as e:  # a fault of the lab or of a step: the scenario failed, tear down
        story.say("scenario %s FAILED: %s" % (name, e if isinstance(e, (StepFailed, L.LabError)) else repr(e)),
                  "fail")
        if not story.quiet:
            story.flush()
            dump_logs(lab)
        return str(e) or repr(e)
    finally:
        try:
            if keep:
                keep(lab)
        finally:
            if watcher:
                watcher.stop()
            lab.down()
            story.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("name", choices=sorted(SCENARIOS))
    ap.add_argument("--bin", required=True, help="folder of corvane-agent, corvane-reg, the tools, mgmt-server")
    ap.add_argument("--lib", required=True, help="folder of libvtpl050Palisade.so")
    ap.add_argument("--quiet", action="store_true")
    a = ap.parse_args()
    why = L.unavailable()
    if why:
        print("SKIPPED: lab scenario %s: %s" % (a.name, why))
        return 77
    # A bound of its own below the test's time-out, so that tear-down always gets to run.
    signal.signal(signal.SIGALRM, lambda s, f: (_ for _ in ()).throw(StepFailed("scenario time limit reached")))
    signal.alarm(LIMIT_S[a.name])
    story = L.Story(quiet=a.quiet)
    failed = run_scenario(a.name, a.bin, a.lib, story)
    signal.alarm(0)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
