// Entry of the sandboxed Strudel frame (strudel-frame.html).
import { mount } from 'svelte';
import '@fontsource/space-mono/400.css';
import './strudelFrame.css';
import StrudelFrame from './lib/components/strudel/StrudelFrame.svelte';
import { connectToPage, setResumeHandler } from './lib/strudel/frameLink';
import { destroyStrudel } from './lib/strudel/frameStore';
import { initEngine, resumeAudio } from './lib/strudel/engine';
import { installFrameHooks } from '$strudel-frame-hooks';

declare const __VELARION_DIRT_SAMPLES__: string;

installFrameHooks();
setResumeHandler(resumeAudio);
connectToPage();
window.addEventListener('pagehide', destroyStrudel);
mount(StrudelFrame, {
  target: document.getElementById('strudel')!,
  props: {
    init: () =>
      initEngine({ local: `${import.meta.env.BASE_URL}samples/strudel.json`, remote: __VELARION_DIRT_SAMPLES__ }),
  },
});
