/*
 * Answers a whole DAWAdapter interface from four values fixed at construction, with no I/O and no
 * state that changes later. Connect builds its own error from the name, host and port, while the
 * other refused operations share Fail(). GetCapabilities, Disconnect and IsConnected succeed, so a
 * caller can inspect the adapter and tear it down without handling an error. No call order is
 * needed, because no call changes what a later one returns.
 */
#pragma once
// Stands in for a DAW whose link is not part of this build: it answers its capabilities
// and refuses every operation with one clear error, so start-up, switching and the tool
// path behave as they will once the link is there.

#include <string>

#include "adapters/daw_adapter.h"

namespace velarion::adapters {

class UnavailableAdapter : public DAWAdapter {
 public:
  // The strings and capabilities are taken by value and moved in, so the adapter owns them and
  // depends on nothing of the caller's. The port is stored as given, with no range check, since it
  // only feeds port() and the Connect message.
  UnavailableAdapter(std::string display_name, std::string host, int64_t port, DAWCapabilities caps)
      : display_name_(std::move(display_name)), host_(std::move(host)), port_(port), caps_(std::move(caps)) {}

  // The reference points into this object and is valid only as long as the adapter lives.
  const std::string& host() const { return host_; }
  int64_t port() const { return port_; }

  Status AddNotes(const ContextPtr&, int64_t, int64_t, const std::vector<Note>&) override { return Fail(); }
  // Names the endpoint too, so a wrong setting shows up in the message. With name "X", host
  // "localhost" and port 9000 it reads "connect to X at localhost:9000: this build has no link to
  // X".
  Status Connect(const ContextPtr&) override {
    return Errorf("connect to {} at {}:{}: this build has no link to {}", display_name_, host_, port_, display_name_);
  }
  Result<Track> CreateAudioTrack(const ContextPtr&, int64_t, const std::string&) override { return Fail(); }
  Result<Clip> CreateClip(const ContextPtr&, int64_t, int64_t, double) override { return Fail(); }
  Result<Track> CreateMIDITrack(const ContextPtr&, int64_t, const std::string&) override { return Fail(); }
  Status DeleteClip(const ContextPtr&, int64_t, int64_t) override { return Fail(); }
  Status DeleteTrack(const ContextPtr&, int64_t) override { return Fail(); }
  // Nothing was ever opened, so there is nothing to undo and a repeated call gives the same Ok.
  Status Disconnect(const ContextPtr&) override { return Status::Ok(); }
  Result<Json> EnsureView(const ContextPtr&, const std::string&, const ViewTarget&) override { return Fail(); }
  Status FireClip(const ContextPtr&, int64_t, int64_t) override { return Fail(); }
  // Works before and after a refused Connect, as the value does not depend on a link.
  DAWCapabilities GetCapabilities() override { return caps_; }
  Result<std::vector<Note>> GetClipNotes(const ContextPtr&, int64_t, int64_t) override { return Fail(); }
  Result<std::vector<Clip>> GetClips(const ContextPtr&, int64_t) override { return Fail(); }
  Result<std::vector<DeviceParameter>> GetDeviceParameters(const ContextPtr&, int64_t, int64_t) override {
    return Fail();
  }
  Result<std::vector<Device>> GetDevices(const ContextPtr&, int64_t) override { return Fail(); }
  Result<MixerState> GetMixerState(const ContextPtr&, int64_t) override { return Fail(); }
  Result<SessionInfo> GetSessionInfo(const ContextPtr&) override { return Fail(); }
  Result<double> GetSongPosition(const ContextPtr&) override { return Fail(); }
  Result<Track> GetTrack(const ContextPtr&, int64_t) override { return Fail(); }
  Result<std::vector<Track>> GetTracks(const ContextPtr&) override { return Fail(); }
  Result<Json> GetViewState(const ContextPtr&) override { return Fail(); }
  // A successful Result holding false, not an error: the state is known, and a caller polling it
  // need not treat the answer as a failed query.
  Result<bool> IsConnected(const ContextPtr&) override { return false; }
  Status LoadDevice(const ContextPtr&, int64_t, const std::string&) override { return Fail(); }
  Status Redo(const ContextPtr&) override { return Fail(); }
  Status RemoveNotes(const ContextPtr&, int64_t, int64_t, double, double, int64_t, int64_t) override { return Fail(); }
  Result<std::vector<BrowserItem>> SearchBrowser(const ContextPtr&, const std::string&, const std::string&) override {
    return Fail();
  }
  Result<Json> SendRawCommand(const ContextPtr&, const std::string&, const Json&, std::optional<double>) override {
    return Fail();
  }
  Status SetDeviceEnabled(const ContextPtr&, int64_t, int64_t, bool) override { return Fail(); }
  Status SetDeviceParameter(const ContextPtr&, int64_t, int64_t, const std::string&, double) override { return Fail(); }
  Status SetLoop(const ContextPtr&, double, double, bool) override { return Fail(); }
  Status SetSongPosition(const ContextPtr&, double) override { return Fail(); }
  Status SetTempo(const ContextPtr&, double) override { return Fail(); }
  Status SetTrackColor(const ContextPtr&, int64_t, int64_t) override { return Fail(); }
  Status SetTrackMute(const ContextPtr&, int64_t, bool) override { return Fail(); }
  Status SetTrackName(const ContextPtr&, int64_t, const std::string&) override { return Fail(); }
  Status SetTrackPan(const ContextPtr&, int64_t, double) override { return Fail(); }
  Status SetTrackSend(const ContextPtr&, int64_t, int64_t, double) override { return Fail(); }
  Status SetTrackSolo(const ContextPtr&, int64_t, bool) override { return Fail(); }
  Status SetTrackVolume(const ContextPtr&, int64_t, double) override { return Fail(); }
  Status StartPlayback(const ContextPtr&) override { return Fail(); }
  Status StopClip(const ContextPtr&, int64_t, int64_t) override { return Fail(); }
  Status StopPlayback(const ContextPtr&) override { return Fail(); }
  Status Undo(const ContextPtr&) override { return Fail(); }

 private:
  // Returns a bare Error because that converts to Status as well as to each Result<T>, so one
  // helper serves overrides of both kinds.
  velarion::Error Fail() const { return Errorf("not connected to {}", display_name_); }

  std::string display_name_;
  std::string host_;
  int64_t port_;
  DAWCapabilities caps_;
};

}  // namespace velarion::adapters
