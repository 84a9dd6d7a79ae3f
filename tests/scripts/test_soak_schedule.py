"""The soak's fault schedule (scripts/soak/faults.py): every kind runs in the 2-minute and the
10-minute runs, the 10-minute one 60-90 s apart, each fault's aftermath ends before the next
fault and before the load does, and each kind stays on its side of the bound it tests, for the
README's timings and for others a flag may set."""

import sys

import pytest

from conftest import REPO

sys.path.insert(0, str(REPO / "scripts/soak"))
import faults  # noqa: E402

README = {"link_ping": 1.0, "heartbeat": 0.5, "fence_after": 1.0, "dead_after": 6.0, "probe_timeout": 1.0}
SLOW = {"link_ping": 2.0, "heartbeat": 1.0, "fence_after": 2.5, "dead_after": 12.0, "probe_timeout": 1.0}


@pytest.mark.parametrize("timings, minutes", [(README, 2), (README, 10), (SLOW, 3), (SLOW, 10)],
                         ids=["README's timings, 2 min", "README's timings, 10 min", "slower timings, 3 min",
                              "slower timings, 10 min"])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_every_kind_runs_once_apart_from_the_others_and_within_the_load(timings, minutes, seed):
    seconds = minutes * 60
    plan = faults.schedule(seconds, seed, timings)
    kinds = [f.kind for f in plan]
    assert set(kinds[:len(faults.KINDS)]) == set(faults.KINDS), kinds
    for f, nxt in zip(plan, plan[1:]):
        assert nxt.at >= f.at + faults.settle(f.kind, timings), (f, nxt)
        if minutes == 10 and timings is README:
            assert 60 <= nxt.at - f.at <= 90, (f, nxt)
    last = plan[-1]
    assert last.at + faults.settle(last.kind, timings) + faults.TAIL <= seconds


@pytest.mark.parametrize("timings", [README, SLOW], ids=["README's timings", "slower timings"])
def test_each_kind_stays_on_its_side_of_the_bound_it_tests(timings):
    d = faults.durations(timings)
    fence, dead = timings["fence_after"], timings["dead_after"]
    assert d["pause_short"] < fence          # a freeze of the engine no node may fence for
    assert d["blip"] < fence                 # a link blip, the same
    assert d["pause_long"] > fence + 0.5     # every node must have fenced (fence_after + 0.5 s)
    assert d["restart"] > fence + 0.5        # the same while the engine is down
    assert d["freeze"] > dead                # its peers give the node up before it wakes


def test_a_run_too_short_for_every_kind_is_refused_rather_than_cut_short():
    with pytest.raises(ValueError, match="needs"):
        faults.schedule(120, 1, SLOW)
