// Synthesises the drum one-shots that the engine carries and writes them as a C++ source
// of byte arrays. The sounds are made here, from oscillators, noise and filters, so the
// build needs no sample files and gives the same bytes on every run: the noise comes from
// a seeded generator, never from the clock.
//
// Usage: drum_synth <output.cpp> [folder for .wav copies, to listen to them]

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr double kRate = 44100;
constexpr double kPi = 3.14159265358979323846;

using Buffer = std::vector<double>;

// xorshift64: tiny, fast and identical on every platform.
class Noise {
 public:
  explicit Noise(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull | 1) {}
  double Next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return static_cast<double>(s_ >> 11) / static_cast<double>(1ull << 53) * 2.0 - 1.0;
  }

 private:
  uint64_t s_;
};

// Second-order filter sections after the well-known audio-EQ cookbook formulas.
class Biquad {
 public:
  static Biquad LowPass(double freq, double q) { return Make(freq, q, Kind::kLow); }
  static Biquad HighPass(double freq, double q) { return Make(freq, q, Kind::kHigh); }
  static Biquad BandPass(double freq, double q) { return Make(freq, q, Kind::kBand); }

  double Run(double x) {
    double y = b0_ * x + b1_ * x1_ + b2_ * x2_ - a1_ * y1_ - a2_ * y2_;
    x2_ = x1_;
    x1_ = x;
    y2_ = y1_;
    y1_ = y;
    return y;
  }

 private:
  enum class Kind { kLow, kHigh, kBand };
  static Biquad Make(double freq, double q, Kind kind) {
    double w0 = 2 * kPi * freq / kRate;
    double alpha = std::sin(w0) / (2 * q);
    double c = std::cos(w0);
    double a0 = 1 + alpha;
    Biquad f;
    switch (kind) {
      case Kind::kLow:
        f.b0_ = (1 - c) / 2;
        f.b1_ = 1 - c;
        f.b2_ = (1 - c) / 2;
        break;
      case Kind::kHigh:
        f.b0_ = (1 + c) / 2;
        f.b1_ = -(1 + c);
        f.b2_ = (1 + c) / 2;
        break;
      case Kind::kBand:
        f.b0_ = alpha;
        f.b1_ = 0;
        f.b2_ = -alpha;
        break;
    }
    f.b0_ /= a0;
    f.b1_ /= a0;
    f.b2_ /= a0;
    f.a1_ = -2 * c / a0;
    f.a2_ = (1 - alpha) / a0;
    return f;
  }
  double b0_ = 0, b1_ = 0, b2_ = 0, a1_ = 0, a2_ = 0;
  double x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
};

double Time(size_t i) { return static_cast<double>(i) / kRate; }
double Decay(double t, double tau) { return std::exp(-t / tau); }
double Square(double phase) { return std::sin(phase) >= 0 ? 1.0 : -1.0; }

// A sine whose pitch falls from `hi` to `lo`: kicks, toms, congas, blocks.
struct Body {
  double hi, lo, sweep, decay;
  double drive = 1;    // soft clipping, for weight
  double click = 0;    // a burst of noise on the attack
  double partial = 0;  // level of an inharmonic second partial (ratio 1.58)
};

Buffer MakeBody(size_t n, const Body& p, uint64_t seed) {
  Buffer out(n);
  Noise noise(seed);
  Biquad click_hp = Biquad::HighPass(1500, 0.7);
  double phase = 0, phase2 = 0;
  for (size_t i = 0; i < n; ++i) {
    double t = Time(i);
    double f = p.lo + (p.hi - p.lo) * Decay(t, p.sweep);
    phase += 2 * kPi * f / kRate;
    phase2 += 2 * kPi * f * 1.58 / kRate;
    double v = (std::sin(phase) + p.partial * std::sin(phase2) * Decay(t, p.decay * 0.4)) * Decay(t, p.decay);
    v += p.click * click_hp.Run(noise.Next()) * Decay(t, 0.004);
    out[i] = std::tanh(p.drive * v) / std::tanh(p.drive);
  }
  return out;
}

// Two tuned partials for the shell and filtered noise for the wires.
struct Snare {
  double tone1, tone2, tone_decay, noise_decay, noise_hp, noise_lp, noise_mix;
};

Buffer MakeSnare(size_t n, const Snare& p, uint64_t seed) {
  Buffer out(n);
  Noise noise(seed);
  Biquad hp = Biquad::HighPass(p.noise_hp, 0.7);
  Biquad lp = Biquad::LowPass(p.noise_lp, 0.7);
  double ph1 = 0, ph2 = 0;
  for (size_t i = 0; i < n; ++i) {
    double t = Time(i);
    double bend = 1 + 0.15 * Decay(t, 0.01);
    ph1 += 2 * kPi * p.tone1 * bend / kRate;
    ph2 += 2 * kPi * p.tone2 * bend / kRate;
    double tone = (std::sin(ph1) + 0.5 * std::sin(ph2)) * Decay(t, p.tone_decay);
    double wires = lp.Run(hp.Run(noise.Next())) * Decay(t, p.noise_decay);
    out[i] = 0.6 * tone + p.noise_mix * wires;
  }
  return out;
}

// Hand claps: a few quick bursts of band-passed noise, then the room's tail.
struct Clap {
  int bursts;
  double spacing, burst_decay, tail_decay, center, q;
};

Buffer MakeClap(size_t n, const Clap& p, uint64_t seed) {
  Buffer out(n);
  Noise noise(seed);
  Biquad bp = Biquad::BandPass(p.center, p.q);
  double last = p.spacing * (p.bursts - 1);
  for (size_t i = 0; i < n; ++i) {
    double t = Time(i);
    double env;
    if (t < last) {
      env = Decay(std::fmod(t, p.spacing), p.burst_decay);
    } else {
      env = Decay(t - last, p.tail_decay);
    }
    out[i] = bp.Run(noise.Next()) * env * 3;
  }
  return out;
}

// Cymbal-like metal: six detuned square waves (the classic analogue-machine recipe) and a
// little noise, filtered high.
struct Metal {
  double decay;
  double scale = 1;  // transposes the oscillator bank
  double center = 9000;
  double noise = 0.3;
  double attack_decay = 0;  // an extra fast-decaying part, for cowbells
  double attack_mix = 0;
  std::vector<double> freqs = {205.3, 304.4, 369.6, 522.7, 540.0, 800.0};
  double hp = 6500;
};

Buffer MakeMetal(size_t n, const Metal& p, uint64_t seed) {
  Buffer out(n);
  Noise noise(seed);
  Biquad bp = Biquad::BandPass(p.center, 1.2);
  Biquad hp = Biquad::HighPass(p.hp, 0.7);
  std::vector<double> phase(p.freqs.size(), 0);
  for (size_t i = 0; i < n; ++i) {
    double t = Time(i);
    double v = 0;
    for (size_t k = 0; k < p.freqs.size(); ++k) {
      phase[k] += 2 * kPi * p.freqs[k] * p.scale / kRate;
      v += Square(phase[k]);
    }
    v = v / static_cast<double>(p.freqs.size()) + p.noise * noise.Next();
    double env = Decay(t, p.decay);
    if (p.attack_mix > 0) env = (1 - p.attack_mix) * env + p.attack_mix * Decay(t, p.attack_decay);
    out[i] = hp.Run(bp.Run(v)) * env;
  }
  return out;
}

// Shakers: high noise that swells in and fades.
Buffer MakeShaker(size_t n, double attack, double decay, double hp_freq, uint64_t seed) {
  Buffer out(n);
  Noise noise(seed);
  Biquad hp = Biquad::HighPass(hp_freq, 0.7);
  Biquad lp = Biquad::LowPass(12000, 0.7);
  for (size_t i = 0; i < n; ++i) {
    double t = Time(i);
    double env = t < attack ? t / attack : Decay(t - attack, decay);
    out[i] = lp.Run(hp.Run(noise.Next())) * env;
  }
  return out;
}

// Rim shot: a hard click and two short high partials.
Buffer MakeRim(size_t n, uint64_t seed) {
  Buffer out(n);
  Noise noise(seed);
  Biquad bp = Biquad::BandPass(3000, 1.5);
  for (size_t i = 0; i < n; ++i) {
    double t = Time(i);
    double tone = (std::sin(2 * kPi * 1700 * t) + 0.7 * std::sin(2 * kPi * 520 * t)) * Decay(t, 0.012);
    out[i] = tone + 1.5 * bp.Run(noise.Next()) * Decay(t, 0.004);
  }
  return out;
}

// Record-surface noise: a quiet hiss with scattered crackles. A bed, not a hit.
Buffer MakeVinyl(size_t n, uint64_t seed) {
  Buffer out(n);
  Noise noise(seed);
  Noise crackle(seed + 1);
  Biquad lp = Biquad::LowPass(2500, 0.7);
  Biquad hum = Biquad::LowPass(120, 0.7);
  double spike = 0;
  for (size_t i = 0; i < n; ++i) {
    // About seven crackles a second, each a tiny decaying spike of random sign and size.
    if ((crackle.Next() + 1) / 2 < 7.0 / kRate) spike = crackle.Next();
    spike *= 0.96;
    out[i] = 0.08 * lp.Run(noise.Next()) + 0.05 * hum.Run(noise.Next()) + 0.5 * spike;
  }
  return out;
}

// Tape-and-sampler colouring of the lofi kit: a darker top and fewer bits.
Buffer Lofi(Buffer in, double cutoff, int bits) {
  Biquad lp = Biquad::LowPass(cutoff, 0.7);
  double steps = std::pow(2.0, bits - 1);
  for (double& v : in) v = std::round(lp.Run(v) * steps) / steps;
  return in;
}

// Scales to `peak` and fades the last few milliseconds to silence, so that cutting the hit
// at its length never clicks.
Buffer Finish(Buffer in, double peak, double fade_in_s = 0) {
  double max = 0;
  for (double v : in) max = std::max(max, std::fabs(v));
  double gain = max > 0 ? peak / max : 0;
  size_t n = in.size();
  size_t fade_out = std::max<size_t>(1, std::min<size_t>(n / 20, static_cast<size_t>(0.02 * kRate)));
  size_t fade_in = static_cast<size_t>(fade_in_s * kRate);
  for (size_t i = 0; i < n; ++i) {
    double g = gain;
    if (i + fade_out >= n) g *= static_cast<double>(n - 1 - i) / static_cast<double>(fade_out);
    if (i < fade_in) g *= static_cast<double>(i) / static_cast<double>(fade_in);
    in[i] *= g;
  }
  return in;
}

struct Sample {
  const char* path;
  size_t frames;  // fixed lengths keep every file's size stable from build to build
  std::function<Buffer(size_t n)> make;
};

constexpr double kPeak = 0.89;  // about -1 dBFS

const std::vector<Sample>& Samples() {
  static const std::vector<Sample> samples = {
      // The analogue-machine kit: long booming kick, snappy snare, metallic hats.
      {"drums/808/clap.wav", 58444,
       [](size_t n) {
         return Finish(MakeClap(n, {4, 0.011, 0.004, 0.22, 1100, 1.1}, 801), kPeak);
       }},
      {"drums/808/conga_hi.wav", 12725,
       [](size_t n) {
         return Finish(MakeBody(n, {370, 330, 0.01, 0.05}, 802), kPeak);
       }},
      {"drums/808/conga_lo.wav", 23810,
       [](size_t n) {
         return Finish(MakeBody(n, {250, 220, 0.012, 0.09}, 803), kPeak);
       }},
      {"drums/808/cowbell.wav", 54540,
       [](size_t n) {
         Metal m{0.22};
         m.freqs = {540, 800};
         m.center = 1600;
         m.hp = 400;
         m.noise = 0;
         m.attack_decay = 0.012;
         m.attack_mix = 0.7;
         return Finish(MakeMetal(n, m, 804), kPeak);
       }},
      {"drums/808/hat_closed.wav", 5904, [](size_t n) { return Finish(MakeMetal(n, {0.022}, 805), kPeak); }},
      {"drums/808/hat_open.wav", 30121, [](size_t n) { return Finish(MakeMetal(n, {0.14}, 806), kPeak); }},
      {"drums/808/kick.wav", 51111,
       [](size_t n) {
         return Finish(MakeBody(n, {120, 46, 0.045, 0.28, 1.3, 0.08}, 807), kPeak);
       }},
      {"drums/808/snare.wav", 7203,
       [](size_t n) {
         return Finish(MakeSnare(n, {238, 476, 0.025, 0.035, 1800, 9000, 0.9}, 808), kPeak);
       }},

      // The lofi kit: the same families, darker and crushed.
      {"drums/lofi/clap.wav", 7504,
       [](size_t n) {
         return Finish(Lofi(MakeClap(n, {3, 0.009, 0.004, 0.035, 1000, 1.0}, 811), 5000, 10), kPeak);
       }},
      {"drums/lofi/hat_closed.wav", 9975,
       [](size_t n) {
         return Finish(Lofi(MakeMetal(n, {0.028, 0.9, 7500, 0.6}, 812), 9000, 10), kPeak);
       }},
      {"drums/lofi/hat_open.wav", 25477,
       [](size_t n) {
         return Finish(Lofi(MakeMetal(n, {0.11, 0.9, 7500, 0.6}, 813), 9000, 10), kPeak);
       }},
      {"drums/lofi/kick.wav", 13309,
       [](size_t n) {
         return Finish(Lofi(MakeBody(n, {110, 50, 0.03, 0.065, 2.5, 0.05}, 814), 3000, 10), kPeak);
       }},
      {"drums/lofi/rim.wav", 9040, [](size_t n) { return Finish(Lofi(MakeRim(n, 815), 6000, 10), kPeak); }},
      {"drums/lofi/shaker.wav", 80457,
       [](size_t n) { return Finish(Lofi(MakeShaker(n, 0.03, 0.3, 4500, 816), 8000, 10), kPeak); }},
      {"drums/lofi/snare.wav", 24330,
       [](size_t n) {
         return Finish(Lofi(MakeSnare(n, {200, 340, 0.04, 0.1, 900, 5000, 1.0}, 817), 5000, 10), kPeak);
       }},
      {"drums/lofi/vinyl_noise.wav", 220517, [](size_t n) { return Finish(MakeVinyl(n, 818), 0.35, 0.05); }},

      // The boom-bap kit: punchy kick with a click, fat snare with a tail.
      {"drums/boombap/clap.wav", 4267,
       [](size_t n) {
         return Finish(MakeClap(n, {3, 0.008, 0.003, 0.018, 1300, 1.2}, 821), kPeak);
       }},
      {"drums/boombap/hat_closed.wav", 1975,
       [](size_t n) {
         return Finish(MakeMetal(n, {0.008, 1.1}, 822), kPeak);
       }},
      {"drums/boombap/hat_open.wav", 62767,
       [](size_t n) {
         return Finish(MakeMetal(n, {0.26, 1.1}, 823), kPeak);
       }},
      {"drums/boombap/kick.wav", 15690,
       [](size_t n) {
         return Finish(MakeBody(n, {140, 55, 0.025, 0.08, 2.0, 0.35}, 824), kPeak);
       }},
      {"drums/boombap/perc.wav", 17657,
       [](size_t n) {
         return Finish(MakeBody(n, {950, 880, 0.004, 0.045, 1.0, 0.1, 0.5}, 825), kPeak);
       }},
      {"drums/boombap/shaker.wav", 19175,
       [](size_t n) { return Finish(MakeShaker(n, 0.012, 0.07, 5000, 826), kPeak); }},
      {"drums/boombap/snare.wav", 43423,
       [](size_t n) {
         return Finish(MakeSnare(n, {185, 330, 0.05, 0.16, 700, 8000, 1.1}, 827), kPeak);
       }},
      {"drums/boombap/tom_lo.wav", 60464,
       [](size_t n) {
         return Finish(MakeBody(n, {115, 82, 0.08, 0.26, 1.2, 0.05}, 828), kPeak);
       }},
  };
  return samples;
}

void PutLE(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// RIFF WAVE, PCM, 16-bit, mono, 44.1 kHz, with the plain 44-byte header.
std::string Wav(const Buffer& samples) {
  uint32_t data_size = static_cast<uint32_t>(samples.size() * 2);
  std::string out;
  out.reserve(44 + data_size);
  out += "RIFF";
  PutLE(out, 36 + data_size, 4);
  out += "WAVEfmt ";
  PutLE(out, 16, 4);
  PutLE(out, 1, 2);  // PCM
  PutLE(out, 1, 2);  // one channel
  PutLE(out, static_cast<uint32_t>(kRate), 4);
  PutLE(out, static_cast<uint32_t>(kRate) * 2, 4);
  PutLE(out, 2, 2);
  PutLE(out, 16, 2);
  out += "data";
  PutLE(out, data_size, 4);
  for (double v : samples) {
    double clamped = std::clamp(v, -1.0, 1.0);
    auto s = static_cast<int16_t>(std::lround(clamped * 32767));
    PutLE(out, static_cast<uint16_t>(s), 2);
  }
  return out;
}

// A string literal with three-digit octal escapes for everything that is not plain
// printable text, so no escape can swallow the character after it.
void AppendLiteral(std::string& out, const std::string& bytes) {
  out += "    \"";
  size_t column = 0;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
      out.push_back(static_cast<char>(c));
      column += 1;
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
      column += 4;
    }
    if (column >= 96) {
      out += "\"\n    \"";
      column = 0;
    }
  }
  out += "\"";
}

bool WriteFile(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f.write(data.data(), static_cast<std::streamsize>(data.size()))) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: drum_synth <output.cpp> [wav folder]\n";
    return 2;
  }
  std::string src =
      "// Generated at build time by src/packs/tools/drum_synth.cpp; do not edit.\n"
      "#include \"packs/embedded_files.h\"\n\n"
      "namespace velarion::packs::embedded {\n"
      "namespace {\n\n";
  std::string table = "const File kFiles[] = {\n";
  int index = 0;
  for (const Sample& s : Samples()) {
    std::string wav = Wav(s.make(s.frames));
    if (argc > 2) {
      std::string name = s.path;
      std::replace(name.begin(), name.end(), '/', '_');
      if (!WriteFile(std::string(argv[2]) + "/" + name, wav)) {
        std::cerr << "drum_synth: cannot write a copy of " << s.path << "\n";
        return 1;
      }
    }
    std::string var = "kData" + std::to_string(index++);
    src += "const char " + var + "[] =\n";
    AppendLiteral(src, wav);
    src += ";\n\n";
    table += "    {\"" + std::string(s.path) + "\", " + var + ", sizeof " + var + " - 1},\n";
  }
  src += "}  // namespace\n\n" + table + "};\n\nconst size_t kFileCount = sizeof kFiles / sizeof kFiles[0];\n\n";
  src += "}  // namespace velarion::packs::embedded\n";
  if (!WriteFile(argv[1], src)) {
    std::cerr << "drum_synth: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
