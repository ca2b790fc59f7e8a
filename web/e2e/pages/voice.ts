// The voice button, read-aloud buttons, report and share dialogs on a page of their own,
// mounted the way the chat screen mounts them, for browser tests of the e2e build.
import { mount } from 'svelte';
import '../../src/app.css';
import VoiceBench from './VoiceBench.svelte';
import { loadConfig } from '../../src/lib/stores/config';
import { detectPlatform } from '../../src/lib/stores/platform';
import { wireEngineLink } from '../../src/lib/engine/wiring';
import { installTestHooks } from '$test-hooks';

wireEngineLink();
installTestHooks();
detectPlatform();
void loadConfig().then(() => mount(VoiceBench, { target: document.getElementById('app')! }));
