"""The network lab: an office and the world outside it, built in network namespaces.

    client (corvane-agent + plug-in)  eth0 198.18.0.2/24, default via 198.18.0.1
        |
    wire: two switches. office: the client's port and gateway A; foreign: gateway B
        |                                   |
    gateway A  lan 198.18.0.1 (MAC ..0A:01)  gateway B  lan 198.18.0.1 (MAC ..0B:01)
      srv 198.18.1.1 -- mgmt 198.18.1.2        |
      wan 198.18.2.1 ------ outside host ---- wan 198.18.3.1
                            a0 198.18.2.2, b0 198.18.3.2
                            service address 198.19.0.10 (ping, /eu/record.jsp on 8080)

Every address is a lab address (198.18.0.0/15) and exists only in these namespaces. The
gateways discard everything they have no lab route for (a blackhole default), so nothing
sent in the lab can leave it, and a packet to an unknown host vanishes without an ICMP
answer (which would move the client's receive counter). Every command that changes a link,
a route or a firewall names one of the lab's own namespaces; tear-down kills the lab's
processes by id and deletes the namespaces, their links and their nftables tables with them.
"""

import atexit
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

PREFIX = "pl"
CLIENT_IP = "198.18.0.2"
CLIENT_MAC = "02:00:5e:00:00:02"
GATEWAY_IP = "198.18.0.1"
GATEWAY_A_MAC = "02:00:5E:00:0A:01"
GATEWAY_B_MAC = "02:00:5E:00:0B:01"
MGMT_IP = "198.18.1.2"
MGMT_PORT = 8080
OUTSIDE_IP = "198.19.0.10"       # the outside host's service address
OUTSIDE_LINK_IP = "198.18.2.2"   # its link towards gateway A (always up: round-trip probe)
NOBODY_IP = "198.19.0.99"        # routed to the outside host, answered by nobody
RECORD_PORT = 8080
AGENT_KEY = "SOFTWARE\\PavonixAppSys\\CorvaneAgent"
BLOCK_TABLE = "corvane_block"
ROLES = ("client", "wire", "gwa", "gwb", "mgmt", "outside")


class LabError(Exception):
    pass


def _run(argv, timeout=15, check=True, input_text=None):
    p = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, input=input_text)
    if check and p.returncode != 0:
        raise LabError("%s: exit %d: %s" % (" ".join(argv), p.returncode, (p.stderr or p.stdout).strip()))
    return p


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def unavailable():
    """Why a lab cannot be built here; empty when it can."""
    if os.geteuid() != 0:
        return "needs root: builds network namespaces"
    if not shutil.which("ip"):
        return "needs the ip tool (iproute2)"
    if not shutil.which("nft"):
        return "needs the nft tool (nftables)"
    return ""


def sweep_stale():
    """Removes what a lab of a process that no longer runs left behind (killed with SIGKILL,
    so that its own tear-down could not run). Only names of the lab's own pattern whose pid is
    gone are touched."""
    p = _run(["ip", "netns", "list"], check=False)
    gone = []
    for line in p.stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        m = re.fullmatch(PREFIX + r"(\d+)-(%s)" % "|".join(ROLES), name)
        if not m or pid_alive(int(m.group(1))):
            continue
        _kill_ns_pids(name)
        _run(["ip", "netns", "del", name], check=False)
        shutil.rmtree("/etc/netns/" + name, ignore_errors=True)
        gone.append(name)
    for d in os.listdir("/run"):
        m = re.fullmatch(PREFIX + r"(\d+)-lab", d)
        if m and not pid_alive(int(m.group(1))):
            shutil.rmtree("/run/" + d, ignore_errors=True)
    return gone


def _kill_ns_pids(ns):
    """Ends every process still inside one of the lab's namespaces: the lab started them all."""
    for _ in range(20):
        p = _run(["ip", "netns", "pids", ns], check=False)
        pids = [int(x) for x in p.stdout.split() if x.isdigit()]
        if not pids:
            return
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.1)


class Story:
    """The episode as it happens: each step with its time since the start, kept for the
    timeline and, unless quiet, printed in time order. Steps read from logs arrive up to a
    poll late and carry the time they happened, so each line is held back HOLD_S before it
    is printed, and the held lines go out sorted by time."""

    HOLD_S = 2.0

    def __init__(self, quiet=False, out=sys.stdout):
        self.t0 = time.time()
        self.quiet = quiet
        self.out = out
        self.events = []   # (seconds, scenario, kind, text)
        self.scenario = ""
        self.lock = threading.Lock()
        self.held = []     # (seconds, order, printed line)
        self.order = 0
        self.stop_ev = threading.Event()
        self.printer = None
        if not quiet:
            self.printer = threading.Thread(target=self._print_loop, daemon=True)
            self.printer.start()

    def now(self):
        return time.time() - self.t0

    def _hold(self, t, line):
        self.order += 1
        self.held.append((t, self.order, line))

    def _print_held(self, upto):
        ready = sorted(h for h in self.held if h[0] <= upto)
        self.held = [h for h in self.held if h[0] > upto]
        for _, _, line in ready:
            self.out.write(line + "\n")
        if ready:
            self.out.flush()

    def _print_loop(self):
        while not self.stop_ev.wait(0.2):
            with self.lock:
                self._print_held(self.now() - self.HOLD_S)

    def flush(self):
        """Prints every held line (at the end of a scenario, before the table)."""
        with self.lock:
            self._print_held(float("inf"))

    def close(self):
        self.flush()
        self.stop_ev.set()

    def say(self, text, kind="lab", at=None):
        t = self.now() if at is None else at - self.t0
        with self.lock:
            self.events.append((t, self.scenario, kind, text))
            if not self.quiet:
                self._hold(t, "[%7.1f s] %s" % (t, text))
        return t

    def note(self, text, at=None):
        """A plain explanation, not a timed step: printed after the steps up to its time."""
        if self.quiet:
            return
        t = self.now() if at is None else at - self.t0
        with self.lock:
            self._hold(t, "            %s" % text)


class StepFailed(Exception):
    pass


class Follow:
    """Follows a growing text file (or every file of a folder whose name starts with a prefix);
    keeps every line seen with the time it was first seen."""

    def __init__(self, path, prefix=None):
        self.path = path
        self.prefix = prefix
        self.offsets = {}
        self.lines = []  # (time seen, text)
        self.partial = {}
        self.lock = threading.Lock()  # the watcher and the scenario read the same files

    def _files(self):
        if self.prefix is None:
            return [self.path]
        try:
            names = sorted(n for n in os.listdir(self.path) if n.startswith(self.prefix))
        except FileNotFoundError:
            return []
        return [os.path.join(self.path, n) for n in names]

    def poll(self):
        with self.lock:
            return self._poll()

    def _poll(self):
        now = time.time()
        for f in self._files():
            try:
                with open(f, "rb") as fh:
                    fh.seek(self.offsets.get(f, 0))
                    data = fh.read()
                    self.offsets[f] = fh.tell()
            except FileNotFoundError:
                continue
            if not data:
                continue
            text = self.partial.pop(f, "") + data.decode("utf-8", "replace")
            parts = text.split("\n")
            if parts[-1]:
                self.partial[f] = parts[-1]
            for line in parts[:-1]:
                self.lines.append((now, line.rstrip("\r")))
        return self.lines

    def mark(self):
        with self.lock:
            self._poll()
            return len(self.lines)

    def find(self, pattern, since=0):
        return self.take(pattern, since)[0]

    def take(self, pattern, since=0):
        """The matching lines from index since on, and the index after the last line read."""
        rx = re.compile(pattern)
        with self.lock:
            self._poll()
            return [(t, l) for t, l in self.lines[since:] if rx.search(l)], len(self.lines)


def wait_for(pred, timeout, step=0.1):
    """Calls pred until it gives something true or timeout seconds have passed; returns that
    value and the time it came, or (None, None)."""
    end = time.time() + timeout
    while True:
        v = pred()
        if v:
            return v, time.time()
        if time.time() >= end:
            return None, None
        time.sleep(step)


class Lab:
    def __init__(self, bin_dir, lib_dir, story=None, tag=None):
        self.bin_dir = os.path.abspath(bin_dir)
        self.lib_dir = os.path.abspath(lib_dir)
        self.story = story or Story(quiet=True)
        self.tag = tag or "%s%d" % (PREFIX, os.getpid())
        self.names = {r: "%s-%s" % (self.tag, r) for r in ROLES}
        self.made = []
        self.procs = {}    # role name -> Popen
        self.state = "/run/%s-lab" % self.tag
        self.client_at = None
        self.server_cut = False
        self.outside_up = False
        self._down = False
        self.agent_root = None
        self.agent_log = self.agent_out = self.netout = self.shared = self.record_log = None

    # -- the namespaces --------------------------------------------------------------------

    def ns(self, role):
        return self.names[role]

    def checked_ns(self, role):
        """The name of one of this lab's namespaces, after making sure that it is one the lab
        made and not the machine's own (by the namespace's identity, not only its name)."""
        name = self.names[role]
        if name not in self.made:
            raise LabError("refusing to touch namespace %s: not made by this lab" % name)
        try:
            target = os.stat("/run/netns/" + name).st_ino
            machine = {os.stat(p).st_ino for p in ("/proc/1/ns/net", "/proc/self/ns/net") if os.path.exists(p)}
        except OSError as e:
            raise LabError("refusing to touch namespace %s: %s" % (name, e))
        if target in machine:
            raise LabError("refusing to touch namespace %s: it is the machine's own" % name)
        return name

    def ip(self, role, *args, check=True):
        """"ip -n NS ...": only ever one of this lab's namespaces."""
        return _run(["ip", "-n", self.checked_ns(role)] + list(args), check=check)

    def exec_in(self, role, argv, timeout=15, check=True, input_text=None):
        name = self.checked_ns(role)
        return _run(["ip", "netns", "exec", name] + list(argv), timeout=timeout, check=check,
                    input_text=input_text)

    def spawn(self, key, role, argv, out_path):
        name = self.checked_ns(role)
        out = open(out_path, "ab")
        p = subprocess.Popen(["ip", "netns", "exec", name] + list(argv), stdout=out,
                             stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             start_new_session=True)
        out.close()
        self.procs[key] = p
        return p

    def stop_proc(self, key, sig=signal.SIGTERM, wait_s=10):
        p = self.procs.pop(key, None)
        if not p or p.poll() is not None:
            return None
        try:
            os.killpg(p.pid, sig)   # the group of the process the lab started (and its tools)
        except ProcessLookupError:
            pass
        try:
            return p.wait(wait_s)
        except subprocess.TimeoutExpired:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            return p.wait(5)

    def up(self):
        why = unavailable()
        if why:
            raise LabError(why)
        atexit.register(self.down)
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            if signal.getsignal(sig) in (signal.SIG_DFL, signal.default_int_handler):
                signal.signal(sig, _raise_exit)
        sweep_stale()
        existing = _run(["ip", "netns", "list"]).stdout
        for name in self.names.values():
            if re.search(r"^%s(\s|$)" % re.escape(name), existing, re.M):
                raise LabError("namespace %s exists already" % name)
        os.makedirs(self.state, mode=0o700)
        os.chmod(self.state, 0o700)
        for role in ROLES:
            _run(["ip", "netns", "add", self.names[role]])
            self.made.append(self.names[role])
        for role in ROLES:
            self.exec_in(role, ["sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"], check=False)
            self.exec_in(role, ["sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=1"], check=False)
            fwd = "1" if role in ("gwa", "gwb") else "0"
            self.exec_in(role, ["sysctl", "-q", "-w", "net.ipv4.ip_forward=" + fwd])
            self.ip(role, "link", "set", "lo", "up")
        self._build_links()
        # Each namespace's own resolver and host names (ip netns exec puts them over /etc):
        # every name the lab's programs look up resolves inside the lab, nothing asks the
        # machine's own name servers.
        for role in ROLES:
            etc = "/etc/netns/" + self.names[role]
            os.makedirs(etc, exist_ok=True)
            with open(etc + "/resolv.conf", "w") as f:
                f.write("# lab resolver: inside the lab only\nnameserver %s\noptions timeout:1 attempts:1\n" % MGMT_IP)
            with open(etc + "/hosts", "w") as f:
                f.write("127.0.0.1 localhost\n%s client.lab\n%s mgmt.lab\n%s outside.lab\n" %
                        (CLIENT_IP, MGMT_IP, OUTSIDE_IP))
        self.client_at = "a"
        self._start_mgmt()
        self.story.say("lab built: client behind gateway A, management server %s, outside host %s (stopped)"
                       % (MGMT_IP, OUTSIDE_IP))
        return self

    def _veth(self, role1, dev1, role2, dev2):
        self.ip(role1, "link", "add", dev1, "type", "veth", "peer", "name", dev2, "netns",
                self.names[role2])

    def _build_links(self):
        # The wire: the office switch and the foreign one.
        for br in ("office", "foreign"):
            self.ip("wire", "link", "add", br, "type", "bridge")
            self.ip("wire", "link", "set", br, "up")
        self._veth("client", "eth0", "wire", "cport")
        self._veth("gwa", "lan", "wire", "aport")
        self._veth("gwb", "lan", "wire", "bport")
        self.ip("wire", "link", "set", "cport", "master", "office")
        self.ip("wire", "link", "set", "aport", "master", "office")
        self.ip("wire", "link", "set", "bport", "master", "foreign")
        for dev in ("cport", "aport", "bport"):
            self.ip("wire", "link", "set", dev, "up")
        self.ip("client", "link", "set", "eth0", "address", CLIENT_MAC)
        self.ip("gwa", "link", "set", "lan", "address", GATEWAY_A_MAC.lower())
        self.ip("gwb", "link", "set", "lan", "address", GATEWAY_B_MAC.lower())
        # The office server network and the links of both gateways to the outside host.
        self._veth("gwa", "srv", "mgmt", "eth0")
        self._veth("gwa", "wan", "outside", "a0")
        self._veth("gwb", "wan", "outside", "b0")
        addrs = [("client", "eth0", CLIENT_IP + "/24"), ("gwa", "lan", GATEWAY_IP + "/24"),
                 ("gwb", "lan", GATEWAY_IP + "/24"), ("gwa", "srv", "198.18.1.1/24"),
                 ("mgmt", "eth0", MGMT_IP + "/24"), ("gwa", "wan", "198.18.2.1/24"),
                 ("outside", "a0", OUTSIDE_LINK_IP + "/24"), ("gwb", "wan", "198.18.3.1/24"),
                 ("outside", "b0", "198.18.3.2/24")]
        for role, dev, addr in addrs:
            self.ip(role, "addr", "add", addr, "dev", dev)
            self.ip(role, "link", "set", dev, "up")
        self.ip("client", "route", "add", "default", "via", GATEWAY_IP, "dev", "eth0")
        self.ip("mgmt", "route", "add", "default", "via", "198.18.1.1")
        for gw, via in (("gwa", OUTSIDE_LINK_IP), ("gwb", "198.18.3.2")):
            self.ip(gw, "route", "add", "198.19.0.0/24", "via", via)
            self.ip(gw, "route", "add", "blackhole", "default")
        self.ip("outside", "route", "add", "198.18.1.0/24", "via", "198.18.2.1")
        self.ip("outside", "route", "add", "198.18.0.0/24", "via", "198.18.2.1")
        self.ip("outside", "route", "add", "blackhole", "default")
        # The links need a moment before they carry traffic.
        ok, _ = wait_for(lambda: self.ping("client", MGMT_IP, 1, 0.3) == 1, 10, 0.05)
        if not ok:
            raise LabError("the office network does not carry traffic")

    def down(self):
        if self._down:
            return
        self._down = True
        for key in list(self.procs):
            self.stop_proc(key, wait_s=5)
        for name in list(self.made):
            _kill_ns_pids(name)
        for name in list(self.made):
            _run(["ip", "netns", "del", name], check=False)
            self.made.remove(name)
        for name in self.names.values():
            shutil.rmtree("/etc/netns/" + name, ignore_errors=True)
        if not os.environ.get("PAL_LAB_KEEP_FILES"):
            shutil.rmtree(self.state, ignore_errors=True)
        left = [n for n in _run(["ip", "netns", "list"], check=False).stdout.split() if n in self.names.values()]
        left += [k for k, p in self.procs.items() if p.poll() is None]
        if left:
            self.story.say("lab torn down, but left behind: %s" % " ".join(left), kind="fail")
        else:
            self.story.say("lab torn down: no namespace, process or nftables table left", kind="lab")

    # -- operations ------------------------------------------------------------------------

    def move_client(self, where):
        """Moves the client's cable to the office switch (gateway A) or the foreign one (B). The
        carrier drops and comes back, as when a cable is moved, so the client forgets the old
        gateway's hardware address."""
        assert where in ("a", "b")
        self.ip("wire", "link", "set", "cport", "down")
        self.ip("wire", "link", "set", "cport", "master", "office" if where == "a" else "foreign")
        self.ip("client", "neigh", "flush", "dev", "eth0", check=False)
        self.ip("wire", "link", "set", "cport", "up")
        # The outside world routes to the client through the gateway it is behind now.
        self.ip("outside", "route", "replace", "198.18.0.0/24", "via",
                "198.18.2.1" if where == "a" else "198.18.3.1")
        self.client_at = where
        return self.story.say("client moved behind gateway %s (hardware address %s)" %
                              (where.upper(), GATEWAY_A_MAC if where == "a" else GATEWAY_B_MAC), "move")

    def cut_server(self):
        """Gateway A's link to the server network goes down: what is sent to the server is
        discarded by the gateway without an answer, as on a cut line."""
        self.ip("gwa", "link", "set", "srv", "down")
        self.server_cut = True
        return self.story.say("management server cut off (gateway A's link to it is down)", "server-cut")

    def restore_server(self):
        self.ip("gwa", "link", "set", "srv", "up")
        self.server_cut = False
        return self.story.say("management server reachable again", "server-back")

    def _start_mgmt(self):
        self.mgmt_store = os.path.join(self.state, "mgmt-reports.jsonl")
        self.spawn("mgmt", "mgmt", [sys.executable, os.path.join(self.bin_dir, "mgmt-server"),
                                    "--bind", MGMT_IP, "--port", str(MGMT_PORT), "--store", self.mgmt_store],
                   os.path.join(self.state, "mgmt-server.log"))
        ok, _ = wait_for(lambda: "listening on" in _read(os.path.join(self.state, "mgmt-server.log")), 10)
        if not ok:
            raise LabError("the management-server stand-in did not start")

    def outside_start(self):
        """The outside host comes up: its service address answers ping and serves the record
        page. It is up from the moment its address answers ping, before its web server is."""
        answering = time.time()
        self.ip("outside", "addr", "add", OUTSIDE_IP + "/32", "dev", "lo")
        log = os.path.join(self.state, "outside-http.log")
        self.spawn("outside", "outside", [sys.executable, os.path.join(self.bin_dir, "mgmt-server"),
                                          "--bind", OUTSIDE_IP, "--port", str(RECORD_PORT)], log)
        ok, _ = wait_for(lambda: _read(log).count("listening on") > self._outside_starts, 10, 0.02)
        if not ok:
            raise LabError("the outside host's web server did not start")
        self._outside_starts += 1
        self.outside_up = True
        return self.story.say("outside host %s up: answers ping, serves /eu/record.jsp" % OUTSIDE_IP, "outside-up",
                              at=answering)

    _outside_starts = 0

    def outside_stop(self):
        self.stop_proc("outside")
        self.ip("outside", "addr", "del", OUTSIDE_IP + "/32", "dev", "lo")
        self.outside_up = False
        return self.story.say("outside host %s stopped: no answer any more" % OUTSIDE_IP, "outside-down")

    def record_requests(self):
        return [l for l in _read(os.path.join(self.state, "outside-http.log")).splitlines()
                if "/eu/record.jsp" in l]

    def ping(self, role, dest, count, wait_s):
        """Bounded ICMP echo from a lab namespace; how many were answered."""
        p = self.exec_in(role, [sys.executable, os.path.join(os.path.dirname(__file__), "echo.py"),
                                dest, str(count), str(wait_s)], timeout=count * wait_s + 10, check=False)
        try:
            return int(p.stdout.split()[0])
        except (IndexError, ValueError):
            return -1

    def round_trips(self, role, dest, count, wait_s=1.0):
        p = self.exec_in(role, [sys.executable, os.path.join(os.path.dirname(__file__), "echo.py"),
                                dest, str(count), str(wait_s), "--times"], timeout=count * wait_s + 10,
                         check=False)
        return [float(x) for x in p.stdout.split()[1:]]

    # -- what the client shows -------------------------------------------------------------

    def drop_in_force(self):
        """The agent's nftables drop exists in the client and its timeout element still lives."""
        p = self.exec_in("client", ["nft", "list", "table", "inet", BLOCK_TABLE], check=False)
        return p.returncode == 0 and "expires" in p.stdout

    def links(self):
        """The client's links but loopback: name -> (up, addresses)."""
        out = json.loads(self.ip("client", "-j", "addr", "show").stdout or "[]")
        res = {}
        for l in out:
            if l.get("ifname") == "lo":
                continue
            up = "UP" in l.get("flags", [])
            res[l["ifname"]] = (up, ["%s/%s" % (a["local"], a["prefixlen"]) for a in l.get("addr_info", [])
                                     if a.get("family") == "inet"])
        return res

    def links_up(self):
        ls = self.links()
        return bool(ls) and all(up for up, _ in ls.values())

    def links_down(self):
        ls = self.links()
        return bool(ls) and not any(up for up, _ in ls.values())

    def default_route(self):
        out = json.loads(self.ip("client", "-j", "route", "show", "default").stdout or "[]")
        return out[0].get("gateway") if out else None

    def links_text(self):
        return ", ".join("%s %s %s" % (n, "up" if up else "down", " ".join(a) or "no address")
                         for n, (up, a) in sorted(self.links().items()))

    def server_reports(self):
        """Every report the management server has stored, in order of arrival."""
        out = []
        for line in _read(self.mgmt_store).splitlines():
            if line.strip():
                out.append(json.loads(line))
        return out

    # -- the agent -------------------------------------------------------------------------

    def install_agent(self, policy, pid="lab-policy", heartbeat_s=3, check_s=1, extra_toml=""):
        """Lays out the agent's folders (root-only) with copies of the plug-in and the tools, and
        writes its configuration with the given policy text."""
        root = os.path.join(self.state, "agent")
        self.agent_root = root
        self.exe_dir = os.path.join(root, "lib")
        for d in (root, self.exe_dir, os.path.join(root, "etc")):
            os.makedirs(d, mode=0o700, exist_ok=True)
        for name in ("Torvane", "Fetchwell"):
            shutil.copy2(os.path.join(self.bin_dir, name), os.path.join(self.exe_dir, name))
            os.chmod(os.path.join(self.exe_dir, name), 0o700)
        self.plugin = os.path.join(self.exe_dir, "libvtpl050Palisade.so")
        shutil.copy2(os.path.join(self.lib_dir, "libvtpl050Palisade.so"), self.plugin)
        os.chmod(self.plugin, 0o700)
        self.policy_id = pid
        self.config = os.path.join(root, "etc", "corvane-agent.toml")
        self.write_config(policy, heartbeat_s, check_s, extra_toml)
        self.agent_log = Follow(os.path.join(root, "log", "corvane-agent.log"))
        self.agent_out = Follow(os.path.join(root, "agent.out"))
        self.netout = Follow(os.path.join(self.exe_dir, "log"), prefix="NetOut")
        self.shared = Follow(os.path.join(root, "log"), prefix="Quillfern")
        self.record_log = Follow(os.path.join(self.state, "outside-http.log"))

    def write_config(self, policy, heartbeat_s=3, check_s=1, extra_toml=""):
        root = self.agent_root
        text = f'''# written by the lab
plugin = "{self.plugin}"
heartbeat_seconds = {heartbeat_s}

[server]
url = "http://{MGMT_IP}:{MGMT_PORT}"
timeout_ms = 1000
check_seconds = {check_s}

[identity]
user_name = "lab-user"
agent_server = "{MGMT_IP}"
agent_title = "Lab PC"

[language]
800 = "Unauthorized network outreach"
801 = "The network has been restored"

[alarms]
repop_seconds = 60

[folders]
exe_dir = "{self.exe_dir}"
windows_dir = "{root}/windows"
log_dir = "{root}/log"
data_dir = "{root}/data"
registry_path = "{root}/registry.db"

[sinks]
journal = false  # no journald runs in the lab's namespaces
{extra_toml}
[[policy]]
id = "{self.policy_id}"
functions = [32768]
types = [3]
alarm = "This computer reached a network it may not reach."
settings = {{ 32768 = "{policy}" }}
'''
        tmp = self.config + ".new"
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(text)
        os.rename(tmp, self.config)

    def agent_cmd(self, *args):
        return [os.path.join(self.bin_dir, "corvane-agent"), "--config", self.config] + list(args)

    def agent_start(self):
        mark = self.agent_log.mark()
        self.spawn("agent", "client", self.agent_cmd("run"), os.path.join(self.agent_root, "agent.out"))
        got, t = wait_for(lambda: self.agent_log.find(r"plug-in .* started as", mark), 15)
        if not got:
            p = self.procs.get("agent")
            raise StepFailed("the agent did not start (exit %s): %s" %
                             (p.poll() if p else "?", _read(os.path.join(self.agent_root, "agent.out"))[-800:]))
        return self.story.say("agent started in the client (pid %d): plug-in loaded" % self.procs["agent"].pid,
                              "agent-start", at=t)

    def agent_stop(self):
        rc = self.stop_proc("agent")
        return self.story.say("agent stopped (exit %s)" % rc, "agent-stop")

    def checkin(self):
        """The administrator's check-in (corvane-agent checkin); the process, told at its start."""
        t = time.time()
        p = self.exec_in("client", self.agent_cmd("checkin"), check=False)
        said = "; ".join(l for l in p.stdout.splitlines() if l.strip()) or p.stderr.strip()
        self.story.say("administrator checked in (corvane-agent checkin): %s" % said, "checkin", at=t)
        return p, t

    def reg(self, *args):
        return self.exec_in("client", [os.path.join(self.bin_dir, "corvane-reg"), "--config", self.config]
                            + list(args), check=False)

    def marker(self):
        p = self.reg("get", AGENT_KEY, "snm_findnc")
        return p.stdout.strip() if p.returncode == 0 else None

    def status(self):
        return self.exec_in("client", self.agent_cmd("status"), check=False).stdout


def _read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def _log_time(text):
    """The time stamp at the head of a line of the plug-in's shared log, as epoch seconds."""
    m = re.match(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(\d{3})", text)
    if not m:
        return None
    return time.mktime(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S")) + int(m.group(2)) / 1000.0


def _raise_exit(sig, frame):
    raise SystemExit(128 + sig)


PLAIN = [
    (r"ping OK:(\S+)", "detection: the ping probe got an answer from {0}"),
    (r"http OK:([^?\s]+)", "detection: the record page was downloaded from {0}"),
    (r"GetIpStatistics new is (\d+), old (\d+)",
     "detection: IP traffic arrived behind the foreign gateway (received datagrams {1} -> {0})"),
    (r"Disable All IP data", "the plug-in has the host drop all IP traffic"),
    (r"Disable All Network", "block: the plug-in takes every network link down until an administrator checks in"),
    (r"Administrator check in", "the plug-in sees the check-in: it brings the links up, four times 5 s apart"),
    (r"gate change from old ([0-9A-Fa-f:]+),? to new ([0-9A-Fa-f:]*)",
     "the gateway is not the office's any more (hardware address {0} before, {1} now)"),
    (r"HSuperNetoutMgr start", "the plug-in's monitor starts watching"),
]


def plain(msg):
    """A line of the plug-in's log in plain words."""
    for rx, words in PLAIN:
        m = re.search(rx, msg)
        if m:
            return words.format(*m.groups())
    return "plug-in: " + msg


class Watcher:
    """Tells the story of the client as it happens: the nftables drop and the links from the
    kernel's own change notices, the alarms and notices the agent shows, its online state and
    the incidents that arrive at the management server."""

    def __init__(self, lab, story, poll_s=0.2):
        self.lab = lab
        self.story = story
        self.poll_s = poll_s
        self.stop_ev = threading.Event()
        self.threads = []
        self.link_up = None
        self.route = None
        self.reports_seen = 0
        self.last_plugin_line = None
        self.drop_on = False
        self.told = set()  # lines the plug-in repeats each cycle, told once
        self.restart = None  # the agent's restart line, until the fresh plug-in's first line places it

    def start(self):
        self.link_up = self.lab.links_up()
        self.route = self.lab.default_route()
        self.reports_seen = len(self.lab.server_reports())
        for key, argv, fn in (("nftmon", ["nft", "monitor"], self._nft_line),
                              ("ipmon", ["ip", "-o", "monitor", "link"], self._link_line)):
            name = self.lab.checked_ns("client")
            p = subprocess.Popen(["ip", "netns", "exec", name] + argv, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, text=True,
                                 start_new_session=True)
            self.lab.procs[key] = p
            t = threading.Thread(target=self._read, args=(p, fn), daemon=True)
            t.start()
            self.threads.append(t)
        t = threading.Thread(target=self._poll, daemon=True)
        t.start()
        self.threads.append(t)
        return self

    def stop(self):
        self.stop_ev.set()
        for key in ("nftmon", "ipmon"):
            self.lab.stop_proc(key, wait_s=2)

    def _read(self, p, fn):
        for line in p.stdout:
            try:
                fn(line.strip())
            except Exception:  # a line it cannot read changes nothing in the lab
                pass

    def _nft_line(self, line):
        # The agent's tables stay; its drop is the gate's element coming and going.
        gate = "element inet %s gate " % BLOCK_TABLE
        if line.startswith("add " + gate):
            if self.drop_on:
                return
            self.drop_on = True
            self.story.say("nftables: the drop of table inet %s in force: all IP traffic but loopback dropped"
                           % BLOCK_TABLE, "drop-on")
        elif line.startswith("delete " + gate) or line.startswith("delete table inet " + BLOCK_TABLE):
            # The agent's start makes its tables anew: no drop, nothing lifted. A new drop
            # replaces the old one in one batch (delete, add): only a delete that stays is a lift.
            if not self.drop_on:
                return
            time.sleep(0.05)
            if self.lab.drop_in_force():
                return
            self.last_plugin_line = None
            self.drop_on = False
            self.story.say("nftables: the drop of table inet %s lifted: IP traffic flows again" % BLOCK_TABLE,
                           "drop-off")

    def _link_line(self, line):
        m = re.match(r"\d+: (\w+)[@:].*?<([^>]*)>", line)
        if not m or m.group(1) != "eth0":
            return
        up = "UP" in m.group(2).split(",")
        if up != self.link_up:
            self.link_up = up
            self.last_plugin_line = None
            seen = time.time()
            time.sleep(0.05)  # the addresses follow the link
            self.story.say("link eth0 %s" % ("up: " + self.lab.links_text() if up else "down"),
                           "links-up" if up else "links-down", at=seen)

    def _tell_restart(self, at):
        t, text = self.restart
        self.restart = None
        self.story.say("agent: " + text, "agent-restart", at=at)
        if "check-in" in text:
            self.story.note("(once an adapter block has ended the plug-in watches no more in that process: "
                            "the agent starts itself afresh, same pid, to watch again)", at=at)

    def _poll(self):
        while not self.stop_ev.wait(self.poll_s):
            try:
                self._poll_once()
            except Exception:
                pass

    def _poll_once(self):
        lab = self.lab
        if lab.agent_out:
            since = getattr(self, "_out_mark", 0)
            found, self._out_mark = lab.agent_out.take(r" (ALARM|NOTICE) kind=", since)
            for t, l in found:
                m = re.search(r"(ALARM|NOTICE) kind=(\S+).*message=\"(.*)\"", l)
                if m and m.group(1) == "ALARM":
                    how = (", shown again until the block ends" if " repop" in l else
                           ", which cannot be closed until the block ends" if " cannot-close" in l else "")
                    self.story.say("alarm shown to the user%s: \"%s\"" % (how, m.group(3)), "alarm", at=t)
                elif m:
                    self.story.say("notice shown to the user: \"%s\"" % m.group(3), "notice", at=t)
        if lab.agent_log:
            since = getattr(self, "_log_mark", 0)
            found, self._log_mark = lab.agent_log.take(r"management server (online|offline)|not delivered|"
                                                       r"restarting the agent", since)
            for t, l in found:
                text = l[20:] if re.match(r"\d{4}-", l) else l
                kind = ("queued" if "not delivered" in text else "offline" if "offline" in text else
                        "online" if "online" in text else "agent-restart")
                if kind == "agent-restart":
                    # The agent's log tells only the second; the fresh plug-in's first line,
                    # stamped to the millisecond, comes right after it and places it.
                    self.restart = (t, text)
                    continue
                self.story.say("agent: " + text, kind, at=t)
        if lab.shared:
            since = getattr(self, "_sh_mark", 0)
            found, self._sh_mark = lab.shared.take(r"ping OK:|http OK:|Disable All|Administrator check in|"
                                                   r"GetIpStatistics new is|gate change from|HSuperNetoutMgr start",
                                                   since)
            for t, l in found:
                msg = re.sub(r"^\S+ \S+ \[\d\]\[[^\]]*\] ", "", l)
                if msg == self.last_plugin_line and ("OK:" in msg or "new is" in msg):
                    continue  # the same detection pass after pass: told once per episode
                if "gate change" in msg:
                    if msg in self.told:
                        continue  # checked again each cycle while the gateway stays foreign
                    self.told.add(msg)
                self.last_plugin_line = msg
                at = _log_time(l) or t
                if "HSuperNetoutMgr start" in msg and self.restart:
                    self._tell_restart(min(self.restart[0], at - 0.01))
                self.story.say(plain(msg), "detect" if "OK:" in msg or "new is" in msg else "plugin", at=at)
        if self.restart and time.time() - self.restart[0] > 2:
            self._tell_restart(self.restart[0])
        reports = lab.server_reports()
        for r in reports[self.reports_seen:]:
            at = r["server_received_ms"] / 1000.0 if isinstance(r.get("server_received_ms"), int) else None
            # How long it waited between the agent taking it and the server getting it.
            waited = ((r["server_received_ms"] - r["received_ms"]) / 1000.0
                      if isinstance(r.get("received_ms"), int) and at is not None else None)
            for x in r.get("records", []):
                queued = x.get("offline") == 1 or (waited is not None and waited > 1.5)
                age = "%.0f" % waited if waited is not None else x.get("time")
                self.story.say("management server received %s of policy %s (filed %s s before)" %
                               ("an incident that waited" if queued else "an incident", x.get("pid", ""), age),
                               "incident", at=at)
        self.reports_seen = len(reports)
        route = lab.default_route() if self.link_up else None
        if route != self.route:
            self.route = route
            self.story.say("default route %s" % ("via " + route if route else "gone"), "route")
