#include "app/hang_watch.h"

namespace velarion::desktop {

HangWatch::HangWatch(Clock& clock, Clock::Duration patience, Clock::Duration probe_limit)
    : clock_(clock), patience_(patience), probe_limit_(probe_limit) {}

HangWatch::Action HangWatch::BecomeSilent(Clock::TimePoint since) {
  // Each witness may say so again: the silence began at the first word.
  if (state_ == State::kAnswering) {
    state_ = State::kSilent;
    due_ = since + patience_;
  }
  return Action::kNothing;
}

HangWatch::Action HangWatch::Answering(bool answering) {
  if (!answering) return BecomeSilent(clock_.Now());
  bool was_offered = state_ == State::kOffered;
  state_ = State::kAnswering;
  return was_offered ? Action::kWithdraw : Action::kNothing;
}

HangWatch::Action HangWatch::Tick() {
  auto now = clock_.Now();
  if (probe_ && !probe_told_ && now - probe_sent_ >= probe_limit_) {
    probe_told_ = true;
    // Silent from when the limit ran out, however late the tick that saw it.
    BecomeSilent(probe_sent_ + probe_limit_);
  }
  if (state_ != State::kSilent || now < due_) return Action::kNothing;
  state_ = State::kOffered;
  return Action::kOffer;
}

std::optional<uint64_t> HangWatch::StartProbe() {
  if (probe_) return std::nullopt;
  probe_ = next_probe_++;
  probe_sent_ = clock_.Now();
  probe_told_ = false;
  return probe_;
}

HangWatch::Action HangWatch::ProbeAnswered(uint64_t id, bool reached) {
  // The answer of a probe sent to a process since ended is no word on this one.
  if (probe_ != id) return Action::kNothing;
  probe_.reset();
  return reached ? Answering(true) : Action::kNothing;
}

HangWatch::Action HangWatch::Chosen(Choice choice) {
  // An answer to an offer already withdrawn (the page answered meanwhile) changes nothing.
  if (state_ != State::kOffered) return Action::kNothing;
  if (choice == Choice::kReload) {
    state_ = State::kAnswering;
    return Action::kReload;
  }
  state_ = State::kSilent;
  due_ = clock_.Now() + patience_;
  return Action::kNothing;
}

HangWatch::Action HangWatch::Ended() {
  bool was_offered = state_ == State::kOffered;
  state_ = State::kAnswering;
  probe_.reset();
  return was_offered ? Action::kWithdraw : Action::kNothing;
}

std::optional<Clock::TimePoint> HangWatch::OfferDue() const {
  if (state_ != State::kSilent) return std::nullopt;
  return due_;
}

}  // namespace velarion::desktop
