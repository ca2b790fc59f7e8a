#include "education/engine.h"

namespace velarion::education {

Json Course::ToJson() const {
  return {{"id", id},       {"title", title}, {"description", description}, {"lesson_ids", lesson_ids},
          {"difficulty", difficulty}, {"tag", tag}, {"order", order}};
}

const std::vector<Course>& BuiltInCourses() {
  static const std::vector<Course> kCourses = {
      {"mvp",
       "Velarion Essentials",
       "The fast track: 5 focused lessons that take you from zero to a complete song with drums, bass, melody, a "
       "balanced mix, and arrangement.",
       {"getting_started", "first_beat", "bass_melody", "first_mix", "sound_design_intro", "arrangement_101"},
       "beginner",
       "mvp",
       0},
      {"beginner",
       "From Zero to Beat",
       "A thorough beginner curriculum with hands-on, step-by-step guidance. 8 lessons that build gradually from your "
       "first sound to a complete multi-section song.",
       {"getting_started", "first_beat", "volume_and_levels", "drums_advanced", "bass_melody", "first_chords",
        "automation_basics", "build_ups", "first_arrangement"},
       "beginner",
       "full",
       1},
      {"mixing",
       "Mix Like You Mean It",
       "Intermediate mixing curriculum: EQ, compression, sidechain, sends/reverb, stereo imaging, warmth, and basic "
       "mastering.",
       {"first_mix", "eq_fundamentals", "compression_101", "sidechain_pump", "sends_and_reverb", "stereo_and_depth",
        "warmth_and_saturation", "kick_bass_balance", "mastering_basics"},
       "intermediate",
       "full",
       2},
      {"arrangement",
       "Beyond the Loop",
       "Break out of the 8-bar loop trap. Melody craft, chord progressions, transitions, song sections, and finishing "
       "what you start.",
       {"melody_craft", "chord_progressions", "counter_melodies", "silence_and_dynamics", "transitions_and_fills",
        "intro_writing", "b_sections", "section_proportions", "finishing_songs", "expressive_performance"},
       "intermediate",
       "full",
       3},
      {"ana2_intro",
       "Inside ANA 2: Hands-On Synth Mastery",
       "Learn synthesis hands-on by controlling ANA 2's parameters in real time. Covers oscillators, filters, "
       "envelopes, LFOs, effects, arpeggiator, building patches from scratch, and reverse-engineering presets by ear. "
       "Requires ANA 2 and the M4L VST Bridge.",
       {"ana2_first_sound", "ana2_oscillators", "ana2_filters", "ana2_envelopes", "ana2_modulation", "ana2_fx_chain",
        "ana2_arp_cmd", "ana2_patch_from_scratch", "ana2_recreate_patch"},
       "intermediate",
       "beta",
       4},
  };
  return kCourses;
}

Engine::Engine(state::EducationStore store) : store_(store) {}

void Engine::LoadCourses() {
  std::lock_guard lock(mu_);
  for (const auto& c : BuiltInCourses()) courses_[c.id] = c;
}

std::map<std::string, Course> Engine::Courses() const {
  std::lock_guard lock(mu_);
  return courses_;
}

std::map<std::string, Lesson> Engine::Lessons() const {
  std::lock_guard lock(mu_);
  return lessons_;
}

std::optional<Lesson> Engine::GetActiveLesson() const { return std::nullopt; }

bool Engine::Available() const { return false; }

}  // namespace velarion::education
