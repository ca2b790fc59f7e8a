#pragma once
// When a window's page has stopped answering long enough to ask the user what to do. A web
// process that runs a script without end (or is stopped) never ends, so no crash handler
// ever hears of it. Two witnesses say whether the page answers: WebKit, which turns its
// flag when a key press or a load goes unanswered for 3 s (not a click: clicks queue behind
// an unanswered pointer move and are never sent), and the window's own probe, a script
// that does nothing, sent each tick while none is on its way. This decides when to offer
// Wait or Reload and when the offer goes away again; the window ticks it, sends the probes,
// shows the offer and acts on what comes back. It holds no toolkit object, so its decisions
// are tested without a display.

#include <cstdint>
#include <optional>

#include "system/clock.h"

namespace velarion::desktop {

class HangWatch {
 public:
  // What the window is to do after an event.
  enum class Action {
    kNothing,
    // Show the offer (Wait or Reload).
    kOffer,
    // Close the offer: the page answers again, or its process is gone.
    kWithdraw,
    // End the page's web process and load the page again.
    kReload,
  };
  enum class Choice { kWait, kReload };

  // `patience`: how long the page may be silent before the offer, counted from the first
  // witness's word. `probe_limit`: how long a probe may go unanswered before it says so.
  HangWatch(Clock& clock, Clock::Duration patience, Clock::Duration probe_limit);

  // WebKit's word on the web process: it answers, or it has left a message unanswered.
  Action Answering(bool answering);
  // The window's periodic tick: a probe out for too long says the page is silent, and an
  // offer that is due is made.
  Action Tick();
  // A probe to send now, named by the id to give back with its answer; nothing while one is
  // still on its way.
  std::optional<uint64_t> StartProbe();
  // The probe's answer: `reached` when the page ran it, false when it failed without the
  // page (a page being replaced), which says nothing either way.
  Action ProbeAnswered(uint64_t id, bool reached);
  // The user's answer to the offer. Wait gives the page the same patience again.
  Action Chosen(Choice choice);
  // The web process ended (a crash, a kill, our own reload): the next one starts afresh.
  Action Ended();

  // When the offer is due; nothing while the page answers or the offer shows.
  std::optional<Clock::TimePoint> OfferDue() const;

 private:
  enum class State { kAnswering, kSilent, kOffered };

  Action BecomeSilent(Clock::TimePoint since);

  Clock& clock_;
  Clock::Duration patience_;
  Clock::Duration probe_limit_;
  State state_ = State::kAnswering;
  // In kSilent: when the offer is due.
  Clock::TimePoint due_{};
  // The probe on its way, if any: its id, when it went, and whether it has said the page is
  // silent.
  uint64_t next_probe_ = 1;
  std::optional<uint64_t> probe_;
  Clock::TimePoint probe_sent_{};
  bool probe_told_ = false;
};

}  // namespace velarion::desktop
