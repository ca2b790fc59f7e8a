// Voice input and output, issue reports and Share Track in chromium against the real engine
// and the fake cloud. The microphone is chromium's fake capture device playing a WAV this
// file makes; the cloud speaks an MP3 made with sox; the browser's speech recognition is an
// injected fake (headless chromium has none that works).
import { after, afterEach, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openPage, spokenMp3, startHarness, toneWav, waitFor } from '../harness.mjs';

const VOICE_PAGE = 'e2e/pages/voice.html';
const USER = { id: 3, name: 'Voice User', email: 'voice@example.com', beta_lessons: false };

/** The script run before the page's code: stored preferences, then `init` when given. */
const initScript = (prefs, init) =>
  [
    `localStorage.setItem('velarion_preferences', ${JSON.stringify(JSON.stringify(prefs))});`,
    init ? `(${init.toString()})();` : '',
  ].join('\n');

/** Replaces the browser's speech recognition with one the test drives through window.__recognitions. */
function fakeRecognition() {
  window.__recognitions = [];
  class FakeRecognition {
    constructor() {
      this.started = false;
      window.__recognitions.push(this);
    }
    start() {
      this.started = true;
    }
    stop() {
      setTimeout(() => this.onend?.(), 0);
    }
    abort() {
      setTimeout(() => this.onerror?.({ error: 'aborted' }), 0);
    }
    say(text, isFinal) {
      this.onresult?.({ resultIndex: 0, results: [{ isFinal, 0: { transcript: text }, length: 1 }] });
    }
  }
  window.SpeechRecognition = FakeRecognition;
  window.webkitSpeechRecognition = FakeRecognition;
}

function noRecognition() {
  delete window.SpeechRecognition;
  delete window.webkitSpeechRecognition;
  Object.defineProperty(window, 'webkitSpeechRecognition', { value: undefined, configurable: true });
}

/** Counts the clips the page starts playing. */
function countPlays() {
  window.__plays = 0;
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function (...args) {
    window.__plays += 1;
    return play.apply(this, args);
  };
}

describe('voice, reports and sharing', () => {
  let h;
  let dir;
  const open = [];
  before(async () => {
    dir = mkdtempSync(path.join(os.tmpdir(), 'velarion-voice-'));
    // One second of tone, then silence: the recording ends 2 s after the tone.
    const wav = toneWav(path.join(dir, 'speech.wav'), 1, 8);
    h = await startHarness({
      browserArgs: [
        '--use-fake-ui-for-media-stream',
        '--use-fake-device-for-media-stream',
        `--use-file-for-fake-audio-capture=${wav}%noloop`,
        '--autoplay-policy=no-user-gesture-required',
      ],
    });
  });
  afterEach(async () => {
    while (open.length > 0) await open.pop().close();
    h.cloud.reset();
    if (!h.engine.running) await h.engine.start();
  });
  after(async () => {
    await h?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  /** The voice page, linked to the engine; signed in with token "tok" unless `signedIn` is false. */
  async function voicePage({ prefs = {}, init, signedIn = true, script = {} } = {}) {
    const p = await openPage(
      h.browser,
      { config: { selected_daw: 'strudel' }, ...script },
      {
        path: VOICE_PAGE,
        init: initScript(prefs, init),
      },
    );
    open.push(p);
    await waitFor(() => p.get('wsConnected'), { what: 'the engine link' });
    await p.page.evaluate(
      (user) => {
        const t = window.__velarionTest;
        if (user) {
          t.set('authState', { user, token: 'tok', loading: false });
          t.actions.sendProviderAuth('tok');
        } else {
          t.actions.sendLogout();
        }
      },
      signedIn ? USER : null,
    );
    await waitFor(() => got(p, signedIn ? 'provider_configured' : 'ollama_required').length > 0, {
      what: 'the engine to take the sign-in state',
    });
    return p;
  }

  const sent = (p, type) => p.frames.filter((f) => f.text.startsWith(`{"type":"${type}"`));
  // The engine writes its members in key order, so `type` is not first.
  const got = (p, type) =>
    p.received.filter((f) => f.text.includes(`"type":"${type}"`) && JSON.parse(f.text).type === type);
  const mic = (p) => p.page.locator('.mic button');
  const titleOf = (locator) => locator.getAttribute('title');

  async function setChat(p, list) {
    await p.page.evaluate((l) => window.__velarionTest.actions.updateActive(() => l), list);
  }

  describe('voice input', () => {
    it('signed out: the engine refuses, the tooltip says so for 3 s, then the button is idle', async () => {
      const p = await voicePage({ prefs: { voiceEnabled: true, voiceTranscription: 'enhanced' }, signedIn: false });
      await mic(p).click();
      await waitFor(async () => (await mic(p).getAttribute('aria-label')) === 'Stop recording', { what: 'recording' });
      await waitFor(async () => (await titleOf(mic(p))) === 'Sign in to use voice input', {
        timeoutMs: 15000,
        what: 'the sign-in refusal on the button',
      });
      const shownAt = Date.now();
      await waitFor(async () => (await titleOf(mic(p))) === 'Start voice recording', { what: 'idle again' });
      assert.ok(Date.now() - shownAt >= 2500, 'the error stays about 3 s');
      assert.equal(sent(p, 'chat').length, 0);
    });

    it('enhanced route: the recording ends on silence, goes out as voice_audio, and the transcript is sent', async () => {
      h.cloud.script('POST /api/v1/voice/transcribe', { json: { text: 'make a beat' } });
      const p = await voicePage({ prefs: { voiceEnabled: true, voiceTranscription: 'enhanced' } });
      const clickedAt = Date.now();
      await mic(p).click();
      await waitFor(async () => (await mic(p).getAttribute('aria-label')) === 'Stop recording', { what: 'recording' });
      await waitFor(() => sent(p, 'voice_audio').length > 0, { timeoutMs: 15000, what: 'voice_audio' });
      assert.ok(Date.now() - clickedAt >= 2000, 'the recording ran on until 2 s of silence');
      assert.match(
        sent(p, 'voice_audio')[0].text,
        /^\{"type":"voice_audio","data":\{"audio":"[A-Za-z0-9+/]+=*","language":"en-US","conversation_id":"default"\}\}$/,
      );
      await waitFor(() => sent(p, 'chat').length > 0, { what: 'the chat message' });
      assert.equal(sent(p, 'chat')[0].text, '{"type":"chat","content":"make a beat","conversation_id":"default"}');
      const relayed = h.cloud.recorded('/api/v1/voice/transcribe');
      assert.equal(relayed.length, 1);
      assert.equal(relayed[0].headers.authorization, 'Bearer tok');
      assert.equal(await mic(p).getAttribute('aria-label'), 'Start voice recording');
    });

    it('the link dropping while transcribing ends with an error, then idle', async () => {
      h.cloud.script('POST /api/v1/voice/transcribe', { json: { text: 'late' }, delayMs: 20000 });
      const p = await voicePage({ prefs: { voiceEnabled: true, voiceTranscription: 'enhanced' } });
      await mic(p).click();
      await waitFor(() => sent(p, 'voice_audio').length > 0, { timeoutMs: 15000, what: 'voice_audio' });
      assert.equal(await mic(p).getAttribute('aria-label'), 'Transcribing...');
      await h.engine.stop(true);
      await waitFor(async () => (await titleOf(mic(p))) === 'Connection lost. Please try again.', {
        what: 'the error on the button',
      });
      assert.equal(await mic(p).getAttribute('data-state'), 'error');
      await waitFor(async () => (await mic(p).getAttribute('data-state')) === 'idle', { what: 'idle again' });
      assert.equal(sent(p, 'chat').length, 0);
    });

    it('Ctrl+Shift+V presses the button; Esc during the recording discards it', async () => {
      const p = await voicePage({ prefs: { voiceEnabled: true, voiceTranscription: 'enhanced' } });
      await p.page.locator('textarea').focus();
      await p.page.keyboard.press('Control+Shift+V');
      await waitFor(async () => (await mic(p).getAttribute('data-state')) === 'recording', { what: 'recording' });
      await mic(p).focus();
      await p.page.keyboard.press('Escape');
      assert.equal(await mic(p).getAttribute('data-state'), 'idle');
      // An absence has no event to wait for: this is longer than the tone and the 2 s of
      // silence after which a kept recording would have gone out.
      await new Promise((r) => setTimeout(r, 3500));
      assert.equal(sent(p, 'voice_audio').length, 0, 'a discarded recording sends nothing');
    });

    const browserCases = [
      ['auto-send on sends the final text', true],
      ['auto-send off puts it into the composer, replacing what was there', false],
    ];
    for (const [name, autoSend] of browserCases) {
      it(`browser route: interim text shows above the button; ${name}`, async () => {
        const p = await voicePage({
          prefs: { voiceEnabled: true, voiceTranscription: 'browser', voiceAutoSend: autoSend },
          init: fakeRecognition,
        });
        await p.page.locator('textarea').fill('old text');
        await mic(p).click();
        await waitFor(() => p.page.evaluate(() => window.__recognitions.at(-1)?.started === true), {
          what: 'the recogniser',
        });
        await p.page.evaluate(() => window.__recognitions.at(-1).say('make a', false));
        assert.equal(await p.page.locator('[data-testid=mic-interim]').innerText(), 'make a');
        await p.page.evaluate(() => window.__recognitions.at(-1).say('make a beat', true));
        await mic(p).click();
        await waitFor(async () => (await mic(p).getAttribute('data-state')) === 'idle', { what: 'idle' });
        if (autoSend) {
          await waitFor(() => sent(p, 'chat').length > 0, { what: 'the chat message' });
          assert.equal(sent(p, 'chat')[0].text, '{"type":"chat","content":"make a beat","conversation_id":"default"}');
        } else {
          assert.equal(await p.page.locator('textarea').inputValue(), 'make a beat');
          assert.equal(sent(p, 'chat').length, 0);
        }
        assert.equal(sent(p, 'voice_audio').length, 0);
      });
    }

    it('browser route without a recogniser says so for 3 s instead of recording for nothing', async () => {
      const p = await voicePage({ prefs: { voiceEnabled: true, voiceTranscription: 'browser' }, init: noRecognition });
      await mic(p).click();
      assert.equal(await titleOf(mic(p)), 'Speech recognition is not available here. Choose Enhanced in Settings.');
      await waitFor(async () => (await titleOf(mic(p))) === 'Start voice recording', { what: 'idle again' });
    });

    it('signed out without a recogniser, it shows that speaking needs an account, with the way to sign in', async () => {
      const p = await voicePage({
        prefs: { voiceEnabled: true, voiceTranscription: 'browser' },
        init: noRecognition,
        signedIn: false,
      });
      await p.page.locator('.mic button.button').click();
      const notice = p.page.getByTestId('mic-needs-account');
      await notice.waitFor();
      assert.equal(await notice.isVisible(), true);
      assert.match(await notice.innerText(), /Voice input needs an account/);
      assert.equal(sent(p, 'voice_audio').length, 0);
      await notice.getByRole('button', { name: 'Sign in' }).click();
      assert.equal((await p.get('settingsTabRequest'))?.tab, 'account');
      await notice.waitFor({ state: 'detached' });
    });
  });

  describe('read aloud through the engine', () => {
    const prefs = { ttsEnabled: true, ttsProvider: 'elevenlabs', ttsAutoPlay: false };
    const replies = [
      { id: 'a1', role: 'assistant', content: 'Dr. Smith plays bass. Great!', timestamp: 1 },
      { id: 'a2', role: 'assistant', content: 'Second reply.', timestamp: 2 },
    ];
    const speakerOf = (p, id) => p.page.locator(`li[data-id=${id}] button.speaker`);

    it('sends the sentences, reads "Stop reading" while the clips play and "Read aloud" after', async () => {
      const p = await voicePage({ prefs, init: countPlays });
      await setChat(p, replies);
      await speakerOf(p, 'a1').click();
      assert.equal(await speakerOf(p, 'a1').getAttribute('aria-label'), 'Stop reading');
      await waitFor(() => sent(p, 'voice_synthesize').length > 0, { what: 'voice_synthesize' });
      assert.equal(
        sent(p, 'voice_synthesize')[0].text,
        '{"type":"voice_synthesize","data":{"sentences":["Dr. Smith plays bass.","Great!"],"voice_id":""}}',
      );
      await waitFor(async () => (await speakerOf(p, 'a1').getAttribute('aria-label')) === 'Read aloud', {
        what: 'the end of reading',
      });
      assert.equal(got(p, 'voice_audio_chunk').length, 2);
      assert.equal(await p.page.evaluate(() => window.__plays), 2);
    });

    it('a synthesis error ends reading at once', async () => {
      h.cloud.script('POST /api/v1/voice/synthesize', { status: 500, json: { error: 'no voice' } });
      const p = await voicePage({ prefs });
      await setChat(p, replies);
      await speakerOf(p, 'a1').click();
      await waitFor(() => got(p, 'voice_synthesis_error').length > 0, { what: 'the synthesis error' });
      await waitFor(async () => (await speakerOf(p, 'a1').getAttribute('aria-label')) === 'Read aloud', {
        what: 'reading to end',
      });
    });

    it('a second reply waits for the chunks the first request owes and never plays them', async () => {
      h.cloud.script('POST /api/v1/voice/synthesize', {
        json: { audio: spokenMp3().toString('base64') },
        delayMs: 300,
      });
      const p = await voicePage({ prefs, init: countPlays });
      await setChat(p, replies);
      await speakerOf(p, 'a1').click();
      await speakerOf(p, 'a2').click();
      assert.equal(await speakerOf(p, 'a1').getAttribute('aria-label'), 'Read aloud');
      assert.equal(await speakerOf(p, 'a2').getAttribute('aria-label'), 'Stop reading');
      await waitFor(() => sent(p, 'voice_synthesize').length === 2, { timeoutMs: 10000, what: 'the second request' });
      const [first, second] = sent(p, 'voice_synthesize');
      assert.deepEqual(JSON.parse(first.text).data.sentences, ['Dr. Smith plays bass.', 'Great!']);
      assert.deepEqual(JSON.parse(second.text).data.sentences, ['Second reply.']);
      const chunks = got(p, 'voice_audio_chunk');
      assert.ok(chunks.length >= 2);
      assert.ok(second.seq > chunks[1].seq, "the second request went out after the first request's last chunk");
      await waitFor(async () => (await speakerOf(p, 'a2').getAttribute('aria-label')) === 'Read aloud', {
        what: 'the second reply to be read',
      });
      assert.equal(got(p, 'voice_audio_chunk').length, 3);
      assert.equal(await p.page.evaluate(() => window.__plays), 1, "only the second reply's clip played");
    });
  });

  describe('issue reports', () => {
    const chat = [
      { id: 'u1', role: 'user', content: 'make a beat', timestamp: 1 },
      { id: 'a1', role: 'assistant', content: 'The beat is not playing.', timestamp: 2 },
    ];
    const dialog = (p) => p.page.getByRole('dialog', { name: 'Report Issue' });
    const stateOf = async (p) => (await p.page.locator('[data-testid=report-modal]').getAttribute('data-state')) ?? '';

    async function flagAndPreview(p, description) {
      await p.page.locator('li.assistant').last().click({ button: 'right' });
      await dialog(p).waitFor();
      await p.page.getByLabel('What went wrong?').fill(description);
      await p.page.getByRole('button', { name: 'Preview Report' }).click();
    }

    it('right-click flags a reply; the preview shows what goes out; Submit shows the report id', async () => {
      h.cloud.script('POST /api/reports', { status: 201, json: { report_id: 'r1' } });
      const p = await voicePage();
      await setChat(p, chat);
      await p.page.locator('li.assistant').click({ button: 'right' });
      assert.equal(
        await p.page.locator('[data-testid=report-flagged]').innerText(),
        'Flagged message\nThe beat is not playing.',
      );
      await p.page.getByLabel('What went wrong?').fill('  broke  ');
      await p.page.getByRole('button', { name: 'Preview Report' }).click();
      await waitFor(async () => (await stateOf(p)) === 'preview', { what: 'the preview' });
      const report = JSON.parse(sent(p, 'debug_report')[0].text);
      assert.equal(report.description, 'broke');
      assert.equal(report.flagged_message.id, 'a1');
      assert.deepEqual(
        report.conversation_history.map((m) => m.id),
        ['u1', 'a1'],
      );
      const titles = await p.page.locator('.section-toggle').allInnerTexts();
      assert.deepEqual(
        titles.map((t) =>
          t
            .replace('▶', '')
            .trim()
            .replace(/\(\d+\)$/, '(k)'),
        ),
        [
          'Description',
          'Flagged Message',
          'Conversation (2 messages)',
          'Recent Tool Calls (k)',
          'DAW State',
          'App Info',
        ],
      );
      await p.page.getByRole('button', { name: /^▶?\s*Conversation/ }).click();
      assert.match(await p.page.locator('[data-testid=report-conversation]').innerText(), /USER make a beat/);
      await p.page.getByRole('button', { name: 'Submit Report' }).click();
      await waitFor(async () => (await stateOf(p)) === 'result', { what: 'the result' });
      const result = await p.page.locator('[data-testid=report-result]').innerText();
      assert.match(result, /Report submitted successfully\. Thank you!/);
      assert.match(result, /Report ID: r1/);
      assert.equal(h.cloud.recorded('/api/reports')[0].headers.authorization, 'Bearer tok');
    });

    it('Back and a new preview at once end with the engine asking to wait', async () => {
      const p = await voicePage();
      await setChat(p, chat);
      await flagAndPreview(p, 'first');
      await waitFor(async () => (await stateOf(p)) === 'preview', { what: 'the preview' });
      await p.page.getByRole('button', { name: 'Back' }).click();
      assert.equal(await p.page.getByLabel('What went wrong?').inputValue(), 'first');
      await p.page.getByRole('button', { name: 'Preview Report' }).click();
      await waitFor(async () => (await stateOf(p)) === 'result', { what: 'the refusal' });
      assert.match(
        await p.page.locator('[data-testid=report-result]').innerText(),
        /Please wait before submitting another report\./,
      );
    });

    it('asking for a preview while the engine is down says the connection is lost', async () => {
      const p = await voicePage();
      await setChat(p, chat);
      await h.engine.stop();
      await waitFor(async () => !(await p.get('wsConnected')), { what: 'the link to drop' });
      await flagAndPreview(p, 'broken');
      assert.equal(await stateOf(p), 'editing');
      assert.equal(
        await p.page.locator('[data-testid=report-error]').innerText(),
        'Connection lost. Please try again.',
      );
    });

    it('a chat whose report would pass the engine limit previews with a trimmed history and keeps the link', async () => {
      const p = await voicePage();
      // 90 replies of 100 KB: about 9 MB of history.
      await p.page.evaluate(() => {
        const big = 'x'.repeat(100 * 1024);
        const list = Array.from({ length: 90 }, (_, i) => ({
          id: `big${i}`,
          role: 'assistant',
          content: `${i} ${big}`,
          timestamp: i,
        }));
        window.__velarionTest.actions.updateActive(() => list);
      });
      await flagAndPreview(p, 'long chat');
      await waitFor(async () => (await stateOf(p)) === 'preview', { timeoutMs: 20000, what: 'the preview' });
      const frame = sent(p, 'debug_report')[0].text;
      assert.ok(Buffer.byteLength(frame) <= 8 * 1024 * 1024);
      const kept = JSON.parse(frame).conversation_history;
      assert.ok(kept.length < 90 && kept.length > 70, `kept ${kept.length}`);
      assert.equal(kept.at(-1).id, 'big89');
      const title = await p.page.locator('.section-toggle', { hasText: 'Conversation' }).innerText();
      assert.match(title, new RegExp(`Conversation \\(${kept.length} messages\\)`));
      // The preview comes back without the megabytes the page sent: only what the dialog shows
      // (the flagged reply of 100 KB whole, the newest 20 entries of the history cut short).
      const previews = p.received.filter((f) => f.text.includes('"type":"debug_report_preview"'));
      assert.equal(previews.length, 1);
      assert.ok(previews[0].text.length < 200 * 1024, `a preview of ${previews[0].text.length} bytes`);
      const { report } = JSON.parse(previews[0].text);
      assert.equal(report.conversation_count, kept.length);
      assert.equal(report.conversation_history.length, 20);
      await p.page.locator('.section-toggle', { hasText: 'Conversation' }).click();
      assert.match(await p.page.locator('[data-testid=report-conversation]').innerText(), /ASSISTANT 89 x{100}/);
      assert.equal(p.sockets.length, 1, 'the link was never closed');
      assert.equal(await p.get('wsConnected'), true);
    });

    it("Help's Submit Debug Report opens the dialog with no flagged message", async () => {
      const p = await openPage(
        h.browser,
        {
          config: { first_run_complete: true, selected_daw: 'ableton', app_mode: 'learn' },
          auth: { token: 'tok', user: JSON.stringify(USER) },
          commands: { start_server: { result: 1234 }, check_connections: { result: { velarion: true } } },
        },
        { app: true },
      );
      open.push(p);
      await p.page.locator('[data-testid=layout]').waitFor({ timeout: 15000 });
      await p.page.locator('nav.rail [data-tab=settings]').click();
      await p.page.getByRole('tab', { name: 'Help' }).click();
      await p.page.getByRole('button', { name: 'Submit Debug Report' }).click();
      await dialog(p).waitFor();
      assert.equal(await p.page.locator('[data-testid=report-flagged]').count(), 0);
      assert.equal(await p.page.getByRole('button', { name: 'Preview Report' }).isDisabled(), true);
      await p.page.keyboard.press('Escape');
      assert.equal(await dialog(p).count(), 0);
    });
  });

  describe('Share Track', () => {
    const chat = [
      { id: 'u1', role: 'user', content: 'make a beat', timestamp: 1 },
      { id: 't1', role: 'tool_use', content: 'Calling strudel_play...', toolName: 'strudel_play', timestamp: 2 },
      { id: 'r1', role: 'tool_result', content: '', toolName: 'strudel_play', timestamp: 3 },
      { id: 'a1', role: 'assistant', content: 'Playing.', timestamp: 4 },
    ];
    const audio = { name: 'beat.mp3', mimeType: 'audio/mpeg', buffer: Buffer.from('ID3 fake audio') };

    async function share(p, title) {
      await p.page.getByRole('button', { name: 'Share track' }).click();
      await p.page.getByLabel('Title').fill(title);
      const chooser = p.page.waitForEvent('filechooser');
      await p.page.getByRole('button', { name: 'Select Audio & Share' }).click();
      await (await chooser).setFiles(audio);
    }

    /** The multipart fields in order: name, file name and type, value. */
    function fields(request) {
      const boundary = /boundary=(.+)$/.exec(request.headers['content-type'])[1];
      return request.raw
        .toString('latin1')
        .split(`--${boundary}`)
        .slice(1, -1)
        .map((part) => {
          const [head, ...rest] = part.split('\r\n\r\n');
          return {
            name: /name="([^"]+)"/.exec(head)[1],
            filename: /filename="([^"]+)"/.exec(head)?.[1],
            type: /Content-Type: (.+)/i.exec(head)?.[1]?.trim(),
            value: rest.join('\r\n\r\n').replace(/\r\n$/, ''),
          };
        });
    }

    it('uploads title, audio, chat log, tools and DAW with the token, then shows the page address', async () => {
      h.cloud.script('POST /api/shares', { status: 201, json: { url: 'https://tracks.invalid/my-beat' } });
      const p = await voicePage();
      assert.equal(await p.page.getByRole('button', { name: 'Share track' }).count(), 0, 'no share without messages');
      await setChat(p, chat);
      await share(p, '  My Beat  ');
      await p.page.getByText('Your track page is live.').waitFor();
      assert.equal(await p.page.getByLabel('Track page address').inputValue(), 'https://tracks.invalid/my-beat');
      const [request] = h.cloud.recorded('/api/shares');
      assert.equal(request.headers.authorization, 'Bearer tok');
      assert.equal(request.headers.accept, 'application/json');
      const f = fields(request);
      assert.deepEqual(
        f.map((x) => x.name),
        ['title', 'audio', 'chat_log', 'tool_summary', 'daw_name'],
      );
      assert.equal(f[0].value, 'My Beat');
      assert.equal(f[1].filename, 'beat.mp3');
      assert.equal(f[1].type, 'audio/mpeg');
      assert.equal(f[1].value, 'ID3 fake audio');
      assert.deepEqual(JSON.parse(f[2].value), [
        { role: 'user', content: 'make a beat', timestamp: 1 },
        { role: 'tool_use', content: 'Calling strudel_play...', toolName: 'strudel_play', timestamp: 2 },
        { role: 'tool_result', content: '', toolName: 'strudel_play', timestamp: 3 },
        { role: 'assistant', content: 'Playing.', timestamp: 4 },
      ]);
      assert.equal(f[3].value, '["strudel_play"]');
      assert.equal(f[4].value, 'Strudel');
    });

    const refusals = [
      [
        'validation texts',
        { status: 422, json: { errors: { title: ['Title taken'], audio: ['Too big'] } } },
        'Title taken, Too big',
      ],
      ['a body that is not JSON', { status: 500, text: '<html>proxy error</html>' }, 'Upload failed (500)'],
    ];
    for (const [name, reply, banner] of refusals) {
      it(`a refusal with ${name} shows "${banner}" over the form`, async () => {
        h.cloud.script('POST /api/shares', reply);
        const p = await voicePage();
        await setChat(p, chat);
        await share(p, 'My Beat');
        await p.page.locator('[data-testid=share-error]').waitFor();
        assert.equal(await p.page.locator('[data-testid=share-error]').innerText(), banner);
        assert.equal(await p.page.getByLabel('Title').inputValue(), 'My Beat');
      });
    }
  });
});
