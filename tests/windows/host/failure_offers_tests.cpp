// When the window asks about a failed web view process, step by step.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "host/webview2/failure_offers.h"

namespace varnok::host::testing {
namespace {

using std::chrono::milliseconds;
using Kind = ProcessFailure;

// One step: a report, or the open question answered (recovered or not). After each step the
// question the window would ask next, if any; reports that come together are looked at once.
struct Step {
  // A step has either a report or an answer_recovered; the helpers below set exactly one, and the
  // test relies on it.
  std::optional<Kind> report;
  // Time since the start of the case. Answers leave it at 0, since answered() takes no time.
  milliseconds at{0};
  std::optional<bool> answer_recovered;
  std::optional<Kind> asks;
  // False leaves out the next_question() call after this step, so that the following report
  // arrives before any question is opened.
  bool look = true;
};

Step report(Kind kind, int at_ms, std::optional<Kind> asks = std::nullopt) {
  return Step{kind, milliseconds(at_ms), std::nullopt, asks};
}
// For the first of two failures that come together. Looking in between would open a question about
// the page before the browser's exit was known.
Step report_with_next(Kind kind, int at_ms) {
  return Step{kind, milliseconds(at_ms), std::nullopt, std::nullopt, false};
}
Step answer(bool recovered, std::optional<Kind> asks = std::nullopt) {
  return Step{std::nullopt, milliseconds(0), recovered, asks};
}

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// Hang reports ask only in pairs within 10 s: 0 and 700 ms do, 0 and 10500 do not. While a
// question is open, nothing more is asked. A recovered answer clears earlier hang reports and a
// waiting page crash, but not a browser exit, which a reload does not mend. A declined answer
// keeps the hang reports, so a single further one asks again, and a waiting page crash is asked
// about at once.
const Case kCases[] = {
    {"one hang report is a page busy for a moment", {report(Kind::Unresponsive, 0)}},
    {"two hang reports within 10 s ask once",
     {report(Kind::Unresponsive, 0), report(Kind::Unresponsive, 700, Kind::Unresponsive),
      report(Kind::Unresponsive, 1400), report(Kind::Unresponsive, 2100), answer(true)}},
    {"hang reports further apart ask nothing",
     {report(Kind::Unresponsive, 0), report(Kind::Unresponsive, 10500)}},
    {"a declined hang is asked about again only if it goes on",
     {report(Kind::Unresponsive, 0), report(Kind::Unresponsive, 700, Kind::Unresponsive),
      report(Kind::Unresponsive, 1400), answer(false),
      report(Kind::Unresponsive, 2100, Kind::Unresponsive)}},
    {"a page and its browser ending together ask about the browser",
     {report_with_next(Kind::Page, 0), report(Kind::Browser, 0, Kind::Browser), answer(true)}},
    {"a browser exit while a page box is open is asked about after it, even once reloaded",
     {report(Kind::Page, 0, Kind::Page), report(Kind::Browser, 100), answer(true, Kind::Browser),
      answer(true)}},
    {"a page crash while a hang box is open: declined, it is asked about",
     {report(Kind::Unresponsive, 0), report(Kind::Unresponsive, 700, Kind::Unresponsive),
      report(Kind::Page, 900), answer(false, Kind::Page)}},
    {"a reload settles a page crash that came during the hang box",
     {report(Kind::Unresponsive, 0), report(Kind::Unresponsive, 700, Kind::Unresponsive),
      report(Kind::Page, 900), answer(true)}},
    {"after a reload, one hang report is not yet a hang",
     {report(Kind::Unresponsive, 0), report(Kind::Unresponsive, 700, Kind::Unresponsive),
      answer(true), report(Kind::Unresponsive, 1400)}},
};

TEST(FailureOffers, AsksOneQuestionAtATimeAboutTheWorstFailure) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FailureOffers offers;
    // Times are made up from a fixed start, so the 10 s window is tested without waiting.
    const FailureOffers::Clock::time_point start{};
    int index = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(index++);
      if (step.report)
        offers.report(*step.report, start + step.at);
      else
        offers.answered(*step.answer_recovered);
      if (step.look) {
        EXPECT_EQ(offers.next_question(), step.asks);
      }
    }
    // A question is handed out once: even when the last step has just opened one, a second look
    // returns nothing.
    EXPECT_EQ(offers.next_question(), std::nullopt);
  }
}

}  // namespace
}  // namespace varnok::host::testing
