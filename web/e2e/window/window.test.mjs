// The interface inside the application's real WebKitGTK window: its scheme, its policy, its
// page channel, its microphone and its close path. The tests run in order on one home
// folder, so the restart at the end finds what the first run left.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { textReply, toolReply } from '../harness.mjs';
import { outputPeak } from '../fixtures/outputPeak.mjs';
import {
  AppRun,
  FRAME,
  LOCAL_SNIPPETS,
  closeWindow,
  faults,
  makeHome,
  startCloud,
  waitFor,
  watchFirstFrame,
  webProcesses,
} from './harness.mjs';

const CHANNEL = 'velarion-strudel';

/** Installed in the page: records the Strudel frame's state messages as they arrive. */
function watchFrame() {
  if (!window.__frameStates) {
    window.__frameStates = [];
    window.addEventListener('message', (e) => {
      if (!e.data || e.data.channel !== 'velarion-strudel') return;
      window.__frameStates.push(e.data);
      // A frame that loads again starts in the page's visualiser mode.
      if (e.data.op === 'loaded') window.__frameLoads = (window.__frameLoads || 0) + 1;
    });
  }
  return true;
}

/** Posts one operation to the Strudel frame, as the page's Strudel store does. */
function postToFrame(op, channel, selector) {
  document.querySelector(selector).contentWindow.postMessage({ channel, ...op }, '*');
  return true;
}

function lastFrameState() {
  const states = (window.__frameStates || []).filter((s) => s.op === 'state');
  return states.length > 0 ? states[states.length - 1] : null;
}

/** The peak level of the frame's analyser, read inside the Strudel frame. */
function framePeak() {
  const a = globalThis.analysers && globalThis.analysers[1];
  if (!a) return 0;
  const data = new Float32Array(a.fftSize);
  a.getFloatTimeDomainData(data);
  let peak = 0;
  for (const v of data) peak = Math.max(peak, Math.abs(v));
  return peak;
}

/** The frame's audio context over a second: its state, and how far its clock moved. */
function frameAudio(done) {
  const a = globalThis.analysers && globalThis.analysers[1];
  const ctx = a ? a.context : globalThis.getAudioContext && globalThis.getAudioContext();
  if (!ctx) return done({ found: false, analyser: Boolean(a) });
  const t0 = ctx.currentTime;
  const p0 = performance.now();
  setTimeout(() => {
    done({
      found: true,
      analyser: Boolean(a),
      state: ctx.state,
      sampleRate: ctx.sampleRate,
      advanced: ctx.currentTime - t0,
      waited: (performance.now() - p0) / 1000,
      now: ctx.currentTime,
      visibility: document.visibilityState,
    });
  }, 1000);
}

/**
 * The test machine's sound output stood still: the frame's context runs, but its clock moves
 * at a fraction of real time, so nothing the scheduler sends is ever rendered. No pattern can
 * be heard then, whatever the interface does, so the level is not judged.
 */
class OutputStalled extends Error {}

/**
 * Starts reading the frame's analyser every few milliseconds, keeping the highest level
 * seen. A busy machine renders audio in bursts and runs timers late, so a level read now and
 * then can fall between the notes; the watch misses none that the analyser held.
 */
function watchPeak() {
  const old = globalThis.__peakWatch;
  if (old) clearInterval(old.timer);
  const watch = { max: 0, reads: 0, timer: 0 };
  watch.timer = setInterval(() => {
    const a = globalThis.analysers && globalThis.analysers[1];
    if (!a) return;
    const data = new Float32Array(a.fftSize);
    a.getFloatTimeDomainData(data);
    watch.reads += 1;
    for (const v of data) watch.max = Math.max(watch.max, Math.abs(v));
  }, 5);
  globalThis.__peakWatch = watch;
  return true;
}

/** The highest level since `watchPeak`, and how many reads it made; the watch ends when asked. */
function watchedPeak(stop) {
  const watch = globalThis.__peakWatch;
  if (!watch) return { max: 0, reads: 0 };
  if (stop) {
    clearInterval(watch.timer);
    globalThis.__peakWatch = null;
  }
  return { max: watch.max, reads: watch.reads };
}

// The effects whose worklet nodes the frame uses again.
const KEPT_PROCESSORS = [
  'coarse-processor',
  'crush-processor',
  'shape-processor',
  'distort-processor',
  'ladder-processor',
];

/**
 * In the frame: counts, from now on, the nodes of `names` asked for and the distinct ones
 * handed out; with `fresh`, each is made new, as before the frame used them again.
 */
function countWorkletNodes(names, fresh) {
  const made = window.__madeWorkletNode ?? (window.__madeWorkletNode = window.AudioWorkletNode);
  // A subclass is never handed a node used before.
  class New extends made {}
  const seen = (window.__workletNodes = { calls: 0, nodes: new Set() });
  function Counting(...args) {
    const node = fresh ? new New(...args) : new made(...args);
    if (names.includes(args[1])) {
      seen.calls += 1;
      seen.nodes.add(node);
    }
    return node;
  }
  Counting.prototype = made.prototype;
  window.AudioWorkletNode = Counting;
  return true;
}

function workletNodeCounts() {
  const seen = window.__workletNodes;
  return { calls: seen.calls, nodes: seen.nodes.size };
}

/** Asks for a capture device; resolves to "granted" or the error's name. */
function capture(constraints, display, done) {
  const media = navigator.mediaDevices;
  if (!media) return done('no mediaDevices');
  const ask = display ? media.getDisplayMedia(constraints) : media.getUserMedia(constraints);
  ask.then(
    (stream) => {
      stream.getTracks().forEach((t) => t.stop());
      done('granted');
    },
    (e) => done(e.name),
  );
}

describe('the application window', () => {
  let home;
  let cloud;
  let run;

  /** Waits until the frame reports it is ready, toggling the visualiser to get a report. */
  async function frameReady() {
    await run.exec(watchFrame);
    let mode = 'scope';
    await waitFor(
      async () => {
        const state = await run.exec(lastFrameState);
        if (state && state.ready) return true;
        mode = mode === 'scope' ? 'spectrum' : 'scope';
        await run.exec(postToFrame, { op: 'vizMode', mode }, CHANNEL, FRAME);
        return false;
      },
      { what: 'the Strudel frame to be ready', timeoutMs: 30000, intervalMs: 250 },
    );
    // The levels are read on the visualiser's analyser, which the piano roll (the mode the
    // frame starts in, and the one it keeps when it was ready at the first look) leaves
    // unfed: the scope feeds it.
    await run.exec(postToFrame, { op: 'vizMode', mode: 'scope' }, CHANNEL, FRAME);
    await waitFor(async () => (await run.exec(lastFrameState))?.vizMode === 'scope', {
      what: 'the frame to show the scope',
    });
  }

  /** The frame's peak level once it plays, read inside the frame. */
  async function heardInFrame(name = 'the pattern') {
    await run
      .waitScript(() => {
        const s = (window.__frameStates || []).filter((m) => m.op === 'state').pop();
        return s && s.playing && s.error === '';
      }, `the frame to play ${name}`)
      .catch(async (e) => {
        const last = await run
          .exec(() => JSON.stringify((window.__frameStates || []).filter((m) => m.op === 'state').pop() ?? null))
          .catch(() => 'unknown');
        throw new Error(`${e.message}; the frame's last state: ${last}`);
      });
    await run.driver.switchTo().frame(await run.element(FRAME));
    let reads = 0;
    try {
      await run.exec(watchPeak);
      return await waitFor(
        async () => {
          const seen = await run.exec(watchedPeak, false);
          reads = seen.reads;
          return seen.max > 0.001 ? seen.max : null;
        },
        { what: `a level of ${name} on the frame analyser`, timeoutMs: 30000, intervalMs: 100 },
      );
    } catch (e) {
      await run.driver.switchTo().defaultContent();
      const page = await run
        .exec(() => ({
          state: (window.__frameStates || []).filter((m) => m.op === 'state').pop() ?? null,
          loads: window.__frameLoads ?? 0,
        }))
        .catch((err) => ({ error: err.message }));
      await run.driver.switchTo().frame(await run.element(FRAME));
      // What the frame said last tells a dropped schedule from a missing sound; its clock
      // and the sound server's streams tell a stalled output from a silent graph. The
      // scheduler's "skip query: too late", once per late slot, is counted, not listed.
      const audio = await run.driver.executeAsyncScript(frameAudio).catch((err) => ({ error: err.message }));
      const lines = run.consoleLines();
      const skips = lines.filter((l) => l.includes('skip query: too late')).length;
      const said = lines.filter((l) => !l.includes('skip query: too late')).slice(-25);
      const report =
        `${e.message} (${reads} reads)\nframe audio: ${JSON.stringify(audio)}\n` +
        `the frame's last state and loads: ${JSON.stringify(page)}\n${home.soundReport()}\n` +
        `"skip query: too late" ${skips} times; the console's last other lines:\n${said.join('\n')}`;
      // Only the output: a frame whose timers ran late, or that was hidden, is reported.
      const stalled =
        audio.found &&
        audio.state === 'running' &&
        audio.visibility === 'visible' &&
        audio.waited < 2 &&
        audio.advanced < 0.25 * audio.waited;
      throw stalled
        ? new OutputStalled(`the sound output stood still, ${name} not judged: ${report}`)
        : new Error(report);
    } finally {
      // With the session gone, the error above is the one that says what happened.
      await run.exec(watchedPeak, true).catch(() => {});
      await run.driver
        .switchTo()
        .defaultContent()
        .catch(() => {});
    }
  }

  /**
   * The level of `name`, or null with the test skipped when the machine's sound output stood
   * still (see OutputStalled).
   */
  async function heard(t, name) {
    try {
      return await heardInFrame(name);
    } catch (e) {
      if (!(e instanceof OutputStalled)) throw e;
      console.log(e.message);
      t.skip(e.message.split('\n')[0]);
      return null;
    }
  }

  const card = (name) => run.xpath(`//button[@aria-label=${JSON.stringify(name)}]`);

  /** Stops what plays, and waits until the frame analyser hears nothing. */
  async function silence() {
    await run.exec(postToFrame, { op: 'hush' }, CHANNEL, FRAME);
    await run.driver.switchTo().frame(await run.element(FRAME));
    try {
      await waitFor(async () => (await run.exec(framePeak)) < 0.001, { what: 'silence', timeoutMs: 20000 });
    } finally {
      await run.driver.switchTo().defaultContent();
    }
  }

  /**
   * Plays `code` in the frame, as the page's Strudel store does, replacing what plays; its
   * level on the frame analyser once the frame reports it playing without an error, or null
   * when the output stood still.
   */
  async function playInFrame(t, name, code) {
    await run.exec(() => (window.__frameStates = []));
    await run.exec(postToFrame, { op: 'evaluate', code }, CHANNEL, FRAME);
    await run.waitScript(
      (c) => (window.__frameStates || []).some((m) => m.op === 'state' && m.playing && m.code === c && m.error === ''),
      `${name} to play`,
      20000,
      code,
    );
    return heard(t, name);
  }

  /** The level the frame sends to its output over three seconds of what plays. */
  async function outputLevel() {
    await run.driver.switchTo().frame(await run.element(FRAME));
    try {
      return await run.exec(outputPeak, 3000);
    } finally {
      await run.driver.switchTo().defaultContent();
    }
  }

  async function signIn() {
    await (await run.button('Already have an account? Sign in')).click();
    await (await run.element('input[type=email]')).sendKeys('me@example.com');
    await (await run.element('input[type=password]')).sendKeys('password1');
    await (await run.button('Sign In')).click();
  }

  /**
   * Sends `text` and waits for `answer`; a send refused for coming too soon is repeated. A
   * wait that fails says what the chat showed and the application's last lines.
   */
  async function chat(text, answer) {
    try {
      await chatOnce(text, answer);
    } catch (e) {
      const shown = await run.exec(() => document.body.innerText.slice(-1500)).catch(() => '(page gone)');
      const lines = run.output.split('\n').slice(-40).join('\n');
      throw new Error(
        `${e.message}\n--- the page's text (end):\n${shown}\n--- the application's last lines:\n${lines}`,
      );
    }
  }
  async function chatOnce(text, answer) {
    const busy = 'Too many requests';
    await waitFor(
      async () => {
        const refusals = await run.exec((b) => document.body.innerText.split(b).length, busy);
        const input = await run.element('textarea[aria-label="Message input"]');
        await input.click();
        await input.sendKeys(text);
        await (await run.xpath("//button[normalize-space()='Send']")).click();
        return waitFor(
          () =>
            run.exec(
              (a, b, n) =>
                document.body.innerText.includes(a)
                  ? 'answered'
                  : document.body.innerText.split(b).length > n
                    ? 'refused'
                    : null,
              answer,
              busy,
              refusals,
            ),
          { what: `the answer "${answer}"`, timeoutMs: 20000, intervalMs: 100 },
        ).then((r) => r === 'answered');
      },
      // The engine admits one chat every 2 s per page, and the snippets' explanations before
      // are chats too: a retry comes after that gap, or it is only refused again.
      { what: `an answered "${text}"`, timeoutMs: 60000, intervalMs: 2500 },
    );
  }

  before(async () => {
    home = await makeHome();
    cloud = await startCloud();
  });
  after(async () => {
    if (run) await run.stop();
    await cloud?.close();
    await home?.remove();
  });

  it('the window is in the theme colour from the moment it is mapped, before the page draws', async () => {
    const firstFrame = await watchFirstFrame();
    run = new AppRun(home);
    await run.start();
    const seen = await firstFrame.result;
    // GTK's own light background (246,245,244) once showed here for seconds.
    assert.deepEqual(seen.colours, ['13,12,11']);
    assert.ok(seen.content, 'the page drew its first frame');
  });

  it('first run on Strudel reaches Learn, and the Strudel frame starts with no policy refusal', async () => {
    await (await run.button('Get Started')).click();
    await (await run.element('button[data-daw=strudel]')).click();
    await signIn();
    await (await run.button('Learn')).click();
    await run.element('[data-testid=layout]');
    await run.element(FRAME);
    await frameReady();
    assert.deepEqual(faults(run.consoleLines()), []);
  });

  it('a chat turn shows its tool card, and the pattern it starts sounds after a press in the page', async (t) => {
    cloud.queueChat(
      toolReply(
        ['Here is a riff.'],
        'toolu_1',
        'eval_pattern',
        JSON.stringify({ code: 'note("c3 e3 g3").s("square")' }),
      ),
      textReply('It is playing.'),
    );
    await chat('play me something', 'It is playing.');
    await run.waitScript(() => document.body.innerText.includes('Playing pattern'), 'the tool card');
    // The press lands on the page, outside the frame: the message input beside it. A press
    // in the frame would load the effects by itself and hide what the page's press misses.
    await (await run.element('textarea[aria-label="Message input"]')).click();
    const level = await heard(t, 'the pattern');
    if (level === null) return;
    assert.ok(level);
    assert.deepEqual(faults(run.consoleLines()), []);
  });

  it('patterns with effects load their worklets and sound', async (t) => {
    const patterns = [
      ['filtered saw with reverb', 'note("c3 e3 g3").s("sawtooth").lpf(800).room(0.3)'],
      [
        'Acid Bass',
        'note("c2 c2 eb2 c2".fast(2)).s("sawtooth").ftype(\'ladder\').lpf(400).lpenv(8).drive(6).gain(0.7)',
      ],
    ];
    for (const [name, code] of patterns) {
      const level = await playInFrame(t, name, code);
      if (level === null) break;
      assert.ok(level, name);
      assert.deepEqual(faults(run.consoleLines()), [], name);
    }
    await run.exec(postToFrame, { op: 'hush' }, CHANNEL, FRAME);
  });

  it("the effects' worklet nodes serve note after note, and a note on them sounds as on new ones", async (t) => {
    // Every note runs through the ladder filter, coarse, crush, shape and distort in a row:
    // a node handed out again that no longer processed would silence the whole note, and
    // one that kept its last note's settings or state would change its sound.
    const code = 'note("c2*8").s("sawtooth").ftype(\'ladder\').lpf(800).coarse(2).crush(8).shape(0.3).distort(1)';
    const inFrame = async (fn, ...args) => {
      await run.driver.switchTo().frame(await run.element(FRAME));
      try {
        return await run.exec(fn, ...args);
      } finally {
        await run.driver.switchTo().defaultContent();
      }
    };
    // First every note on nodes of its own, as before the reuse.
    await inFrame(countWorkletNodes, KEPT_PROCESSORS, true);
    if ((await playInFrame(t, 'every effect in a row', code)) === null) return;
    const fresh = await outputLevel();
    const made = await inFrame(workletNodeCounts);
    assert.equal(made.nodes, made.calls, 'every note made its own nodes');
    await inFrame(countWorkletNodes, KEPT_PROCESSORS, false);
    // Five nodes a note, four notes a second.
    const NOTES = 40;
    let seen = null;
    await waitFor(
      async () => {
        seen = await inFrame(workletNodeCounts);
        return seen.calls >= 5 * NOTES;
      },
      { what: `${NOTES} notes through the effects`, timeoutMs: 90000, intervalMs: 500 },
    );
    // A note's nodes come back about when the next notes but one are scheduled.
    assert.ok(seen.nodes * 4 <= seen.calls, `${seen.nodes} nodes made for ${seen.calls} asked for`);
    const reused = await outputLevel();
    console.log(
      'effect nodes asked for, and made',
      seen,
      'output level on new nodes',
      fresh,
      'on nodes used again',
      reused,
    );
    assert.ok(reused > 0.001, 'a note on nodes used again is heard');
    const db = 20 * Math.log10(fresh / reused);
    assert.ok(Math.abs(db) < 3, `on nodes used again: ${reused} against ${fresh} on new ones (${db.toFixed(1)} dB)`);
    assert.deepEqual(faults(run.consoleLines()), []);
    await run.exec(postToFrame, { op: 'hush' }, CHANNEL, FRAME);
  });

  it('the set-up overlay has no web process until it opens, and gives it back when closed', async () => {
    const before = webProcesses(run);
    assert.equal(before.length, 1, `web processes before the overlay opens: ${before}`);
    const post = (cmd, args) =>
      run.driver.executeAsyncScript(
        (c, a, done) =>
          window.webkit.messageHandlers.velarion.postMessage({ cmd: c, args: a }).then(
            () => done('ok'),
            (e) => done(String(e && e.message)),
          ),
        cmd,
        args,
      );
    assert.equal(await post('plugin:window|show', { label: 'setup-overlay' }), 'ok');
    const opened = await waitFor(
      () => {
        const now = webProcesses(run).filter((p) => !before.includes(p));
        return now.length === 1 ? now[0] : null;
      },
      { what: "the overlay's web process", timeoutMs: 20000 },
    );
    assert.equal(await post('plugin:window|hide', { label: 'setup-overlay' }), 'ok');
    await waitFor(() => !webProcesses(run).includes(opened), {
      what: "the overlay's web process to end",
      timeoutMs: 20000,
    }).catch((e) => {
      // Which processes were there, and since when, tells a lingering overlay from another.
      const list = execFileSync('ps', ['-o', 'pid,ppid,etimes,stat,args', '-p', webProcesses(run).join(',') || '1'], {
        encoding: 'utf8',
      });
      throw new Error(`${e.message} (the overlay's was ${opened}; before it opened: ${before})\n${list}`);
    });
    assert.deepEqual(webProcesses(run), before);
    assert.equal(await post('plugin:window|set_focus', { label: 'main' }), 'ok');
  });

  it('audio capture is allowed to the page and refused to the Strudel frame', async () => {
    const asked = async (constraints, display = false) => run.driver.executeAsyncScript(capture, constraints, display);
    assert.equal(await asked({ audio: true }), 'granted');
    // WebKit's mock devices answer camera and screen requests without asking the
    // application, so their refusal is not seen here; the Strudel frame's is.
    await run.driver.switchTo().frame(await run.element(FRAME));
    try {
      assert.notEqual(await asked({ audio: true }), 'granted');
    } finally {
      await run.driver.switchTo().defaultContent();
    }
  });

  it('the microphone button records, and the recording reaches the engine as voice_audio', async () => {
    await (await run.xpath("//*[@role='tab' and normalize-space()='Settings']")).click();
    await (await run.xpath("//*[@role='tab' and normalize-space()='Audio']")).click();
    await (await run.element('button[role=switch][aria-label="Voice input"]')).click();
    // WebKit has no speech recogniser: the engine transcribes the recording.
    await (await run.xpath("//*[@aria-label='Transcription provider']//button[normalize-space()='Enhanced']")).click();
    await (await run.xpath("//*[@role='tab' and normalize-space()='Chat']")).click();
    await (await run.element('button[aria-label="Start voice recording"]')).click();
    await (await run.element('button[aria-label="Stop recording"]')).click();
    await waitFor(() => cloud.recorded('/api/v1/voice/transcribe').length > 0, {
      what: 'the engine to transcribe voice_audio',
      timeoutMs: 20000,
    });
    await run.waitScript(
      () =>
        document.body.innerText.includes('hello from voice') ||
        document.querySelector('textarea[aria-label="Message input"]').value.includes('hello from voice'),
      'the transcript',
    );
  });

  it('House Beat is as loud after DJ Filter Sweep, and after a pattern ending at .djf(0.1), as on a fresh start', async (t) => {
    // The snippets' own code, played straight in the frame: a card's click also starts a chat
    // turn, which the tests after this one would meet.
    await (await run.xpath("//button[@role='radio' and normalize-space()='Create']")).click();
    await (await run.xpath("//*[@role='tab' and normalize-space()='Tools']")).click();
    const codeOf = (name) => run.exec((n) => document.querySelector(`button[aria-label="${n}"] pre`).textContent, name);
    const [houseBeatCode, sweepCode] = [await codeOf('House Beat'), await codeOf('DJ Filter Sweep')];
    const houseBeat = async () => ((await playInFrame(t, 'House Beat', houseBeatCode)) === null ? null : outputLevel());
    await silence();
    const fresh = await houseBeat();
    if (fresh === null) return;
    const cases = [
      // House Beat replaces the sweep while it plays.
      ['after DJ Filter Sweep', () => playInFrame(t, 'DJ Filter Sweep', sweepCode)],
      // A stop comes between.
      [
        'after a pattern ending at .djf(0.1)',
        async () => {
          const level = await playInFrame(t, 'the muffled pattern', 'note("c2*8").s("sawtooth").djf(0.1)');
          await silence();
          return level;
        },
      ],
    ];
    const levels = { fresh };
    for (const [how, before] of cases) {
      if ((await before()) === null) return;
      const after = await houseBeat();
      if (after === null) return;
      levels[how] = after;
      const db = 20 * Math.log10(fresh / after);
      assert.ok(
        Math.abs(db) < 3,
        `House Beat ${how}: ${after} against ${fresh} on a fresh start (${db.toFixed(1)} dB)`,
      );
    }
    console.log('House Beat output levels', levels);
    await run.exec(postToFrame, { op: 'hush' }, CHANNEL, FRAME);
  });

  it('every snippet of Try a Snippet sounds from a press outside the frame; Chopped Amen says it needs the online samples', async (t) => {
    // The capture test before this one leaves the frame's refusals in the console.
    const earlier = run.consoleLines().length;
    await (await run.xpath("//button[@role='radio' and normalize-space()='Create']")).click();
    const local = LOCAL_SNIPPETS;
    const levels = {};
    for (const name of local) {
      // Silence first, so the level read is this snippet's own.
      await silence();
      // Each card's click moves the panel to the chat; the card is on the Tools tab.
      await (await run.xpath("//*[@role='tab' and normalize-space()='Tools']")).click();
      await run.exec(() => (window.__frameStates = []));
      await (await card(name)).click();
      levels[name] = await heard(t, name);
      if (levels[name] === null) return;
    }
    console.log('snippet levels', levels);
    await (await run.xpath("//*[@role='tab' and normalize-space()='Tools']")).click();
    await run.exec(() => (window.__frameStates = []));
    await (await card('Chopped Amen')).click();
    await run.waitScript(
      () =>
        (window.__frameStates || []).some(
          (m) => m.op === 'state' && /Sound "amen" not found: it needs the online sample library/.test(m.error),
        ),
      'Chopped Amen to say it needs the online samples',
    );
    await run.exec(postToFrame, { op: 'hush' }, CHANNEL, FRAME);
    assert.deepEqual(faults(run.consoleLines().slice(earlier)), []);
  });

  it('a Create session is saved, and the last exchange is there after closing and starting again', async () => {
    await (await run.xpath("//button[@role='radio' and normalize-space()='Create']")).click();
    cloud.queueChat(textReply('First answer.'));
    await chat('first question', 'First answer.');
    const save = await run.element('button[aria-label="Save session"], button[aria-label="Session saved"]');
    if ((await save.getAttribute('aria-label')) === 'Save session') await save.click();
    await run.element('button[aria-label="Session saved"]');
    cloud.queueChat(textReply('Second answer.'));
    await chat('second question', 'Second answer.');
    await closeWindow(run);
    run = new AppRun(home);
    await run.start();
    await run.waitScript(() => document.body.innerText.includes('Second answer.'), 'the restored exchange', 30000);
    assert.deepEqual(faults(run.consoleLines()), []);
  });

  it('a lesson runs to its first step in the restarted window', async () => {
    await (await run.xpath("//button[@role='radio' and normalize-space()='Learn']")).click();
    await (await run.xpath("//*[@role='tab' and normalize-space()='Learn']")).click();
    await (await run.element('[data-course=mvp]', 30000)).click();
    await (
      await run.xpath("(//*[contains(@class,'roadmap')]/li)[1]//button[normalize-space()='Start Lesson']")
    ).click();
    await run.element('#lesson-step-1 button[aria-label="Continue to next step"]', 30000);
    assert.deepEqual(faults(run.consoleLines()), []);
  });

  it('the title bar may drag the window: the grant admits start_dragging', async () => {
    const answer = await run.driver.executeAsyncScript((done) => {
      window.webkit.messageHandlers.velarion
        .postMessage({ cmd: 'plugin:window|start_dragging', args: { label: 'main' } })
        .then(
          (v) => done({ ok: v }),
          (e) => done({ error: String(e && e.message ? e.message : e) }),
        );
    });
    assert.deepEqual(answer, { ok: null });
  });

  it('a web process killed while a pattern plays: the window comes back as it was; a second kill within a minute asks', async () => {
    const DIALOG = 'Velarion: the window stopped working';
    // The walk of the window tree fails when a window it listed is gone before it is read, as
    // the crashed web process's windows go: such a walk is read again.
    const windowList = () => {
      for (let tries = 1; ; tries++) {
        try {
          return execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8', stdio: 'pipe' });
        } catch (e) {
          if (tries === 5 || !/Bad Window|Bad Drawable/.test(String(e.stderr))) throw e;
        }
      }
    };
    const tab = async (name) => (await run.xpath(`//*[@role='tab' and normalize-space()='${name}']`)).click();
    /** On the Chat tab: the mode, and whether the chat's Server dot says connected. */
    const chatState = () =>
      run.exec(() => ({
        mode: document.querySelector('[role=radio][aria-checked=true]')?.textContent.trim(),
        connected: Boolean(document.querySelector('[role=status][aria-label="Server: connected"]')),
      }));
    /** What a reload must keep: the mode, the link to the engine and the Create list. */
    const state = async () => {
      await tab('Sessions');
      await run.element('[data-testid=sessionlibrary] ul.list > li');
      const sessions = await run.exec(() =>
        [...document.querySelectorAll('[data-testid=sessionlibrary] ul.list > li')].map((li) =>
          li.innerText.split('\n')[0].trim(),
        ),
      );
      await tab('Chat');
      return { ...(await chatState()), sessions };
    };
    await (await run.xpath("//button[@role='radio' and normalize-space()='Create']")).click();
    const before = await state();
    assert.deepEqual([before.mode, before.connected], ['Create', true]);
    await run.exec(watchFrame);
    await run.exec(() => (window.__frameStates = []));
    await run.exec(postToFrame, { op: 'evaluate', code: 'note("c3 e3 g3").s("square")' }, CHANNEL, FRAME);
    await run.waitScript(
      () => (window.__frameStates || []).some((m) => m.op === 'state' && m.playing),
      'the pattern to play',
    );

    const kill = () => {
      const web = webProcesses(run);
      assert.equal(web.length, 1, `web processes: ${web}`);
      process.kill(web[0], 'SIGKILL');
    };
    // A Create reply still streaming when the web process dies: the reloaded window shows
    // all of it, the part streamed before the kill included.
    const pieces = Array.from({ length: 30 }, (_, i) => `piece${i} `);
    cloud.queueChat({ ...textReply(...pieces, 'the whole reply.'), delayMs: 400 });
    const input = await run.element('textarea[aria-label="Message input"]');
    await input.click();
    await input.sendKeys('a slow answer please');
    await (await run.xpath("//button[normalize-space()='Send']")).click();
    await run.waitScript(() => document.body.innerText.includes('piece1 '), 'the reply to start streaming', 20000);
    const killed = Date.now();
    kill();
    // The session ends with its page; a new one attaches to the same window.
    await run.sessionEnded();
    await run.reattach();
    // Back within seconds on a quiet machine (the figure is printed); a loaded one gets a minute.
    await waitFor(async () => (await chatState().catch(() => null))?.connected, {
      what: 'the interface back and connected',
      timeoutMs: 60000,
      intervalMs: 200,
    });
    console.log(`the interface was back and connected ${((Date.now() - killed) / 1000).toFixed(1)} s after the kill`);
    await run.waitScript(
      (all) => document.body.innerText.includes(all),
      'the whole reply after the reload',
      60000,
      pieces.join('') + 'the whole reply.',
    );
    // The list keeps every session it had; the turn's own may have joined it, saved as the
    // turn ended.
    const after = await state();
    assert.deepEqual([after.mode, after.connected], [before.mode, before.connected]);
    assert.deepEqual(
      after.sessions.filter((name) => before.sessions.includes(name)),
      before.sessions,
    );
    // The application's output is read between the waits' polls: a line is waited for.
    const said = (line) => waitFor(() => line.test(run.output), { what: `the application to say ${line}` });
    await said(/\[window\] main: the web process crashed; reloading the interface/);
    assert.doesNotMatch(windowList(), new RegExp(DIALOG));

    kill();
    await waitFor(() => windowList().includes(DIALOG), { what: 'the message', timeoutMs: 20000 });
    await said(/the web process crashed again within a minute; asking before a reload/);
  });
});
