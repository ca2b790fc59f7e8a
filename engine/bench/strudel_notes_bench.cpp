// Times the Strudel adapter's note-to-code writing on large writes and prints, per shape
// of write, the best and median time over the runs and the size of the code (or the
// refusal, for writes whose code would exceed the limit).
//
// Usage: strudel_notes_bench [notes] [runs] (default 10000 notes, 20 runs)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "adapters/strudel/notation.h"

namespace {

using velarion::adapters::Note;
using velarion::adapters::strudel::NoteSound;
using velarion::adapters::strudel::NotesToMiniNotation;
using Clock = std::chrono::steady_clock;

Note At(int64_t pitch, double start, double duration, int64_t velocity) {
  Note n;
  n.pitch = pitch;
  n.start_time = start;
  n.duration = duration;
  n.velocity = velocity;
  return n;
}

struct Shape {
  const char* name;
  NoteSound sound;
  std::function<Note(int)> note;
};

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  const std::vector<Shape> shapes = {
      {"melody, sixteenths", NoteSound::kPitched, [](int i) { return At(48 + i % 24, i * 0.25, 0.25, 90); }},
      {"melody, varied velocity", NoteSound::kPitched,
       [](int i) { return At(48 + i % 24, i * 0.25, 0.2, 40 + i % 80); }},
      {"triads", NoteSound::kPitched, [](int i) { return At(60 + (i % 3) * 4, (i / 3) * 1.0, 0.9, 90); }},
      {"drums, accents", NoteSound::kDrums,
       [](int i) {
         const int kit[4] = {36, 38, 42, 46};
         return At(kit[i % 4], (i / 4) * 0.25, 0.2, 50 + (i % 7) * 10);
       }},
      {"all overlapping", NoteSound::kPitched, [](int i) { return At(60 + i % 12, i * 0.01, 100, 90); }},
      {"all overlapping, velocities", NoteSound::kPitched,
       [](int i) { return At(60 + i % 12, i * 0.01, 100, 1 + i % 127); }},
  };
  std::printf("%-30s %10s %10s %12s\n", "write", "best ms", "median ms", "code bytes");
  for (const Shape& shape : shapes) {
    std::vector<Note> notes;
    for (int i = 0; i < count; ++i) notes.push_back(shape.note(i));
    std::vector<double> times;
    std::string outcome;
    for (int r = 0; r < runs; ++r) {
      auto start = Clock::now();
      auto code = NotesToMiniNotation(notes, shape.sound);
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      outcome = code.ok() ? std::to_string(code->size()) : "refused";
    }
    std::sort(times.begin(), times.end());
    std::printf("%-30s %10.2f %10.2f %12s\n", shape.name, times.front(), times[times.size() / 2], outcome.c_str());
  }
  return 0;
}
