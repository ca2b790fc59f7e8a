#pragma once
// The Strudel adapter. Strudel has no process of its own to talk to: it is the live-coding
// host inside the web interface. The engine therefore keeps the music here, as named
// patterns of Strudel code (one pattern per track), and tells the interface about every
// change through "strudel_*" broadcasts, which the interface evaluates and plays.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "adapters/daw_adapter.h"
#include "adapters/lesson_code.h"
#include "adapters/strudel/notation.h"
#include "common/log.h"

namespace velarion::adapters::strudel {

// How many of the learner's codes are kept, the newest last.
inline constexpr size_t kMaxKeptCodes = 8;

// The fixed capability record: tracks and notes, no devices, views or links.
DAWCapabilities StrudelCapabilities();

// Where the tempo last set on Strudel outlives the engine. Strudel's instrument is the page,
// which a restarted engine has no way to ask: a restarted engine and a reopened page play at
// the tempo kept here. Called outside the adapter's lock.
class TempoKeeper {
 public:
  virtual ~TempoKeeper() = default;
  // The kept tempo in BPM; none when nothing was kept or what was kept is no tempo.
  virtual std::optional<double> Load() = 0;
  virtual Status Save(double bpm) = 0;
};

// The pattern model and its broadcasts. Safe for concurrent use; messages are sent after
// the model lock is released, so a broadcast function may call back into the adapter.
class Adapter final : public DAWAdapter, public BroadcastSetter, public DrumNoteWriter {
 public:
  // `broadcast` may be empty (MCP mode): the model still changes and nothing is sent.
  // `logger` defaults to the "strudel.adapter" component logger. With a `tempo` keeper the
  // adapter starts at the tempo it kept, and keeps each tempo set.
  explicit Adapter(BroadcastFunc broadcast = {}, std::shared_ptr<log::Logger> logger = nullptr,
                   std::shared_ptr<TempoKeeper> tempo = nullptr);

  void SetBroadcast(BroadcastFunc fn) override;

  Status AddNotes(const ContextPtr& ctx, int64_t track, int64_t clip, const std::vector<Note>& notes) override;
  // As AddNotes, the pitches played as the host's drum samples.
  Status AddDrumNotes(const ContextPtr& ctx, int64_t track, int64_t clip, const std::vector<Note>& notes) override;
  void MarkDrumTrack(int64_t track) override;
  Status Connect(const ContextPtr& ctx) override;
  Result<Track> CreateAudioTrack(const ContextPtr& ctx, int64_t index, const std::string& name) override;
  Result<Clip> CreateClip(const ContextPtr& ctx, int64_t track, int64_t clip, double length) override;
  Result<Track> CreateMIDITrack(const ContextPtr& ctx, int64_t index, const std::string& name) override;
  Status DeleteClip(const ContextPtr& ctx, int64_t track, int64_t clip) override;
  Status DeleteTrack(const ContextPtr& ctx, int64_t track) override;
  Status Disconnect(const ContextPtr& ctx) override;
  Result<Json> EnsureView(const ContextPtr& ctx, const std::string& view, const ViewTarget& target) override;
  Status FireClip(const ContextPtr& ctx, int64_t track, int64_t clip) override;
  DAWCapabilities GetCapabilities() override;
  Result<std::vector<Note>> GetClipNotes(const ContextPtr& ctx, int64_t track, int64_t clip) override;
  Result<std::vector<Clip>> GetClips(const ContextPtr& ctx, int64_t track) override;
  Result<std::vector<DeviceParameter>> GetDeviceParameters(const ContextPtr& ctx, int64_t track,
                                                           int64_t device) override;
  Result<std::vector<Device>> GetDevices(const ContextPtr& ctx, int64_t track) override;
  Result<MixerState> GetMixerState(const ContextPtr& ctx, int64_t track) override;
  Result<SessionInfo> GetSessionInfo(const ContextPtr& ctx) override;
  Result<double> GetSongPosition(const ContextPtr& ctx) override;
  Result<Track> GetTrack(const ContextPtr& ctx, int64_t track) override;
  Result<std::vector<Track>> GetTracks(const ContextPtr& ctx) override;
  Result<Json> GetViewState(const ContextPtr& ctx) override;
  Result<bool> IsConnected(const ContextPtr& ctx) override;
  Status LoadDevice(const ContextPtr& ctx, int64_t track, const std::string& uri) override;
  Status Redo(const ContextPtr& ctx) override;
  Status RemoveNotes(const ContextPtr& ctx, int64_t track, int64_t clip, double from_time, double to_time,
                     int64_t from_pitch, int64_t to_pitch) override;
  Result<std::vector<BrowserItem>> SearchBrowser(const ContextPtr& ctx, const std::string& query,
                                                 const std::string& category) override;
  Result<Json> SendRawCommand(const ContextPtr& ctx, const std::string& command, const Json& params,
                              std::optional<double> timeout_seconds) override;
  Status SetDeviceEnabled(const ContextPtr& ctx, int64_t track, int64_t device, bool on) override;
  Status SetDeviceParameter(const ContextPtr& ctx, int64_t track, int64_t device, const std::string& name,
                            double value) override;
  Status SetLoop(const ContextPtr& ctx, double start, double length, bool on) override;
  Status SetSongPosition(const ContextPtr& ctx, double position) override;
  Status SetTempo(const ContextPtr& ctx, double bpm) override;
  Status SetTrackColor(const ContextPtr& ctx, int64_t track, int64_t color) override;
  Status SetTrackMute(const ContextPtr& ctx, int64_t track, bool muted) override;
  Status SetTrackName(const ContextPtr& ctx, int64_t track, const std::string& name) override;
  Status SetTrackPan(const ContextPtr& ctx, int64_t track, double pan) override;
  Status SetTrackSend(const ContextPtr& ctx, int64_t track, int64_t send, double level) override;
  Status SetTrackSolo(const ContextPtr& ctx, int64_t track, bool soloed) override;
  Status SetTrackVolume(const ContextPtr& ctx, int64_t track, double level) override;
  Status StartPlayback(const ContextPtr& ctx) override;
  Status StopClip(const ContextPtr& ctx, int64_t track, int64_t clip) override;
  Status StopPlayback(const ContextPtr& ctx) override;
  Status Undo(const ContextPtr& ctx) override;

 private:
  using RawHandler = Result<Json> (Adapter::*)(const ContextPtr& ctx, const Json& params);

  // The helpers ending in Locked expect `mu_` held, in either mode.
  Result<std::string> IdAtLocked(int64_t track) const;
  Track TrackAtLocked(size_t position) const;
  std::string BuildStackLocked() const;
  std::string FreeGeneratedIdLocked() const;
  // Appends ".method(value)" to a non-empty pattern's code and announces the new code.
  Status AppendCall(const ContextPtr& ctx, int64_t track, const char* method, double value);
  // Changes the pattern's notes by `edit` (given the notes it holds) and writes the result
  // as its whole code, the mixer calls made before kept after them. A pattern whose code
  // is not readable as notes is refused and left as it is.
  using NoteEdit = std::function<std::vector<Note>(std::vector<Note>)>;
  Status WriteNotes(const ContextPtr& ctx, int64_t track, const NoteEdit& edit, NoteSound sound);
  Status AddDrumsOr(const ContextPtr& ctx, int64_t track, const std::vector<Note>& notes, NoteSound sound);
  // The notes the engine wrote as the pattern's code, while the code is still what it
  // wrote; an error naming the pattern once the code was changed otherwise.
  Result<std::vector<Note>> ReadableNotesLocked(const std::string& id) const;
  // ".gain(v)" and ".pan(p)" for the mixer settings made on a pattern, in that order.
  std::string MixerSuffixLocked(const std::string& id) const;
  static Error Unsupported(const char* what);

  Result<Json> RawEvalPattern(const ContextPtr& ctx, const Json& params);
  Result<Json> RawGetPatterns(const ContextPtr& ctx, const Json& params);
  Result<Json> RawModifyPattern(const ContextPtr& ctx, const Json& params);
  Result<Json> RawHush(const ContextPtr& ctx, const Json& params);
  Result<Json> RawViz(const ContextPtr& ctx, const Json& params);
  Result<Json> RawRemoveNotes(const ContextPtr& ctx, const Json& params);
  Result<Json> RawRemoveNotesRange(const ContextPtr& ctx, const Json& params);
  // The learner's own code, typed or played in the page's editor: kept before a lesson
  // replaces it. Answers the kept codes.
  Result<Json> RawKeepCode(const ContextPtr& ctx, const Json& params);
  Result<Json> RawGetKept(const ContextPtr& ctx, const Json& params);
  // The tempo set on Strudel, by this run or kept from an earlier one ("bpm"); none before
  // any was set.
  Result<Json> RawGetTempo(const ContextPtr& ctx, const Json& params);
  // Adds `code` as the newest kept code; false when it was the newest already.
  bool KeepLocked(const std::string& code);
  // Removes the notes starting in [from_time, to_time) with pitches in [from_pitch,
  // to_pitch) and answers how many there were.
  Result<size_t> RemoveNotesCounted(const ContextPtr& ctx, int64_t track, double from_time, double to_time,
                                    int64_t from_pitch, int64_t to_pitch);
  static const std::map<std::string, RawHandler, std::less<>>& RawHandlers();

  const DAWCapabilities caps_;
  const std::shared_ptr<log::Logger> logger_;

  mutable std::shared_mutex mu_;
  BroadcastFunc broadcast_;
  bool connected_ = false;
  std::map<std::string, std::string, std::less<>> patterns_;  // id -> code
  std::vector<std::string> order_;                            // track index -> id
  std::set<std::string, std::less<>> drum_ids_;               // patterns made as drum tracks
  bool main_is_lesson_ = false;                               // "main" holds a lesson's code
  std::vector<std::string> kept_;                             // the learner's codes, newest last
  std::string draft_;  // what the page's editor held when it last said, typed by the learner
  // What the engine last wrote into a pattern from notes: the notes, and the code they
  // (with the mixer calls) made. While the pattern's code is that code, the notes are
  // what it plays; code changed otherwise (eval_pattern, modify_pattern) is not notes.
  struct Written {
    std::vector<Note> notes;
    std::string base;  // the notes' code alone
    std::string code;  // with the mixer calls
  };
  std::map<std::string, Written, std::less<>> written_;
  // Mixer settings made on a pattern: its level (Strudel's gain) and pan (-1..1).
  struct Mix {
    std::optional<double> volume;
    std::optional<double> pan;
  };
  std::map<std::string, Mix, std::less<>> mix_;
  // The loop a clip was made with (create_clip, or a tool that makes its clip first), in
  // whole bars: notes written into the pattern play over at least that many bars.
  std::map<std::string, int64_t, std::less<>> loop_bars_;
  double tempo_ = 120;
  bool tempo_set_ = false;  // set by this run, or kept from an earlier one
  bool playing_ = false;
  const std::shared_ptr<TempoKeeper> tempo_keeper_;
  // Held across a tempo change and its save, so the kept tempo is the last one set.
  std::mutex tempo_save_mu_;
};

// A new, empty, unconnected adapter: no patterns, not playing, at the tempo `tempo` kept (120
// without one). Start-up and the DAW switch create it without a broadcast function and
// install one with SetBroadcast.
std::unique_ptr<Adapter> NewAdapter(BroadcastFunc broadcast = {}, std::shared_ptr<TempoKeeper> tempo = nullptr);

}  // namespace velarion::adapters::strudel
