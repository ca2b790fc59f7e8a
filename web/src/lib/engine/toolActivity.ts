// Label and category of every tool, shown while a tool runs and used to file tool entries.

export type ToolCategory =
  | 'session'
  | 'tracks'
  | 'midi'
  | 'devices'
  | 'mixing'
  | 'arrangement'
  | 'creative'
  | 'analysis'
  | 'education'
  | 'general';

export interface ToolActivity {
  label: string;
  category: ToolCategory;
}

// Rows: category, then [label, ...tool names] groups sharing that label.
const TABLE: [ToolCategory, [string, ...string[]][]][] = [
  [
    'session',
    [
      ['Checking session...', 'get_session_info'],
      ['Setting tempo...', 'set_tempo'],
      ['Playing...', 'play'],
      ['Stopping...', 'stop'],
      ['Undoing...', 'undo'],
      ['Redoing...', 'redo'],
      ['Setting loop...', 'set_loop'],
      ['Toggling metronome...', 'set_metronome'],
      ['Seeking...', 'set_playback_position'],
      ['Reading transport...', 'get_transport_state'],
      ['Setting time signature...', 'set_time_signature'],
      ['Recording...', 'recording_control'],
      ['Managing cue points...', 'cue_point_control'],
      ['Reading position...', 'get_song_position'],
    ],
  ],
  [
    'tracks',
    [
      ['Reading tracks...', 'get_tracks', 'get_all_tracks', 'get_all_tracks_info'],
      ['Creating MIDI track...', 'create_midi_track'],
      ['Creating audio track...', 'create_audio_track'],
      ['Creating instrument track...', 'create_instrument_track'],
      ['Creating drum track...', 'create_drum_track'],
      ['Naming track...', 'set_track_name'],
      ['Coloring track...', 'set_track_color'],
      ['Deleting track...', 'delete_track'],
      ['Arming track...', 'arm_track'],
      ['Duplicating track...', 'duplicate_track'],
      ['Reading track info...', 'get_track_info'],
      ['Grouping tracks...', 'group_tracks'],
      ['Freezing track...', 'freeze_track'],
      ['Reading returns...', 'get_return_tracks'],
    ],
  ],
  [
    'midi',
    [
      ['Reading notes...', 'get_clip_notes'],
      ['Adding notes...', 'add_notes'],
      ['Removing notes...', 'remove_notes'],
      ['Creating clip...', 'create_clip'],
      ['Writing pattern...', 'write_midi_grid'],
      ['Reading pattern...', 'read_midi_grid'],
      ['Naming clip...', 'set_clip_name'],
      ['Setting clip loop...', 'set_clip_loop'],
      ['Duplicating clip...', 'duplicate_clip'],
      ['Transposing...', 'transpose_notes'],
      ['Quantizing...', 'quantize_notes'],
      ['Clearing notes...', 'clear_clip_notes'],
      ['Humanizing...', 'humanize_notes'],
      ['Copying notes...', 'copy_notes_between_clips'],
      ['Setting clip properties...', 'set_clip_properties'],
      ['Reading audio clip...', 'audio_clip_properties'],
      ['Adjusting warp...', 'warp_marker_control'],
      ['Converting audio to MIDI...', 'audio_to_midi'],
      ['Reading step grid...', 'get_step_grid'],
      ['Programming steps...', 'set_steps_batch'],
      ['Setting step...', 'set_step'],
      ['Setting step params...', 'set_step_params'],
    ],
  ],
  [
    'devices',
    [
      ['Searching browser...', 'search_browser'],
      ['Loading device...', 'load_device', 'load_device_by_name'],
      ['Reading devices...', 'get_track_devices', 'get_devices'],
      ['Loading sample...', 'load_sample'],
      ['Browsing...', 'get_browser_tree'],
      ['Loading preset...', 'load_device_preset'],
      ['Previewing...', 'preview_browser_item'],
      ['Loading drum kit...', 'load_drum_kit', 'load_bundled_drum_kit'],
      ['Reading parameters...', 'get_device_parameters'],
      ['Tweaking parameter...', 'set_device_parameter'],
      ['Toggling device...', 'set_device_enabled'],
      ['Checking drum pads...', 'get_drum_pads'],
      ['Removing device...', 'delete_device'],
    ],
  ],
  [
    'mixing',
    [
      ['Reading mixer...', 'get_mixer_state'],
      ['Setting volume...', 'set_track_volume'],
      ['Setting pan...', 'set_track_pan'],
      ['Toggling mute...', 'set_track_mute'],
      ['Toggling solo...', 'set_track_solo'],
      ['Creating automation...', 'create_automation'],
      ['Reading automation...', 'get_clip_automation'],
      ['Clearing automation...', 'clear_automation'],
      ['Setting parameters...', 'set_device_parameters_batch'],
      ['Setting up send/return...', 'setup_send_return'],
      ['Setting routing...', 'set_track_routing'],
      ['Setting send level...', 'set_track_send'],
    ],
  ],
  [
    'arrangement',
    [
      ['Launching clip...', 'fire_clip'],
      ['Stopping clip...', 'stop_clip'],
      ['Reading clips...', 'get_clips'],
      ['Deleting clip...', 'delete_clip'],
      ['Stopping all clips...', 'stop_all_clips'],
      ['Reading playing clips...', 'get_playing_clips'],
      ['Selecting scene...', 'select_scene'],
      ['Creating arrangement clip...', 'create_arrangement_clip'],
      ['Reading arrangement...', 'get_arrangement_clips'],
      ['Editing arrangement clip...', 'edit_arrangement_clip'],
      ['Editing arrangement...', 'arrangement_time_ops'],
      ['Duplicating to arrangement...', 'duplicate_to_arrangement'],
      ['Setting follow actions...', 'set_clip_follow_actions'],
    ],
  ],
  [
    'creative',
    [
      ['Generating drums...', 'generate_drum_pattern'],
      ['Generating chords...', 'generate_chord_progression'],
      ['Generating bass line...', 'generate_bass_line'],
      ['Generating arpeggio...', 'generate_arpeggio'],
      ['Generating rhythm...', 'generate_euclidean_rhythm'],
      ['Harmonizing melody...', 'harmonize_melody'],
      ['Generating preset...', 'generate_preset'],
      ['Looking up scales...', 'get_scales'],
      ['Snapshotting device...', 'snapshot_device'],
      ['Morphing snapshots...', 'morph_snapshots'],
      ['Playing pattern...', 'eval_pattern'],
      ['Stopping patterns...', 'hush'],
      ['Modifying pattern...', 'modify_pattern'],
      ['Reading patterns...', 'get_patterns'],
    ],
  ],
  [
    'analysis',
    [
      ['Reading view...', 'get_view_state'],
      ['Switching view...', 'set_view'],
      ['Analyzing session...', 'session_doctor'],
      ['Switching visualization...', 'set_viz_mode'],
    ],
  ],
  [
    'education',
    [
      ['Listing courses...', 'list_courses'],
      ['Selecting course...', 'select_course'],
      ['Loading course...', 'get_course_lessons'],
      ['Listing lessons...', 'list_lessons'],
      ['Starting lesson...', 'start_lesson'],
      ['Advancing step...', 'next_step'],
      ['Checking progress...', 'get_progress'],
      ['Loading teaching context...', 'get_teaching_context'],
      ['Opening journal...', 'production_journal'],
    ],
  ],
  [
    'general',
    [
      ['Running command...', 'raw_command'],
      ['Listing commands...', 'list_raw_commands'],
    ],
  ],
];

export const TOOL_ACTIVITY: ReadonlyMap<string, ToolActivity> = new Map(
  TABLE.flatMap(([category, groups]) =>
    groups.flatMap(([label, ...tools]) => tools.map((tool): [string, ToolActivity] => [tool, { label, category }])),
  ),
);

const UNKNOWN: ToolActivity = { label: 'Working...', category: 'general' };

export function toolActivityInfo(tool: string): ToolActivity {
  return TOOL_ACTIVITY.get(tool) ?? UNKNOWN;
}

export function toolSetupLabel(tool: string): string {
  return toolActivityInfo(tool).label;
}
