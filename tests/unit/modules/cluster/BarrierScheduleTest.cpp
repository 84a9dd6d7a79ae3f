/*
 * Plays scripted runs of events against a BarrierSchedule and compares its answer to each one. An
 * event is a short word, which apply turns into one call on the schedule. A case gets its own
 * schedule and its steps share that schedule's state, so their order matters. No clock or link is
 * involved: a timer running out or a link dropping is just the next word in the run.
 */
#include "modules/cluster/BarrierSchedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using cluster::BarrierSchedule;
using Do = BarrierSchedule::Do;

/// One event and what the schedule must answer. An event is a word: send, urge, timer, arrive
/// (with the barrier's mark) with '+' when published sends are open and '-' when none is; pub
/// (with its mark), refused, down, back+ / back-.
struct Step {
  std::string event;
  Do expect;
};

Do apply(BarrierSchedule& s, const std::string& event) {
  // Words without a sign, such as pub2 or down, give false here, and their branches do not use it.
  // The word must not be empty, since back() needs a last character.
  const bool open = event.back() == '+';
  // Called only for words with a number, as substr would throw without a digit. For arrive2- it
  // parses "2-", and stoull stops at the sign, giving 2.
  const auto mark = [&] { return std::stoull(event.substr(event.find_first_of("0123456789"))); };
  if (event.rfind("send", 0) == 0) return s.SendPublished(open);
  if (event.rfind("urge", 0) == 0) return s.OutputUrged(open);
  if (event.rfind("timer", 0) == 0) return s.TimerFired(open);
  if (event.rfind("pub", 0) == 0) return s.Published(mark());
  if (event == "refused") return s.Refused();
  if (event.rfind("arrive", 0) == 0) return s.Arrived(mark(), open);
  if (event == "down") {
    // LinkDown gives no answer, so a down step has to expect Nothing; its effect shows only in the
    // answers to later steps.
    s.LinkDown();
    return Do::Nothing;
  }
  if (event.rfind("back", 0) == 0) return s.LinkBack(open);
  ADD_FAILURE() << "bad event " << event;
  return Do::Nothing;
}

const char* name(Do d) { return d == Do::Nothing ? "nothing" : d == Do::ArmTimer ? "arm the timer" : "publish now"; }

constexpr Do N = Do::Nothing, A = Do::ArmTimer, P = Do::PublishNow;

// Each case is a run of events, the timer's ticks and the barriers' trips included, with what
// the schedule answers to each; the barrier is never overdue here but in the cases that say so.
TEST(BarrierSchedule, EverySendPublishedWhileTheLinkServesLeadsToABarrier) {
  // In the case of the late barrier, arrive5+ gets Nothing although sends are open, because pub9
  // is the one in flight by then.
  const struct {
    const char* label;
    std::vector<Step> steps;
  } cases[] = {
      {"sends open: a barrier after the interval, none once all are resolved",
       {{"send+", A}, {"send+", N}, {"timer+", P}, {"pub2", A}, {"arrive2-", N}, {"timer-", N}}},
      {"sends published while one is in flight: the next after another interval",
       {{"send+", A}, {"timer+", P}, {"pub1", A}, {"send+", N}, {"arrive1+", A}, {"timer+", P}, {"pub2", A},
        {"arrive2-", N}}},
      {"an output waiting goes at once, also behind a barrier in flight",
       {{"send+", A}, {"urge+", P}, {"pub1", A}, {"send+", N}, {"urge+", N}, {"arrive1+", P}, {"pub2", A},
        {"arrive2-", N}}},
      {"an output waiting for sends not yet published: the barrier follows their publish",
       {{"urge-", N}, {"send+", P}, {"pub1", A}, {"arrive1-", N}}},
      {"the link drops with a barrier in flight, then sends: a barrier must go",
       {{"send+", A}, {"timer+", P}, {"pub1", A}, {"down", N}, {"back-", N}, {"send+", A}, {"timer+", P},
        {"pub2", A}, {"arrive2-", N}}},
      {"the link drops with the timer armed: sends left open at the return get one",
       {{"send+", A}, {"down", N}, {"timer+", N}, {"send+", N}, {"back+", A}, {"timer+", P}, {"pub3", A}}},
      {"an urge during the drop is carried past it",
       {{"send+", A}, {"timer+", P}, {"pub1", A}, {"down", N}, {"urge+", N}, {"back+", P}, {"pub2", A}}},
      {"the barrier from before the drop comes back late: it is not the one in flight now",
       {{"send+", A}, {"timer+", P}, {"pub5", A}, {"down", N}, {"back+", A}, {"timer+", P}, {"pub9", A},
        {"arrive5+", N}, {"arrive9-", N}}},
      {"a refused barrier is tried again after the interval",
       {{"send+", A}, {"timer+", P}, {"refused", A}, {"timer+", P}, {"pub1", A}, {"arrive1-", N}}},
      {"a barrier lost on a live link goes again once overdue (3 ticks here)",
       {{"send+", A}, {"timer+", P}, {"pub1", A}, {"timer+", A}, {"timer+", A}, {"timer+", P}, {"pub1", A},
        {"arrive1-", N}}},
      {"nothing open when the timer runs out: no barrier",
       {{"send+", A}, {"timer-", N}, {"send+", A}, {"timer+", P}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // With a limit of 3, the case of the lost barrier gets ArmTimer for the first two ticks after
    // pub1 and PublishNow at the third.
    BarrierSchedule schedule(3);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Do got = apply(schedule, c.steps[i].event);
      // A mismatch does not end the case, so later steps may fail only as a result of it: read the
      // first one.
      EXPECT_EQ(got, c.steps[i].expect) << "step " << i << " (" << c.steps[i].event << "): " << name(got)
                                        << ", not " << name(c.steps[i].expect);
    }
  }
}

}  // namespace
