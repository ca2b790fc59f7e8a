#!/usr/bin/env python3
"""Writes the two parameter documents of the ANA 2 synthesizer into plugins/.

The real names and indices come from enumerating the synthesizer through the Max for Live
VST bridge, which cannot be done here. These documents have the same shape, and every
index and range in them is an approximation to be confirmed with get_vst_params before it
is used. Run from this folder: python3 make_plugin_docs.py
"""
import json
import os

APPROX = ("Approximate: not enumerated from the synthesizer. Names and indices are a best guess "
          "of its layout; read the real ones with get_vst_params before setting anything.")


def p(name, index, kind, rng=None, note=None):
    d = {"name": name, "index": index, "type": kind}
    if rng:
        d["range"] = rng
    if note:
        d["note"] = note
    return d


def oscillators():
    out = []
    for n in range(1, 5):
        b = 10 + (n - 1) * 12
        out += [
            p(f"Osc {n} On", b, "toggle"),
            p(f"Osc {n} Octave", b + 1, "discrete", "-4 to +4"),
            p(f"Osc {n} Semi", b + 2, "discrete", "-12 to +12"),
            p(f"Osc {n} Fine", b + 3, "continuous", "0.0-1.0", "0.5 is in tune"),
            p(f"Osc {n} Level", b + 4, "continuous", "0.0-1.0"),
            p(f"Osc {n} Wave", b + 5, "selector", None, "Wavetable choice"),
            p(f"Osc {n} Morph", b + 6, "continuous", "0.0-1.0", "Wavetable position"),
            p(f"Osc {n} Unison", b + 7, "discrete", "1-8 voices", "Detune and spread follow"),
        ]
    return out


def samplers():
    out = []
    for n in range(1, 5):
        b = 60 + (n - 1) * 4
        out += [p(f"Sampler {n} On", b, "toggle"), p(f"Sampler {n} Level", b + 1, "continuous", "0.0-1.0")]
    return out


def filters():
    out = []
    for n in (1, 2):
        b = 80 + (n - 1) * 10
        out += [
            p(f"Filter {n} On", b, "toggle"),
            p(f"Filter {n} Type", b + 1, "selector", None, "Low-pass, high-pass, band-pass and more"),
            p(f"Filter {n} Cutoff", b + 2, "continuous", "0.0-1.0", "Lower is darker for a low-pass"),
            p(f"Filter {n} Resonance", b + 3, "continuous", "0.0-1.0", "High values whistle"),
            p(f"Filter {n} Drive", b + 4, "continuous", "0.0-1.0"),
            p(f"Filter {n} Env Amount", b + 5, "continuous", "0.0-1.0", "0.5 is no movement"),
            p(f"Filter {n} Key Track", b + 6, "continuous", "0.0-1.0"),
            p(f"Filter {n} Slope", b + 7, "selector", None, "12 or 24 dB per octave"),
        ]
    return out


def envelopes():
    out = []
    for i, part in enumerate(("Attack", "Decay", "Sustain", "Release")):
        out.append(p(f"Amp Env {part}", 110 + i, "continuous", "0.0-1.0"))
    for i, part in enumerate(("Attack", "Decay", "Sustain", "Release", "Amount")):
        out.append(p(f"Filter Env {part}", 116 + i, "continuous", "0.0-1.0"))
    for i, part in enumerate(("Attack", "Decay", "Sustain", "Release")):
        out.append(p(f"Mod Env {part}", 122 + i, "continuous", "0.0-1.0"))
    out += [
        p("G-Env On", 128, "toggle", None, "Graphical envelope"),
        p("G-Env Rate", 129, "continuous", "0.0-1.0", "Tempo-synced when sync is on"),
        p("G-Env Depth", 130, "continuous", "0.0-1.0"),
    ]
    return out


def lfos():
    out = []
    for n in range(1, 4):
        b = 140 + (n - 1) * 8
        out += [
            p(f"LFO {n} Rate", b, "continuous", "0.0-1.0"),
            p(f"LFO {n} Depth", b + 1, "continuous", "0.0-1.0"),
            p(f"LFO {n} Shape", b + 2, "selector", None, "Sine, triangle, square, saw, random"),
            p(f"LFO {n} Sync", b + 3, "toggle", None, "Lock the rate to the song tempo"),
        ]
    return out


def effects():
    names = [
        ("Distortion On", "toggle"), ("Distortion Drive", "continuous"), ("Distortion Mix", "continuous"),
        ("Chorus On", "toggle"), ("Chorus Depth", "continuous"), ("Chorus Mix", "continuous"),
        ("Delay On", "toggle"), ("Delay Time", "discrete"), ("Delay Feedback", "continuous"),
        ("Delay Mix", "continuous"), ("Reverb On", "toggle"), ("Reverb Size", "continuous"),
        ("Reverb Damping", "continuous"), ("Reverb Mix", "continuous"), ("FX Order", "selector"),
    ]
    out = []
    for i, (name, kind) in enumerate(names):
        rng = "0.0-1.0" if kind == "continuous" else None
        note = "Tempo-synced steps such as 1/8 and dotted 1/8" if name == "Delay Time" else None
        out.append(p(name, 180 + i, kind, rng, note))
    return out


def arpeggiator():
    return [
        p("Arp On", 210, "toggle"),
        p("Arp Rate", 211, "discrete", None, "1/4 to 1/32, with triplets"),
        p("Arp Direction", 212, "selector", None, "Up, down, up-down, random"),
        p("Arp Octaves", 213, "discrete", "1-4"),
        p("Arp Gate", 214, "continuous", "0.0-1.0"),
        p("Arp Swing", 215, "continuous", "0.0-1.0"),
        p("Arp Hold", 216, "toggle"),
    ]


def chord_memory():
    return [
        p("CMD On", 220, "toggle", None, "Chord memory"),
        p("CMD Chord", 221, "selector", None, "Stored chord shape"),
        p("CMD Learn", 222, "toggle"),
    ]


def macros():
    return [p(f"Macro {n}", 230 + n - 1, "continuous", "0.0-1.0") for n in range(1, 5)]


def global_params():
    return [
        p("Master Volume", 240, "continuous", "0.0-1.0"),
        p("Voices", 241, "discrete", "1-16"),
        p("Glide", 242, "continuous", "0.0-1.0", "Portamento time"),
        p("Pitch Bend Range", 243, "discrete", "0-24 semitones"),
    ]


SECTIONS = {
    "oscillators": ("Four wavetable oscillators: waveform, morph position, tuning, level and unison.", oscillators),
    "samplers": ("Sample layers that play beside the oscillators.", samplers),
    "filters": ("Two multimode filters with cutoff, resonance, drive and envelope amount.", filters),
    "envelopes": ("Amp, filter and modulation ADSR envelopes, and the graphical envelope (G-Env).", envelopes),
    "lfos": ("Low-frequency oscillators for vibrato, wobble and other movement.", lfos),
    "effects": ("Built-in distortion, chorus, delay and reverb, and their order.", effects),
    "arpeggiator": ("Plays held chords as patterns: rate, direction, octaves and gate.", arpeggiator),
    "chord_memory": ("Chord memory (CMD): one key plays a stored chord.", chord_memory),
    "macros": ("Macro knobs that a preset maps to several parameters at once.", macros),
    "global": ("Patch-wide settings: volume, voices, glide and bend range.", global_params),
}


def key_params_doc():
    sections = {}
    for key, (desc, make) in SECTIONS.items():
        sections[key] = {"description": desc, "key_parameters": make()}
    return {
        "plugin": "ANA 2",
        "vendor": "Sonic Academy",
        "version": "2 (approximate layout)",
        "note": APPROX + " The full list of the bridge's parameters is the companion document "
        "ana2_live_params.json, which is approximate in the same way.",
        "sections": sections,
        "usage_instructions": "Use the exact parameter name or index with set_vst_param after confirming it "
        "with get_vst_params; values are normalised from 0.0 to 1.0. For any parameter not listed here, read "
        "the full list with get_vst_params.",
        "workflow": [
            "1. Read the current parameters with get_vst_params and match them to the sections here.",
            "2. Play a held note so every change can be heard.",
            "3. Change one parameter at a time and describe what the learner should hear.",
            "4. Save a snapshot with save_vst_snapshot before large changes.",
            "5. Summarise the final settings so the learner can recreate them.",
        ],
    }


def live_params_doc(key_doc):
    named = {}
    for section in key_doc["sections"].values():
        for kp in section["key_parameters"]:
            named[kp["index"]] = kp["name"]
    params = []
    for i in range(1, 477):
        params.append({"index": i, "name": named.get(i, f"Parameter {i}")})
    params.append({"index": 477, "name": "Program"})
    i = 478
    for channel in range(1, 17):
        for controller in range(0, 130):
            params.append({"index": i, "name": f"MIDI CC {channel}|{controller}"})
            i += 1
    return {
        "plugin": "ANA 2",
        "vendor": "Sonic Academy",
        "param_count": len(params),
        "generated_from": APPROX + " Indices 478 to 2557 stand for the bridge's MIDI controller mappings.",
        "params": params,
    }


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = os.path.join(here, "plugins")
    os.makedirs(out, exist_ok=True)
    key_doc = key_params_doc()
    with open(os.path.join(out, "ana2_params.json"), "w") as f:
        json.dump(key_doc, f, indent=2)
        f.write("\n")
    with open(os.path.join(out, "ana2_live_params.json"), "w") as f:
        json.dump(live_params_doc(key_doc), f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
