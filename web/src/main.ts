import { mount } from 'svelte';
import { startErrorReporting } from './lib/errorReporting';
import '@fontsource/syne/600.css';
import '@fontsource/syne/700.css';
import '@fontsource/outfit/400.css';
import '@fontsource/outfit/500.css';
import '@fontsource/outfit/600.css';
import '@fontsource/space-mono/400.css';
import './app.css';
import App from './lib/components/App.svelte';
import { saveOnUnload } from './lib/stores/sessions';
import { wireEngineLink } from './lib/engine/wiring';
import { installTestHooks } from '$test-hooks';

// Error reporting comes first so that a failure while the page starts is reported too.
startErrorReporting();
// The engine link learns what its frames mean before anything can connect it.
wireEngineLink();
const { mountApp } = installTestHooks();
window.addEventListener('beforeunload', saveOnUnload);
if (mountApp) mount(App, { target: document.getElementById('app')! });
