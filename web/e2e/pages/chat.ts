// The chat screen on a page of its own, for browser tests of the e2e build: the page's
// usual start-up, then the chat mounted where the application's layout would place it.
import { mount } from 'svelte';
import '../../src/app.css';
import Chat from '../../src/lib/components/chat/Chat.svelte';
import { loadConfig } from '../../src/lib/stores/config';
import { detectPlatform } from '../../src/lib/stores/platform';
import { activeSession, saveState } from '../../src/lib/stores/sessions';
import { wireEngineLink } from '../../src/lib/engine/wiring';
import { installTestHooks } from '$test-hooks';

wireEngineLink();
installTestHooks();
detectPlatform();
// The saved-session store has no engine replies wired yet; tests set it directly.
(window as unknown as Record<string, unknown>).__chatSessions = { activeSession, saveState };
void loadConfig().then(() => mount(Chat, { target: document.getElementById('app')! }));
