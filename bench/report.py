"""The benchmark's table: the median of every figure over the runs, for the backend and
the baseline of each CPU set, their ratios and the targets.

    python3 bench/report.py RESULTS

RESULTS holds one line per relayLoad result, as scripts/bench.sh writes them:
"set=2 run=1 target=backend result scenario=relay pairs=100 frames_per_s=... ...".
With --cluster the set is "cluster" and the target "2x2" (two nodes), "2x2tls" (two nodes whose
engine links are TLS, BENCH_TLS) or "1x4" (one); a
line with a share of split pairs ("cross=0.500") is filed under "relay f=0.5", and a paced
one ("rate=60000") under "relay at 60000" (or "relay f=0.5 at 60000").
"""

import statistics
import sys

# Figures of one kind of scenario are told apart by these keys, in this order.
SIZE_KEYS = ("pairs", "conns", "clients")


def load(path):
    """{(set, target, scenario, size): [fields of each run]}"""
    runs = {}
    with open(path) as results:
        for line in results:
            fields = dict(f.split("=", 1) for f in line.split() if "=" in f)
            size = next((fields[k] for k in SIZE_KEYS if k in fields), "")
            scenario = fields["scenario"]
            if "cross" in fields:
                scenario += f" f={float(fields['cross']):g}"
            if float(fields.get("rate", 0)) > 0:
                scenario += f" at {float(fields['rate']):g}"
            cores = int(fields["set"]) if fields["set"].isdigit() else fields["set"]
            key = (cores, fields["target"], scenario, size)
            runs.setdefault(key, []).append(fields)
    return runs


class Figures:
    def __init__(self, runs):
        self.runs = runs

    def values(self, cores, target, scenario, size, field):
        """One figure of every run that has it (known: >= 0). `field` may be a function of
        a run's fields, which gives None where it cannot be worked out."""
        values = []
        for fields in self.runs.get((cores, target, scenario, str(size)), []):
            try:
                value = field(fields) if callable(field) else float(fields[field])
            except (KeyError, ValueError, ZeroDivisionError):
                continue
            if value is not None and value >= 0:
                values.append(value)
        return values

    def get(self, cores, target, scenario, size, field):
        """The median over the runs of one figure; None when no run has it (or it is unknown, < 0)."""
        values = self.values(cores, target, scenario, size, field)
        return statistics.median(values) if values else None

    def spread(self, cores, target, scenario, size, field):
        """(largest - smallest) / median of one figure over the runs; None with fewer than two."""
        values = self.values(cores, target, scenario, size, field)
        if len(values) < 2 or not statistics.median(values):
            return None
        return (max(values) - min(values)) / statistics.median(values)

    def sets(self):
        return sorted({key[0] for key in self.runs if isinstance(key[0], int)})


def fmt(value, digits=0):
    return "-" if value is None else f"{value:,.{digits}f}"


def ratio(a, b):
    return a / b if a is not None and b else None


def percent(value):
    return "-" if value is None else f"{100 * value:.0f}%"


class Table:
    """Rows of a figure, its two sides (backend and baseline; or two nodes and one), their
    ratio, and the target. With `spread`, each row also shows how far the runs of each
    side lay apart."""

    def __init__(self):
        self.lines = []

    def header(self, title, sides=("backend", "baseline"), spread=False):
        self.lines.append("")
        self.lines.append(title)
        spread_column = f" {'spread':>11}" if spread else ""
        self.lines.append(f"{'figure':<50} {sides[0]:>12} {sides[1]:>12} {'ratio':>7}{spread_column}   target")

    def row(self, label, backend, baseline, digits=0, show_ratio=True, check=None, spread=None):
        """check: (text, value, passes) — the target, what is held against it, and the verdict test.
        spread: the spread of each side, (a, b), shown as "a/b"."""
        r = ratio(backend, baseline) if show_ratio else None
        verdict = ""
        if check is not None:
            text, value, passes = check
            verdict = f"{text:<24} {'-' if value is None else ('ok' if passes(value) else 'MISSED')}"
        spread_column = f" {percent(spread[0]) + '/' + percent(spread[1]):>11}" if spread is not None else ""
        self.lines.append(
            f"{label:<50} {fmt(backend, digits):>12} {fmt(baseline, digits):>12} "
            f"{('-' if r is None else f'{r:.2f}'):>7}{spread_column}   {verdict}".rstrip()
        )


def at_least(limit):
    return lambda v: v >= limit


def at_most(limit):
    return lambda v: v <= limit


# The server's system calls per delivered frame, by kind, as relayLoad reports them.
SYSCALL_KINDS = (("sends", "sends"), ("receives", "receives"), ("futex", "futex"), ("epoll", "epoll"),
                 ("other_rw", "other r/w"), ("all", "all"))
# Relaying at N = 1,000 the backend should pass several frames to each send and take
# several from each receive; these bound its calls per frame.
SYSCALL_TARGETS = {"sends": 0.5, "all": 1.5}


def syscall_rows(t, both, name, targets):
    """The system-call rows of one flow, when any run counted them; `targets` holds the
    bounds on the backend's figures by kind."""
    if all(v is None for v in both("sys_all_per_frame")):
        return
    for kind, label in SYSCALL_KINDS:
        b, l = both(f"sys_{kind}_per_frame")
        check = (f"<= {targets[kind]:g}", b, at_most(targets[kind])) if kind in targets else None
        t.row(f"{name}  syscalls/frame: {label}", b, l, digits=2, check=check)


# What the backend must cost against the forwarder (one Beast write per message) in the same
# run: (cores, scenario, size) -> (throughput at least, CPU per frame at most, p99 at most), as
# ratios; None where no bound is set. Relaying at N = 1,000 the backend writes several frames
# per system call, so it must be far cheaper there; elsewhere at least as cheap.
FLOW_TARGETS = {
    (4, "relay", 1000): (1.6, 0.45, 1.0),
    (2, "relay", 1000): (1.25, 0.6, 1.0),
    # One game server's frames for every page are read on one thread; the work each page costs
    # is done on that page's thread, so fanout grows with the cores as the relay does.
    (4, "fanout", 1000): (2.5, 0.8, None),
}
DEFAULT_FLOW_TARGET = (1.0, 0.8, None)


def flow_rows(t, f, cores, scenario, size):
    def both(field):
        return f.get(cores, "backend", scenario, size, field), f.get(cores, "baseline", scenario, size, field)

    faster, cheaper, p99_bound = FLOW_TARGETS.get((cores, scenario, size), DEFAULT_FLOW_TARGET)
    name = f"{scenario} N={size}"
    b, l = both("frames_per_s")
    t.row(f"{name}  frames/s", b, l, check=(f">= {faster:g} x baseline", ratio(b, l), at_least(faster)))
    t.row(f"{name}  p50 us", *both("p50_us"))
    b, l = both("p99_us")
    p99_check = (f"<= {p99_bound:g} x baseline", ratio(b, l), at_most(p99_bound)) if p99_bound else None
    t.row(f"{name}  p99 us", b, l, check=p99_check)
    t.row(f"{name}  p99.9 us", *both("p999_us"))
    b, l = both("server_us_per_frame")
    t.row(f"{name}  server CPU us per frame", b, l, digits=2,
          check=(f"<= {cheaper:g} x baseline", ratio(b, l), at_most(cheaper)))
    syscall_rows(t, both, name, SYSCALL_TARGETS if (scenario, size) == ("relay", 1000) else {})


def lone_rows(t, f, cores):
    """One pair with one frame in flight: a lone frame's latency, which a server that holds
    frames back to gather them would show (compare builds with BENCH_BACKEND_BIN)."""
    def both(field):
        return f.get(cores, "backend", "relay", 1, field), f.get(cores, "baseline", "relay", 1, field)

    t.row("relay N=1 (a lone frame)  p50 us", *both("p50_us"))
    t.row("relay N=1 (a lone frame)  p99 us", *both("p99_us"))
    t.row("relay N=1 (a lone frame)  frames/s", *both("frames_per_s"))


def stuck_rows(t, f, cores):
    def both(field, scenario="stuck"):
        size = 1000
        return (f.get(cores, "backend", scenario, size, field), f.get(cores, "baseline", scenario, size, field))

    stuck = f.get(cores, "backend", "stuck", 1000, "stuck") or f.get(cores, "baseline", "stuck", 1000, "stuck")
    if stuck is None:
        return
    name = f"stuck {int(stuck)} of N=1000"
    b, l = both("frames_per_s")
    t.row(f"{name}  healthy frames/s", b, l)
    rb, rl = both("frames_per_s", "relay")
    share_b, share_l = ratio(b, rb), ratio(l, rl)
    t.row(f"{name}  healthy / without stuck", share_b, share_l, digits=2, show_ratio=False,
          check=(">= 0.9", share_b, at_least(0.9)))
    b, l = both("p99_us")
    t.row(f"{name}  healthy p99 us", b, l)
    t.row(f"{name}  server CPU us per frame", *both("server_us_per_frame"), digits=2)
    syscall_rows(t, both, name, {})
    # A server cuts a stuck pair by closing the page that never reads, or the page that
    # floods it (with a close frame); either way the pair no longer costs it memory.
    b, l = both("cut")
    t.row(f"{name}  stuck pairs cut by the server", b, l, show_ratio=False,
          check=(f"all {int(stuck)} cut", b, at_least(stuck)))
    t.row(f"{name}  of them: stuck page closed", *both("voice_closed"), show_ratio=False)
    t.row(f"{name}  of them: flooding page closed", *both("mobile_closed"), show_ratio=False)
    for field, label in (("rss_before_kib", "before"), ("rss_peak_kib", "peak"), ("rss_after_kib", "after")):
        t.row(f"{name}  server RSS {label} KiB", *both(field), show_ratio=False)
    (before_b, before_l), (peak_b, peak_l) = both("rss_before_kib"), both("rss_peak_kib")
    growth_b = (peak_b - before_b) / 1024 if peak_b is not None and before_b is not None else None
    growth_l = (peak_l - before_l) / 1024 if peak_l is not None and before_l is not None else None
    # Each stuck page may hold its 1 MiB queue; half as much again covers what the
    # frames cost around it.
    bound = 1.5 * stuck
    t.row(f"{name}  server RSS growth to peak MiB", growth_b, growth_l, digits=1, show_ratio=False,
          check=(f"<= {bound:g} MiB", growth_b, at_most(bound)))


def idle_rows(t, f, cores):
    sizes = sorted({int(k[3]) for k in f.runs if k[0] == cores and k[2] == "idle"})
    for size in sizes:
        b, l = f.get(cores, "backend", "idle", size, "kib_per_conn"), f.get(cores, "baseline", "idle", size, "kib_per_conn")
        t.row(f"idle M={size}  KiB per page", b, l, digits=2, check=("<= 10", b, at_most(10)))
        b, l = f.get(cores, "backend", "idle", size, "connect_s"), f.get(cores, "baseline", "idle", size, "connect_s")
        t.row(f"idle M={size}  connect all, s", b, l, digits=2, check=("<= 2 x baseline", ratio(b, l), at_most(2)))
        store_rows(t, f, cores, size)


def store_rows(t, f, cores, pages):
    """FerretDB on its own: what share of the connect-all time its look-ups take at least."""
    clients = sorted({int(k[3]) for k in f.runs if k[0] == cores and k[2] == "store"})
    if not clients:
        return
    docs = f.get(cores, "backend", "store", clients[-1], "docs")
    for c in clients:
        label = f"store ({fmt(docs)} docs) {c} client{'s' if c > 1 else ''}"
        t.row(f"{label}  finds/s", f.get(cores, "backend", "store", c, "finds_per_s"), None, show_ratio=False)
        t.row(f"{label}  find p50 ms", f.get(cores, "backend", "store", c, "p50_ms"), None, digits=2, show_ratio=False)
        t.row(f"{label}  find p99 ms", f.get(cores, "backend", "store", c, "p99_ms"), None, digits=2, show_ratio=False)
    rate = f.get(cores, "backend", "store", clients[-1], "finds_per_s")
    # Two look-ups per page: admission, then registration.
    floor = 2 * pages / rate if rate else None
    t.row(f"idle M={pages}  the store's floor (2 finds/page), s", floor, None, digits=2, show_ratio=False)
    connect = f.get(cores, "backend", "idle", pages, "connect_s")
    t.row(f"idle M={pages}  the store's share of connect all", ratio(floor, connect), None, digits=2,
          show_ratio=False)


def disconnect_rows(t, f, cores):
    sizes = sorted({int(k[3]) for k in f.runs if k[0] == cores and k[2] == "disconnect"})
    medians = {}
    for size in sizes:
        b = f.get(cores, "backend", "disconnect", size, "median_ms")
        l = f.get(cores, "baseline", "disconnect", size, "median_ms")
        medians[size] = (b, l)
        check = ("<= 2 ms", b, at_most(2)) if size == sizes[-1] and size >= 10000 else None
        t.row(f"disconnect {size} players  median ms", b, l, digits=2, check=check)
    if len(sizes) >= 2:
        (b0, l0), (b1, l1) = medians[sizes[0]], medians[sizes[-1]]
        growth_b = b1 - b0 if b0 is not None and b1 is not None else None
        growth_l = l1 - l0 if l0 is not None and l1 is not None else None
        # Not growing with the players: what a close costs must not depend on how many
        # others are connected; half a millisecond covers the noise of single samples.
        t.row(f"disconnect growth {sizes[0]} -> {sizes[-1]}  ms", growth_b, growth_l, digits=2, show_ratio=False,
              check=("<= 0.5 ms", growth_b, at_most(0.5)))


def scaling_rows(t, f, small, large):
    t.header(f"Scaling: the {large}-core set against the {small}-core set")
    for scenario, size in (("relay", 100), ("relay", 1000), ("fanout", 1000)):
        b = ratio(f.get(large, "backend", scenario, size, "frames_per_s"), f.get(small, "backend", scenario, size, "frames_per_s"))
        l = ratio(f.get(large, "baseline", scenario, size, "frames_per_s"), f.get(small, "baseline", scenario, size, "frames_per_s"))
        check = (">= 1.7", b, at_least(1.7)) if (small, large) == (2, 4) else None
        t.row(f"{scenario} N={size}  frames/s, {large} / {small} cores", b, l, digits=2, show_ratio=False, check=check)


def busy_note(f, cores):
    """A warning when other processes took a noticeable share of the set's CPUs."""
    others = [float(fields["other_cpu"]) for key, runs in f.runs.items() if key[0] == cores
              for fields in runs if float(fields.get("other_cpu", -1)) >= 0]
    if others and max(others) > 0.1 * cores:
        return (f"  (other processes took up to {max(others):.2f} of the {cores} CPUs in a measured window:"
                " the machine was busy, the figures are low)")
    return None


# --cluster: two nodes of 2 CPUs ("2x2") against one node of 4 ("1x4"), the same load.
CLUSTER = "cluster"
TWO, ONE, TWO_TLS = "2x2", "1x4", "2x2tls"
# The two nodes' relay throughput at least this share of the one node's, by the share of
# pairs split across them: the same CPUs, so 1.0 would be perfect.
CLUSTER_THROUGHPUT_TARGETS = {0.5: 0.85, 1.0: 0.8}
P99_MARGIN_US = 300          # the two nodes' p99 at most the one node's plus this
CROSSING_CPU_BOUND = 1.2     # node CPU per frame with every pair split, against none split
ENGINE_US_BOUND = 10         # the engine's CPU per crossing frame
IDLE_KIB_BOUND = 10          # memory per idle page, each node


def p99_check(two, one):
    """The two nodes' p99 at most the one node's plus the margin."""
    return (f"<= 1x4 + {P99_MARGIN_US} us", two - one if two is not None and one is not None else None,
            at_most(P99_MARGIN_US))


def crossing_share(fields):
    return float(fields["crossing_frames"]) / float(fields["frames"])


def latency(field):
    """A flow's latency figure, unknown when no frame arrived (the histogram reads 0 then)."""
    return lambda fields: float(fields[field]) if float(fields["frames"]) > 0 else None


class ClusterRows:
    def __init__(self, f, t):
        self.f, self.t = f, t

    def row(self, label, two, one, field, digits=0, show_ratio=True, check=None, sides=(TWO, ONE)):
        """A row of medians, each side its own (scenario, size), with the spread of each;
        `field` is one for both sides, or a pair (the two nodes', the one node's). `sides` are
        the targets of the two columns."""
        two_field, one_field = field if isinstance(field, tuple) else (field, field)
        left, right = sides
        a = self.f.get(CLUSTER, left, *two, two_field) if two else None
        b = self.f.get(CLUSTER, right, *one, one_field) if one else None
        spread = (self.f.spread(CLUSTER, left, *two, two_field) if two else None,
                  self.f.spread(CLUSTER, right, *one, one_field) if one else None)
        self.t.row(label, a, b, digits=digits, show_ratio=show_ratio, check=check(a, b) if check else None,
                   spread=spread)
        return a, b

    def flow(self, name, two, one, target=None):
        """A flow's rows; `target`: the least share of the one node's throughput."""
        check = (lambda a, b: (f">= {target:g} x 1x4", ratio(a, b), at_least(target))) if target else None
        self.row(f"{name}  frames/s", two, one, "frames_per_s", check=check)
        self.row(f"{name}  p50 us", two, one, latency("p50_us"))
        self.row(f"{name}  p99 us (saturated)", two, one, latency("p99_us"), check=p99_check)
        self.row(f"{name}  node CPU us/frame", two, one, "server_us_per_frame", digits=2)
        self.row(f"{name}  node 1 CPU s/s", two, None, "node1_cpu", digits=2, show_ratio=False)
        self.row(f"{name}  node 2 CPU s/s", two, None, "node2_cpu", digits=2, show_ratio=False)
        self.row(f"{name}  share of frames crossing", two, None, crossing_share, digits=2, show_ratio=False)
        self.row(f"{name}  engine CPU us/crossing frame", two, None, "engine_us_per_crossing_frame", digits=2,
                 show_ratio=False, check=lambda a, b: (f"<= {ENGINE_US_BOUND}", a, at_most(ENGINE_US_BOUND)))
        self.row(f"{name}  bounced (not connected)", two, one, "bounced", show_ratio=False)

    def paced(self, name, two, one):
        """A paced flow's rows: the offered rate carried (frames/s), its latency below saturation,
        and the frames its pages could not send (K already out)."""
        self.row(f"{name}  frames/s", two, one, "frames_per_s")
        self.row(f"{name}  p50 us", two, one, latency("p50_us"))
        self.row(f"{name}  p99 us", two, one, latency("p99_us"), check=p99_check)
        self.row(f"{name}  p99.9 us", two, one, latency("p999_us"))
        self.row(f"{name}  node CPU us/frame", two, one, "server_us_per_frame", digits=2)
        self.row(f"{name}  skipped", two, one, "skipped", show_ratio=False)

    def scenarios(self, target, kind):
        return sorted({k[2] for k in self.f.runs if k[0] == CLUSTER and k[1] == target and k[2].startswith(kind)})

    def sizes(self, target, scenario):
        return sorted({int(k[3]) for k in self.f.runs if k[0] == CLUSTER and k[1] == target and k[2] == scenario})

    def all(self):
        f, t = self.f, self.t
        t.header("Cluster: two nodes of 2 CPUs (2x2) against one node of 4 (1x4); f: the share of pairs split"
                 " across the nodes;\nnode CPU is both nodes' together; fanout's proxy is on node 1",
                 sides=(TWO, ONE), spread=True)
        shares, paced = {}, []
        for scenario in self.scenarios(TWO, "relay f="):
            share, _, rate = scenario.split("=")[1].partition(" at ")
            if rate:
                paced.append((float(rate), float(share), scenario))
            else:
                shares[float(share)] = scenario
        for share in sorted(shares):
            self.flow(f"relay N=1000 f={share:g}", (shares[share], 1000), ("relay", 1000),
                      CLUSTER_THROUGHPUT_TARGETS.get(share))
        if 0.0 in shares and 1.0 in shares:
            local = f.get(CLUSTER, TWO, shares[0.0], 1000, "server_us_per_frame")
            crossing = f.get(CLUSTER, TWO, shares[1.0], 1000, "server_us_per_frame")
            r = ratio(crossing, local)
            t.row("node CPU per crossing frame / per local frame", r, None, digits=2, show_ratio=False,
                  check=(f"<= {CROSSING_CPU_BOUND:g}", r, at_most(CROSSING_CPU_BOUND)), spread=(None, None))
        # Paced: the same offered load on both layouts, below what either carries flat out.
        for rate, share, scenario in sorted(paced):
            self.paced(f"relay N=1000 f={share:g} at {rate:,.0f}/s", (scenario, 1000), (f"relay at {rate:g}", 1000))
        for scenario in self.scenarios(TWO, "fanout"):
            self.flow("fanout N=1000", (scenario, 1000), ("fanout", 1000))
        for size in self.sizes(TWO, "idle"):
            for node in (1, 2):
                self.row(f"idle M={size}  KiB per page, node {node}", ("idle", size), ("idle", size),
                         (f"node{node}_kib_per_conn", "kib_per_conn"), digits=2, show_ratio=False,
                         check=lambda a, b: (f"<= {IDLE_KIB_BOUND}", a, at_most(IDLE_KIB_BOUND)))
            self.row(f"idle M={size}  connect all, s", ("idle", size), ("idle", size), "connect_s", digits=2)
        for size in self.sizes(TWO, "disconnect"):
            self.row(f"disconnect {size} players  median ms (node 2 -> 1)", ("disconnect", size),
                     ("disconnect", size), "median_ms", digits=2)
            self.row(f"disconnect {size} players  notices missed", ("disconnect", size), ("disconnect", size),
                     "timeouts", show_ratio=False)
        if any(k[0] == CLUSTER and k[1] == TWO_TLS for k in f.runs):
            self.tls()

    def tls(self):
        """The two nodes with TLS links against the same without, flow by flow, and what TLS costs
        the nodes per crossing frame: the difference of their CPU per frame over the share of
        frames that crossed."""
        f, t = self.f, self.t
        t.header("TLS on the engine link: the two nodes over TLS as the relay's user (2x2tls) against"
                 " plain links (2x2);\nnode CPU is both nodes' together", sides=(TWO_TLS, TWO), spread=True)
        both = (TWO_TLS, TWO)
        for scenario in self.scenarios(TWO_TLS, "relay f=") + self.scenarios(TWO_TLS, "fanout"):
            if not self.sizes(TWO, scenario):
                continue
            key = (scenario, 1000)
            name = scenario.replace("relay", "relay N=1000").replace("fanout", "fanout N=1000")
            self.row(f"{name}  frames/s", key, key, "frames_per_s", sides=both)
            self.row(f"{name}  p50 us", key, key, latency("p50_us"), sides=both)
            self.row(f"{name}  p99 us", key, key, latency("p99_us"), sides=both)
            tls_cpu, plain_cpu = self.row(f"{name}  node CPU us/frame", key, key, "server_us_per_frame", digits=2,
                                          sides=both)
            self.row(f"{name}  engine CPU us/crossing frame", key, key, "engine_us_per_crossing_frame", digits=2,
                     sides=both)
            share = f.get(CLUSTER, TWO, *key, crossing_share)
            cost = (tls_cpu - plain_cpu) / share if None not in (tls_cpu, plain_cpu) and share else None
            t.row(f"{name}  TLS, node CPU us/crossing frame", cost, None, digits=2, show_ratio=False,
                  spread=(None, None))


def main():
    f = Figures(load(sys.argv[1]))
    t = Table()
    if any(key[0] == CLUSTER for key in f.runs):
        ClusterRows(f, t).all()
    for cores in f.sets():
        t.header(f"The {cores}-core set")
        note = busy_note(f, cores)
        if note:
            t.lines.insert(len(t.lines) - 1, note)
        if any(k[0] == cores and k[2] == "relay" and k[3] == "1" for k in f.runs):
            lone_rows(t, f, cores)
        for scenario, size in (("relay", 100), ("relay", 1000), ("fanout", 1000)):
            if any(k[0] == cores and k[2] == scenario and k[3] == str(size) for k in f.runs):
                flow_rows(t, f, cores, scenario, size)
        stuck_rows(t, f, cores)
        idle_rows(t, f, cores)
        disconnect_rows(t, f, cores)
    sets = f.sets()
    if 2 in sets and 4 in sets:
        scaling_rows(t, f, 2, 4)
    print("\n".join(t.lines))


if __name__ == "__main__":
    main()
