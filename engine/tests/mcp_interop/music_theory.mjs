// The music tools as an MCP assistant calls them, checked note for note against the tonal
// theory library: the official MCP SDK client starts the engine in MCP mode on REAPER, a
// stand-in for REAPER's extension on loopback records every command that reaches the DAW,
// and each chord, scale and snapped note it receives is compared with tonal's.
import assert from "node:assert/strict";
import { mkdtempSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { Chord, Key, Mode, Note, Scale } from "@tonaljs/tonal";

const engine = process.argv[2];
assert.ok(engine, "usage: node music_theory.mjs <path to velarion-go>");

// ---- The REAPER extension's stand-in: JSON lines, one reply per request ----

const received = [];
let clipNotes = [];
const server = createServer((socket) => {
  let pending = "";
  socket.setEncoding("utf8");
  socket.on("data", (chunk) => {
    pending += chunk;
    for (let at = pending.indexOf("\n"); at >= 0; at = pending.indexOf("\n")) {
      const request = JSON.parse(pending.slice(0, at));
      pending = pending.slice(at + 1);
      // The link proves it is in step with a session read: that is the link's, not a tool's.
      if (request.type === "get_session_info") {
        const info = { status: "ok", tempo: 120, is_playing: false, track_count: 1, daw_version: "7.0" };
        socket.write(JSON.stringify(info) + "\n");
        continue;
      }
      received.push(request);
      let reply = { status: "ok" };
      if (request.type === "get_tracks") reply = { status: "ok", tracks: [{ index: 0, name: "Keys" }] };
      if (request.type === "get_clip_notes") reply = { status: "ok", notes: clipNotes };
      if (request.type === "get_clips") reply = { status: "ok", clips: [] };
      socket.write(JSON.stringify(reply) + "\n");
    }
  });
  socket.on("error", () => {});
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));

const home = mkdtempSync(join(tmpdir(), "velarion-music-"));
const transport = new StdioClientTransport({
  command: engine,
  args: ["-mcp", "-daw", "reaper", "-daw-port", String(server.address().port), "-db", join(home, "state.db")],
  env: { ...process.env, HOME: home },
  stderr: "ignore",
});
const client = new Client({ name: "music-theory-test", version: "1.0.0" });
await client.connect(transport);

// ---- Calls and what reached the DAW ----

async function call(name, args) {
  const mark = received.length;
  const result = await client.callTool({ name, arguments: args });
  const text = result.content?.[0]?.text ?? "";
  return { isError: result.isError ?? false, text, sent: received.slice(mark) };
}

function sentOf(sent, type) {
  return sent.filter((r) => r.type === type).map((r) => r.params);
}

// The notes of the one add_notes command a call sent.
function addedNotes(sent) {
  const adds = sentOf(sent, "add_notes");
  assert.equal(adds.length, 1, `one add_notes in ${JSON.stringify(sent)}`);
  return JSON.parse(adds[0].notes);
}

// Chords as they were written: notes grouped by start, pitches ascending.
function chordsOf(notes) {
  const byStart = new Map();
  for (const n of notes) byStart.set(n.start_time, [...(byStart.get(n.start_time) ?? []), n.pitch]);
  return [...byStart.keys()].sort((a, b) => a - b).map((s) => byStart.get(s).sort((a, b) => a - b));
}

async function progression(root, scale, text) {
  const r = await call("generate_chord_progression", {
    track_index: 0,
    clip_index: 0,
    root,
    scale_name: scale,
    progression: text,
    note_length: 1,
  });
  assert.equal(r.isError, false, `${root} ${scale} ${text}: ${r.text}`);
  return { chords: chordsOf(addedNotes(r.sent)), data: JSON.parse(r.text) };
}

// ---- The reference: tonal's chords on each degree, with the octave the tools use ----

const ROMAN = ["I", "II", "III", "IV", "V", "VI", "VII"];

// How a teacher writes the chord of `type` on `degree`; null where no numeral spells it
// (tonal's sixth chords and augmented sevenths).
function numeralsFor(degree, type) {
  const up = ROMAN[degree];
  const low = up.toLowerCase();
  const spellings = {
    major: [up],
    minor: [low],
    diminished: [low, `${low}°`, `${low}o`, `${low}dim`],
    augmented: [`${up}+`, `${up}aug`],
    "major seventh": [`${up}maj7`],
    "minor seventh": [`${low}7`, `${low}m7`],
    "dominant seventh": [`${up}7`],
    "half-diminished": [`${low}ø7`, `${low}m7b5`, `${low}7`],
    "diminished seventh": [`${low}°7`, `${low}o7`, `${low}dim7`, `${low}7`],
    "minor/major seventh": [`${low}maj7`],
  };
  return spellings[type] ?? null;
}

// The chord tonal spells by `symbol` on the degree `interval` above the tonic in octave 4
// (the letter fixes the octave: Cb4 is 59).
function referenceChord(tonic, interval, symbol) {
  const chord = Chord.get(symbol);
  const root = Note.transpose(`${tonic}4`, interval);
  assert.equal(Note.chroma(root), Note.chroma(chord.tonic), `${symbol} on ${root}`);
  return Chord.getChord(chord.type, root).notes.map(Note.midi);
}

// Writes every diatonic chord of the key in each spelling as one progression and compares.
async function checkKey(tonic, scale, intervals, symbols, readOn = undefined) {
  const numerals = [];
  const want = [];
  symbols.forEach((symbol, degree) => {
    for (const numeral of numeralsFor(degree, Chord.get(symbol).type) ?? []) {
      numerals.push(numeral);
      want.push(referenceChord(tonic, intervals[degree], symbol));
    }
  });
  const got = await progression(tonic, scale, numerals.join("-"));
  assert.equal(got.chords.length, want.length, `${tonic} ${scale} ${numerals}`);
  got.chords.forEach((chord, i) =>
    assert.deepEqual(chord, want[i], `${tonic} ${scale} ${numerals[i]}: got ${chord}, tonal ${want[i]}`),
  );
  assert.equal(got.data.numerals_read_on, readOn, `${tonic} ${scale} read on`);
  return numerals.length;
}

const MAJOR_TONICS = ["C", "Db", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B"];
const MINOR_TONICS = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "Bb", "B"];
// The tools' seven-degree scales and the tonal mode or minor-key form that is each.
const MODES = [
  ["major", "ionian", MAJOR_TONICS],
  ["minor", "aeolian", MINOR_TONICS],
  ["natural_minor", "aeolian", MINOR_TONICS],
  ["aeolian", "aeolian", MINOR_TONICS],
  ["dorian", "dorian", MINOR_TONICS],
  ["phrygian", "phrygian", MINOR_TONICS],
  ["lydian", "lydian", MAJOR_TONICS],
  ["mixolydian", "mixolydian", MAJOR_TONICS],
  ["locrian", "locrian", MINOR_TONICS],
];

let compared = 0;

// Triads and seventh chords on every degree of every key in every mode.
for (const [scale, mode, tonics] of MODES) {
  for (const tonic of tonics) {
    const intervals = Mode.get(mode).intervals;
    compared += await checkKey(tonic, scale, intervals, Mode.triads(mode, tonic));
    compared += await checkKey(tonic, scale, intervals, Mode.seventhChords(mode, tonic));
  }
}
for (const [scale, form] of [
  ["harmonic_minor", "harmonic"],
  ["melodic_minor", "melodic"],
]) {
  for (const tonic of MINOR_TONICS) {
    const key = Key.minorKey(tonic)[form];
    const intervals = Scale.get(`${tonic} ${scale.replace("_", " ")}`).intervals;
    compared += await checkKey(tonic, scale, intervals, key.triads);
    compared += await checkKey(tonic, scale, intervals, key.chords);
  }
}

// Scales without seven degrees: numerals count on the key's major scale when the scale's
// third is major, else on its natural minor, and the reply says which.
const SHORT_SCALES = [
  ["pentatonic_major", "major pentatonic"],
  ["pentatonic_minor", "minor pentatonic"],
  ["blues", "blues"],
  ["whole_tone", "whole tone"],
  ["japanese", "kumoijoshi"],
  ["chromatic", "chromatic"],
  ["diminished", "diminished"],
];
for (const [scale, tonalName] of SHORT_SCALES) {
  const steps = Scale.get(`C ${tonalName}`).intervals;
  const major = steps.includes("3M") && !steps.includes("3m");
  const mode = major ? "ionian" : "aeolian";
  for (const tonic of major ? MAJOR_TONICS : MINOR_TONICS) {
    const intervals = Mode.get(mode).intervals;
    const readOn = `${tonic} ${major ? "major" : "natural_minor"}`;
    compared += await checkKey(tonic, scale, intervals, Mode.triads(mode, tonic), readOn);
    compared += await checkKey(tonic, scale, intervals, Mode.seventhChords(mode, tonic), readOn);
  }
}

// The progressions quoted by learners, by chord name.
const QUOTED = [
  ["C", "major", "Imaj7-vi7-ii7-V7", ["Cmaj7", "Am7", "Dm7", "G7"], ["1P", "6M", "2M", "5P"]],
  ["C", "major", "I-IV-vii-iii", ["C", "F", "Bdim", "Em"], ["1P", "4P", "7M", "3M"]],
  ["A", "minor", "ii-V-i", ["Bdim", "E", "Am"], ["2M", "5P", "1P"]],
  ["C", "blues", "I-IV-V", ["C", "F", "G"], ["1P", "4P", "5P"], "C natural_minor"],
  ["C", "major", "vii°", ["Bdim"], ["7M"]],
  ["A", "minor", "ii°", ["Bdim"], ["2M"]],
  ["C", "major", "iiø7", ["Dm7b5"], ["2M"]],
  ["C", "major", "I-bVII-IV", ["C", "Bb", "F"], ["1P", "7m", "4P"]],
  ["A", "minor", "i-bVI-bVII-i", ["Am", "F", "G", "Am"], ["1P", "6m", "7m", "1P"]],
];
for (const [tonic, scale, text, names, degrees, readOn] of QUOTED) {
  const got = await progression(tonic, scale, text);
  const want = names.map((name, i) => referenceChord(tonic, degrees[i], name));
  assert.deepEqual(got.chords, want, `${tonic} ${scale} ${text}`);
  assert.equal(got.data.numerals_read_on, readOn, `${tonic} ${scale} ${text}`);
}

// In a minor key the diminished chords on the seventh degree are the leading-tone chords of
// harmonic minor, as V is major there; the reply names the scale they were read on.
const LEADING_TONE = [
  ["A", "minor", "i-iv-vii°-i", ["Am", "Dm", "G#dim", "Am"], ["1P", "4P", "7M", "1P"], ["vii°"]],
  ["A", "minor", "vii°7", ["G#dim7"], ["7M"], ["vii°7"]],
  ["E", "natural_minor", "viio-i", ["D#dim", "Em"], ["7M", "1P"], ["viio"]],
  ["A", "pentatonic_minor", "viidim", ["G#dim"], ["7M"], ["viidim"]],
  ["A", "minor", "viiø7", ["Gm7b5"], ["7m"], undefined],
];
for (const [tonic, scale, text, names, degrees, leading] of LEADING_TONE) {
  const got = await progression(tonic, scale, text);
  const want = names.map((name, i) => referenceChord(tonic, degrees[i], name));
  assert.deepEqual(got.chords, want, `${tonic} ${scale} ${text}`);
  const readOn = leading && Object.fromEntries(leading.map((n) => [n, `${tonic} harmonic_minor`]));
  assert.deepEqual(got.data.chords_read_on, readOn, `${tonic} ${scale} ${text} read on`);
}

// Generated clips are whole 4/4 bars and hold every note they are given.
function clipOf(sent) {
  const clips = sentOf(sent, "create_clip");
  assert.equal(clips.length, 1, `one create_clip in ${JSON.stringify(sent)}`);
  return clips[0].length;
}
const LENGTHS = [
  ["generate_chord_progression", { progression: "I-V-vi-IV" }, 16],
  ["generate_arpeggio", { note_length: 0.3 }, 4],
  ["generate_arpeggio", { note_length: 0.3, clip_length: 6 }, 8],
  ["generate_bass_line", { pattern_type: "syncopated", clip_length: 4.17 }, 8],
  ["write_midi_grid", { grid: "KK|x---x---x---x---|" }, 8],
];
for (const [tool, extra, length] of LENGTHS) {
  clipNotes = [];
  const r = await call(tool, { track_index: 0, clip_index: 0, ...extra });
  assert.equal(r.isError, false, `${tool}: ${r.text}`);
  assert.equal(clipOf(r.sent), length, `${tool} ${JSON.stringify(extra)}`);
  for (const n of addedNotes(r.sent)) {
    assert.ok(n.start_time + n.duration <= length + 1e-9, `${tool}: ${JSON.stringify(n)} ends past ${length}`);
  }
}

// Spellings still not understood are refused by name, and nothing reaches the clip.
const REFUSED = [
  ["V/V", '"V/V": cannot read "/V" after "V"'],
  ["I-IV-V/V", '"V/V": cannot read "/V" after "V"'],
  ["ii9", '"ii9": cannot read "9" after "ii"'],
  ["I-VIII", '"VIII": unknown roman numeral "VIII"'],
];
for (const [text, named] of REFUSED) {
  const r = await call("generate_chord_progression", { track_index: 0, clip_index: 0, progression: text });
  assert.equal(r.isError, true, text);
  assert.ok(r.text.startsWith(`Failed to parse progression: chord ${named} (numerals are`), r.text);
  assert.deepEqual(sentOf(r.sent, "create_clip").concat(sentOf(r.sent, "add_notes")), [], text);
}

// ---- Note and scale names: one reading in every tool ----

// Scale tones of a key by tonal, as pitch classes.
function chromas(tonic, tonalScale) {
  const notes = Scale.get(`${tonic} ${tonalScale}`).notes;
  assert.ok(notes.length > 0, `tonal knows ${tonic} ${tonalScale}`);
  return new Set(notes.map(Note.chroma));
}

const CHROMATIC_MELODY = Array.from({ length: 12 }, (_, i) => ({
  pitch: 60 + i,
  start_time: i,
  duration: 1,
  velocity: 100,
}));

// quantize_to_scale snaps each note to a nearest scale tone and leaves scale tones alone.
async function checkQuantize(root, scaleName, tonic, tonalScale, reply) {
  clipNotes = CHROMATIC_MELODY;
  const r = await call("harmonize_melody", {
    track_index: 0,
    clip_index: 0,
    action: "quantize_to_scale",
    root,
    scale_name: scaleName,
  });
  assert.equal(r.isError, false, `${root} ${scaleName}: ${r.text}`);
  assert.equal(r.text, `Quantized 12 notes to ${reply} scale on Track 0 (Keys), clip 0`);
  const tones = chromas(tonic, tonalScale);
  const out = addedNotes(r.sent).map((n) => n.pitch);
  CHROMATIC_MELODY.forEach(({ pitch }, i) => {
    let nearest = 12;
    for (let p = pitch - 6; p <= pitch + 6; ++p) if (tones.has(p % 12)) nearest = Math.min(nearest, Math.abs(p - pitch));
    assert.ok(tones.has(out[i] % 12), `${root} ${scaleName}: ${pitch} -> ${out[i]} is a scale tone`);
    assert.equal(Math.abs(out[i] - pitch), nearest, `${root} ${scaleName}: ${pitch} -> ${out[i]} is nearest`);
  });
}

// Every spelling of a root, each read as tonal reads the plain one.
const ROOTS = [
  ["Cb", "Cb", "Cb"],
  ["B#", "B#", "B#"],
  ["E#", "E#", "E#"],
  ["Fb", "Fb", "Fb"],
  ["f#", "F#", "F#"],
  ["F#", "F#", "F#"],
  ["Bb ", "Bb", "Bb"],
  ["G♭", "Gb", "Gb"],
  ["F♯", "F#", "F#"],
  [" eb", "Eb", "Eb"],
  ["a", "A", "A"],
];
for (const [root, tonic, spelling] of ROOTS) {
  const chords = await progression(root, "major", "I-IV-V-vi-ii-iii-vii");
  const want = Mode.triads("ionian", tonic).map((symbol, degree) =>
    referenceChord(tonic, Mode.get("ionian").intervals[degree], symbol),
  );
  assert.deepEqual(chords.chords, [0, 3, 4, 5, 1, 2, 6].map((d) => want[d]), `root ${JSON.stringify(root)}`);

  const arp = await call("generate_arpeggio", { track_index: 0, clip_index: 0, root, scale_name: "minor" });
  assert.equal(arp.isError, false, arp.text);
  const minor = Scale.get(`${tonic} minor`).intervals;
  const triad = [0, 2, 4].map((d) => Note.midi(Note.transpose(`${tonic}4`, minor[d])));
  assert.deepEqual(addedNotes(arp.sent).slice(0, 3).map((n) => n.pitch), triad, `arpeggio on ${JSON.stringify(root)}`);

  await checkQuantize(root, "major", tonic, "major", `${spelling} major`);

  const song = await call("set_song_scale", { root_note: root, scale_name: "Major" });
  assert.equal(song.text, `Song scale set to ${spelling} major`);
  assert.deepEqual(sentOf(song.sent, "set_song_scale"), [
    { root_note: Note.chroma(tonic), scale_mode: true, scale_name: "Major" },
  ]);
}

// Scale names as people write them, each meaning one scale in every tool.
const SCALES = [
  ["Minor", "minor", "minor", "Minor"],
  ["Dorian", "dorian", "dorian", "Dorian"],
  ["natural minor", "natural_minor", "aeolian", "Natural Minor"],
  ["harmonic minor", "harmonic_minor", "harmonic minor", "Harmonic Minor"],
  ["minor pentatonic", "pentatonic_minor", "minor pentatonic", "Pentatonic Minor"],
  ["AEOLIAN", "aeolian", "aeolian", "Aeolian"],
  [" Major ", "major", "major", "Major"],
  ["Ionian", "major", "major", "Major"],
  ["whole-tone", "whole_tone", "whole tone", "Whole Tone"],
  ["Melodic_Minor", "melodic_minor", "melodic minor", "Melodic Minor"],
  ["minor blues", "blues", "blues", "Blues"],
];
for (const [input, tableName, tonalScale, shown] of SCALES) {
  await checkQuantize("D", input, "D", tonalScale, `D ${tableName}`);

  // A third above each melody note that is a scale tone, counted in the scale's degrees.
  clipNotes = CHROMATIC_MELODY;
  const r = await call("harmonize_melody", { track_index: 0, clip_index: 0, root: "D", scale_name: input });
  assert.equal(r.isError, false, r.text);
  const tones = [...chromas("D", tonalScale)].sort((a, b) => ((a - 2 + 12) % 12) - ((b - 2 + 12) % 12));
  const want = [];
  for (const { pitch } of CHROMATIC_MELODY) {
    const at = tones.indexOf(pitch % 12);
    if (at < 0) continue;
    const up = tones[(at + 2) % tones.length];
    want.push(pitch + ((up - (pitch % 12) + 12) % 12));
  }
  assert.deepEqual(addedNotes(r.sent).map((n) => n.pitch), want, `harmony in D ${input}`);
  assert.equal(
    r.text,
    `Added ${want.length} harmony notes (interval=3, scale=D ${tableName}) to Track 0 (Keys), clip 0`,
  );

  const bass = await call("generate_bass_line", { track_index: 0, clip_index: 0, root: "D", scale_name: input });
  assert.equal(bass.isError, false, bass.text);
  for (const n of addedNotes(bass.sent)) assert.ok(chromas("D", tonalScale).has(n.pitch % 12), `bass in D ${input}`);

  const song = await call("set_song_scale", { root_note: "D", scale_name: input });
  assert.equal(song.text, `Song scale set to D ${tableName}`);
  assert.deepEqual(sentOf(song.sent, "set_song_scale"), [{ root_note: 2, scale_mode: true, scale_name: shown }]);
}

// What no reader understands is refused by name, before anything reaches the DAW: no read
// of the clip (so no snapshot), no notes, no scale.
const NOT_UNDERSTOOD = [
  { root: "F#4" },
  { root: "H" },
  { root: "Cbb" },
  { root: "Do" },
  { scale_name: "bebop" },
  { scale_name: "Éolien" },
  { scale_name: "minor7" },
];
const TOOLS = [
  ["generate_chord_progression", { progression: "I-IV-V" }, "Failed to parse progression"],
  ["generate_arpeggio", {}, "Failed to get scale"],
  ["generate_bass_line", {}, "Failed to generate bass line"],
  ["harmonize_melody", {}, "Failed to harmonize melody"],
  ["harmonize_melody", { action: "quantize_to_scale" }, "Failed to quantize to scale"],
];
for (const bad of NOT_UNDERSTOOD) {
  const cause = bad.root ? `unknown note name: ${bad.root}` : `unknown scale: ${bad.scale_name}`;
  for (const [tool, extra, failure] of TOOLS) {
    clipNotes = CHROMATIC_MELODY;
    const r = await call(tool, { track_index: 0, clip_index: 0, ...extra, ...bad });
    assert.equal(r.isError, true, `${tool} ${JSON.stringify(bad)}`);
    assert.ok(r.text.startsWith(`${failure}: ${cause} (`), r.text);
    assert.deepEqual(r.sent, [], `${tool} ${JSON.stringify(bad)} reached the DAW`);
  }
  const song = await call("set_song_scale", { root_note: bad.root ?? "C", scale_name: bad.scale_name ?? "major" });
  assert.equal(song.isError, true, JSON.stringify(bad));
  assert.ok(song.text.startsWith(bad.root ? `Unknown root note: ${bad.root} (` : `Unknown scale: ${bad.scale_name} (`));
  assert.deepEqual(song.sent, []);
}

await client.close();
server.close();
console.log(`music theory: ok (${compared} numerals against tonal)`);
