"""bench/report.py's system-call rows: what relayLoad's result lines carry reaches the table as
medians beside the CPU per frame, and the backend's bounds at relay N = 1,000 give the right
verdicts. Each case writes a small results file, as scripts/bench.sh does, and reads the table."""

import re
import subprocess
import sys

import pytest

from conftest import REPO

REPORT = REPO / "bench/report.py"
KINDS = ("sends", "receives", "futex", "epoll", "other_rw", "all")


def result_line(run, target, scenario, pairs, syscalls=None, us_per_frame=20.0, extra=""):
    """One result line; `syscalls` maps a kind to its per-frame figure (missing kinds: -1,
    as relayLoad prints them when nothing was counted)."""
    fields = f"frames_per_s=50000 p50_us=100 p99_us=200 p999_us=300 server_us_per_frame={us_per_frame}"
    for kind in KINDS:
        fields += f" sys_{kind}_per_frame={(syscalls or {}).get(kind, -1)}"
    return f"set=2 run={run} target={target} result scenario={scenario} pairs={pairs} inflight=4 {extra}{fields}\n"


def table(tmp_path, lines):
    results = tmp_path / "results.txt"
    results.write_text("".join(lines))
    out = subprocess.run([sys.executable, str(REPORT), str(results)], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    return out.stdout


def row(text, label):
    """The cells of the row whose label is `label`: backend, baseline, ratio, then the verdict's words."""
    for line in text.splitlines():
        if line.startswith(label + " ") or line == label:
            return line[len(label):].split()
    raise AssertionError(f"no row {label!r} in:\n{text}")


@pytest.mark.parametrize(
    "sends, all_calls, verdicts",
    [
        (0.4, 1.2, ("ok", "ok")),
        (0.5, 1.5, ("ok", "ok")),  # the bounds themselves pass
        (0.51, 1.2, ("MISSED", "ok")),
        (0.3, 1.6, ("ok", "MISSED")),
    ],
)
def test_relay_1000_bounds_on_the_backends_sends_and_calls_in_all(tmp_path, sends, all_calls, verdicts):
    lines = [
        result_line(1, "backend", "relay", 1000, {k: 0.1 for k in KINDS} | {"sends": sends, "all": all_calls}),
        result_line(1, "baseline", "relay", 1000, {k: 0.1 for k in KINDS} | {"sends": 1.0, "all": 2.0}),
    ]
    text = table(tmp_path, lines)
    sends_row = row(text, "relay N=1000  syscalls/frame: sends")
    all_row = row(text, "relay N=1000  syscalls/frame: all")
    assert sends_row[:3] == [f"{sends:.2f}", "1.00", f"{sends / 1.0:.2f}"]
    assert all_row[:3] == [f"{all_calls:.2f}", "2.00", f"{all_calls / 2.0:.2f}"]
    assert (sends_row[-1], all_row[-1]) == verdicts
    # The bounds are the backend's own, not ratios to the baseline.
    assert sends_row[3:5] == ["<=", "0.5"] and all_row[3:5] == ["<=", "1.5"]


def test_every_kind_sits_beside_the_cpu_per_frame_as_the_median_of_the_runs_that_counted(tmp_path):
    counted = {"sends": 1.0, "receives": 0.6, "futex": 0.05, "epoll": 0.01, "other_rw": 0.002, "all": 1.7}
    lines = [result_line(run, "backend", "relay", 100, {k: v * run for k, v in counted.items()}) for run in (1, 2, 3)]
    # A run whose perf failed prints -1 for every kind: it is left out of the medians.
    lines.append(result_line(4, "backend", "relay", 100, None))
    lines.append(result_line(1, "baseline", "relay", 100, counted))
    text = table(tmp_path, lines)
    labels = [line.split("  ")[1].rstrip() for line in text.splitlines() if line.startswith("relay N=100  ")]
    cpu = next(i for i, label in enumerate(labels) if label.startswith("server CPU us per frame"))
    names = ("sends", "receives", "futex", "epoll", "other r/w", "all")
    assert [re.split(r"\s{2,}", label)[0] for label in labels[cpu + 1:cpu + 7]] == [
        f"syscalls/frame: {n}" for n in names
    ]
    for kind, name in zip(KINDS, names):
        cells = row(text, f"relay N=100  syscalls/frame: {name}")
        assert cells[0] == f"{counted[kind] * 2:.2f}", kind  # median of 1x, 2x, 3x
        assert len(cells) == 3, "relay N=100 has no system-call target"


def test_no_rows_when_nothing_was_counted(tmp_path):
    # perf unavailable: every run prints -1, and the table keeps its old rows alone.
    lines = [result_line(1, target, "relay", 1000, None) for target in ("backend", "baseline")]
    text = table(tmp_path, lines)
    assert "server CPU us per frame" in text
    assert "syscalls/frame" not in text


def test_fanout_and_the_stuck_scenarios_healthy_pairs_show_them_without_targets(tmp_path):
    counted = {k: 0.5 for k in KINDS}
    stuck = "stuck=10 cut=10 rss_before_kib=1000 rss_peak_kib=2000 rss_after_kib=1000 "
    lines = [
        result_line(1, target, scenario, 1000, counted, extra=stuck if scenario == "stuck" else "")
        for target in ("backend", "baseline")
        for scenario in ("fanout", "stuck")
    ]
    text = table(tmp_path, lines)
    for label in ("fanout N=1000  syscalls/frame: sends", "stuck 10 of N=1000  syscalls/frame: all"):
        assert row(text, label) == ["0.50", "0.50", "1.00"], label
    assert row(text, "stuck 10 of N=1000  server CPU us per frame")[:2] == ["20.00", "20.00"]


def stuck_line(run, target, cut, voice_closed, mobile_closed, rss_peak_kib=12000):
    stuck = (f"stuck=10 cut={cut} voice_closed={voice_closed} mobile_closed={mobile_closed} "
             f"rss_before_kib=10000 rss_peak_kib={rss_peak_kib} rss_after_kib=10000 ")
    return result_line(run, target, "stuck", 1000, extra=stuck)


@pytest.mark.parametrize(
    "backend_runs, backend_cut, verdict",
    [
        # (cut, stuck page closed, flooding page closed) per run
        ([(10, 0, 10)], "10", "ok"),  # every flooding page closed, no stuck page yet
        ([(10, 4, 10)], "10", "ok"),  # a pair cut both ways counts once
        ([(10, 6, 4)], "10", "ok"),  # some pairs one way, the others the other
        ([(9, 0, 9)], "9", "MISSED"),
        ([(10, 0, 10), (8, 0, 8), (10, 0, 10)], "10", "ok"),  # the median of the runs
        ([(10, 0, 10), (8, 0, 8), (9, 0, 9)], "9", "MISSED"),
    ],
)
def test_stuck_pairs_cut_by_either_server_whichever_page_it_closes(tmp_path, backend_runs, backend_cut, verdict):
    lines = [stuck_line(run, "backend", *figures) for run, figures in enumerate(backend_runs, 1)]
    # The baseline closes the stuck pages themselves.
    lines.append(stuck_line(1, "baseline", 10, 10, 0))
    text = table(tmp_path, lines)
    assert row(text, "stuck 10 of N=1000  stuck pairs cut by the server") == [backend_cut, "10", "-", "all", "10",
                                                                               "cut", verdict]
    assert row(text, "stuck 10 of N=1000  of them: stuck page closed")[1] == "10"
    assert row(text, "stuck 10 of N=1000  of them: flooding page closed")[1] == "0"
    # The memory bound stays beside it: 2,000 KiB of growth for 10 stuck pairs.
    assert row(text, "stuck 10 of N=1000  server RSS growth to peak MiB")[-1] == "ok"


def test_the_set_up_lines_beside_the_figures_leave_the_table_as_it_is(tmp_path):
    # relayLoad reports how long the set-up took on a result line of its own, with no size
    # key: the table reads past it.
    figures = [
        result_line(1, target, "relay", 100, {k: 0.5 for k in KINDS}) for target in ("backend", "baseline")
    ] + [
        f"set=2 run=1 target={target} result scenario=idle conns=1000 open=1000 connect_s=1.5 rss_before_kib=1000 "
        "rss_after_kib=9000 kib_per_conn=8.00\n"
        for target in ("backend", "baseline")
    ]
    setup = [
        f"set=2 run=1 target={target} result scenario=setup of=pairs pages=200 seconds=1.100 store_call_seconds=0.100\n"
        for target in ("backend", "baseline")
    ]
    assert table(tmp_path, setup[:1] + figures + setup[1:]) == table(tmp_path, figures)


def cluster_line(run, target, cross, us_per_frame, crossing, frames=100000, extra=""):
    return (f"set=cluster run={run} target={target} result scenario=relay pairs=1000 cross={cross} "
            f"frames_per_s=90000 p50_us=100 p99_us=900 server_us_per_frame={us_per_frame} frames={frames} "
            f"crossing_frames={crossing} engine_us_per_crossing_frame=1.5 {extra}\n")


def test_tls_runs_sit_beside_the_plain_ones_with_their_cost_per_crossing_frame(tmp_path):
    # Half the frames cross: TLS adds 1.0 us of node CPU per frame, so 2.0 per crossing frame.
    lines = [cluster_line(run, "2x2", 0.5, us, 50000) for run, us in ((1, 9.0), (2, 10.0), (3, 11.0))]
    lines += [cluster_line(run, "2x2tls", 0.5, us, 50000) for run, us in ((1, 10.5), (2, 11.0), (3, 12.5))]
    lines += [cluster_line(1, "1x4", 0, 6.0, 0)]
    text = table(tmp_path, lines)
    tls_section = text[text.index("TLS on the engine link"):]
    assert row(tls_section, "relay N=1000 f=0.5  node CPU us/frame")[:3] == ["11.00", "10.00", "1.10"]
    assert row(tls_section, "relay N=1000 f=0.5  TLS, node CPU us/crossing frame")[0] == "2.00"


def test_no_tls_section_without_tls_runs(tmp_path):
    text = table(tmp_path, [cluster_line(1, "2x2", 1, 9.0, 100000), cluster_line(1, "1x4", 0, 6.0, 0)])
    assert "TLS on the engine link" not in text


def fanout_line(cores, run, target, frames_per_s):
    return (f"set={cores} run={run} target={target} result scenario=fanout pairs=1000 inflight=4 "
            f"frames_per_s={frames_per_s} p50_us=100 p99_us=200 p999_us=300 server_us_per_frame=2\n")


@pytest.mark.parametrize(
    "two_cores, four_cores, scaling, verdict",
    [
        ((300_000, 310_000, 290_000), (540_000, 520_000, 560_000), "1.80", "ok"),  # the medians' ratio
        ((300_000,), (510_000,), "1.70", "ok"),  # the bound itself passes
        ((300_000,), (500_000,), "1.67", "MISSED"),
    ],
)
def test_fanout_scaling_row_sits_beside_the_relays_with_its_bound(tmp_path, two_cores, four_cores, scaling, verdict):
    lines = []
    for cores, figures in ((2, two_cores), (4, four_cores)):
        for run, frames in enumerate(figures, 1):
            lines.append(fanout_line(cores, run, "backend", frames))
            lines.append(fanout_line(cores, run, "baseline", 200_000))
    text = table(tmp_path, lines)
    assert row(text, "fanout N=1000  frames/s, 4 / 2 cores") == [scaling, "1.00", "-", ">=", "1.7", verdict]  # no ratio column: both sides are ratios


@pytest.mark.parametrize("backend, verdict", [(500_000, "ok"), (490_000, "MISSED")])
def test_fanout_on_four_cores_is_held_to_two_and_a_half_times_the_baseline(tmp_path, backend, verdict):
    lines = [fanout_line(4, 1, "backend", backend), fanout_line(4, 1, "baseline", 200_000)]
    text = table(tmp_path, lines)
    assert row(text, "fanout N=1000  frames/s")[2:] == [f"{backend / 200_000:.2f}", ">=", "2.5", "x", "baseline", verdict]
