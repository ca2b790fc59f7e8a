// The e2e build's page with the Strudel host mounted on its own, beside a chat input
// stand-in, for browser tests of the host.
import { mount } from 'svelte';
import '@fontsource/space-mono/400.css';
import './app.css';
import E2eStrudelHostPage from './E2eStrudelHostPage.svelte';
import { loadConfig } from './lib/stores/config';
import { wireEngineLink } from './lib/engine/wiring';
import { installTestHooks } from '$test-hooks';

wireEngineLink();
installTestHooks();
void loadConfig().then(() => mount(E2eStrudelHostPage, { target: document.getElementById('app')! }));
