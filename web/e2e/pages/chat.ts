// The chat screen on a page of its own, for browser tests of the e2e build: the page's
// usual start-up, then the chat mounted where the application's layout would place it.
import { mount } from 'svelte';
import '../../src/app.css';
import Chat from '../../src/lib/components/chat/Chat.svelte';
import { loadConfig } from '../../src/lib/stores/config';
import { detectPlatform } from '../../src/lib/stores/platform';
import { installTestHooks } from '$test-hooks';

installTestHooks();
detectPlatform();
void loadConfig().then(() => mount(Chat, { target: document.getElementById('app')! }));
