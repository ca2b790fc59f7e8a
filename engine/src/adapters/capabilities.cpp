/*
 * Builds the capability records of three DAWs. Each function starts from a default record in which
 * every flag is false and every limit zero, so a preset names only what its DAW offers. Ableton
 * and REAPER share one switch for the editing flags, while FL Studio's record also depends on the
 * state of its plug-in link.
 */
#include "adapters/capabilities.h"

namespace velarion::adapters {
namespace {

void SetEditing(DAWCapabilities& c, bool on) {
  c.can_create_tracks = c.can_delete_tracks = c.can_write_notes = c.can_edit_notes = on;
  c.can_load_devices = c.can_edit_audio_clips = c.can_write_automation = c.can_edit_arrangement = on;
}

}  // namespace

DAWCapabilities AbletonCapabilities() {
  DAWCapabilities c;
  c.daw_name = "Ableton Live";
  SetEditing(c, true);
  c.has_session_view = c.has_return_tracks = c.has_device_racks = c.has_scenes = true;
  c.supports_udp_realtime = true;
  c.max_realtime_rate_hz = 50;
  c.supported_categories =
      Categories({"transport", "tracks", "clips", "notes", "devices", "mixer", "browser", "automation", "arrangement"});
  return c;
}

DAWCapabilities FLStudioCapabilities(bool plugin_up) {
  DAWCapabilities c;
  c.daw_name = "FL Studio";
  c.can_write_notes = plugin_up;
  c.has_step_sequencer = true;
  c.supported_categories = Categories({"transport", "tracks", "clips", "mixer", "devices"});
  // Moves together with can_write_notes: with the link down the flag is false and Has("notes")
  // finds no entry, so both answers are no.
  if (plugin_up) (*c.supported_categories)["notes"] = true;
  return c;
}

DAWCapabilities ReaperCapabilities() {
  DAWCapabilities c;
  c.daw_name = "REAPER";
  SetEditing(c, true);
  c.has_return_tracks = c.has_device_racks = true;
  c.supports_osc = true;
  c.max_realtime_rate_hz = 30;
  c.supported_categories =
      Categories({"transport", "tracks", "clips", "notes", "devices", "mixer", "browser", "automation", "arrangement"});
  return c;
}

}  // namespace velarion::adapters
