import { mount } from 'svelte';
import '@fontsource/syne/600.css';
import '@fontsource/syne/700.css';
import '@fontsource/outfit/400.css';
import '@fontsource/outfit/500.css';
import '@fontsource/outfit/600.css';
import '@fontsource/space-mono/400.css';
import './app.css';
import Root from './Root.svelte';
import { loadConfig } from './lib/stores/config';
import { detectPlatform } from './lib/stores/platform';
import { saveOnUnload } from './lib/engine/link';
import { installTestHooks } from '$test-hooks';

installTestHooks();
detectPlatform();
window.addEventListener('beforeunload', saveOnUnload);
void loadConfig().then(() => mount(Root, { target: document.getElementById('app')! }));
