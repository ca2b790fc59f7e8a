/*
 * Maps a DAW name to a newly built adapter paired with the display name shown to users. The name
 * is compared exactly, and an unknown one becomes an error that lists the choices. Only Strudel
 * uses the state store: its adapter gets a keeper that reads and writes the tempo there as JSON
 * text.
 */
#include "cmd/velarion/adapters.h"

#include "adapters/ableton/adapter.h"
#include "adapters/capabilities.h"
#include "adapters/flstudio/adapter.h"
#include "adapters/reaper/adapter.h"
#include "adapters/strudel/adapter.h"
#include "adapters/unavailable_adapter.h"
#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "midi/midi_system.h"

namespace velarion::app {

namespace ad = velarion::adapters;

namespace {

// Strudel's tempo in the state store, as the text of a number.
constexpr const char* kStrudelTempoKey = "strudel_tempo";

// Borrows the store without owning it, so the store must outlive the adapter that holds this
// keeper.
class StoredTempo final : public ad::strudel::TempoKeeper {
 public:
  explicit StoredTempo(state::StateAccessor* store) : store_(store) {}

  std::optional<double> Load() override {
    // A failed read and an empty text both count as no kept tempo, without a warning.
    auto text = store_->Get(kStrudelTempoKey);
    if (!text.ok() || text->empty()) return std::nullopt;
    // The text must parse to a JSON number: 120 is accepted, "120" in quotes is a string and is
    // refused.
    auto value = ParseJson(*text);
    if (!value.ok() || !value->is_number()) {
      log::Warn("Kept Strudel tempo is no number; starting at the default", {{"value", *text}});
      return std::nullopt;
    }
    return value->get<double>();
  }
  Status Save(double bpm) override { return store_->Set(kStrudelTempoKey, WriteJson(Json(bpm))); }

 private:
  state::StateAccessor* store_;
};

}  // namespace

Result<ws::MadeAdapter> CreateAdapter(const std::string& name, const std::string& host, int64_t port,
                                      state::StateAccessor* store) {
  // Used by Ableton and REAPER only; the FL Studio branch takes the host but ignores the port.
  int64_t link_port = port == 0 ? 9877 : port;
  if (name.empty() || name == "ableton") {
    return ws::MadeAdapter{std::shared_ptr<ad::DAWAdapter>(ad::ableton::NewAdapter(host, link_port)), "Ableton Live"};
  }
  if (name == "flstudio") {
    // The script link's MIDI ports come from the system that the environment selects
    // (VELARION_MIDI_BACKEND); the plug-in always listens on its fixed port.
    namespace fl = ad::flstudio;
    return ws::MadeAdapter{fl::NewAdapter(fl::NewMidiConnection(midi::MidiSystemFromEnvironment()),
                                          fl::TCPOptions{host, fl::kPluginPort, {}}),
                           "FL Studio"};
  }
  if (name == "reaper") {
    return ws::MadeAdapter{std::shared_ptr<ad::DAWAdapter>(ad::reaper::NewAdapter(host, link_port)), "REAPER"};
  }
  if (name == "strudel") {
    // Without a store the adapter gets a null keeper.
    return ws::MadeAdapter{std::shared_ptr<ad::DAWAdapter>(
                               ad::strudel::NewAdapter({}, store ? std::make_shared<StoredTempo>(store) : nullptr)),
                           "Strudel"};
  }
  return Errorf("unknown DAW: {} (supported: ableton, flstudio, reaper, strudel)", Quote(name));
}

}  // namespace velarion::app
