// The one place where the engine link meets the stores. The link knows no store and the
// stores know only `wsSend` and its kin, so what an open, a frame or a close means to the
// page is said here, once, before the first connect.
import { get } from 'svelte/store';
import * as msg from './messages';
import { setLinkListeners } from './link';
import { handleServerMessage } from './dispatcher';
import { config } from '../stores/config';
import { endOldTurnDiscard, isLoading, wsConnected } from '../stores/chat';
import { setSessionSendFn } from '../stores/dawSession';
import { handleLinkClosed } from '../stores/sessions';
import { localModelOpenFrames } from '../stores/localModel';
import { strudelOpenFrames } from '../stores/strudel';
import { DEFAULT_DAW } from '../daws';

/** Gives the link its listeners; the page calls it at start, again is harmless. */
export function wireEngineLink(): void {
  setLinkListeners({
    opened(sendHere) {
      wsConnected.set(true);
      isLoading.set(false);
      endOldTurnDiscard();
      setSessionSendFn((m) => sendHere(JSON.stringify(m)));
      // Mode and DAW go before queued chat: the engine restores the lesson context on
      // connect and a queued chat must reach it only once the mode is settled. The local
      // model goes before the queued chat too, which needs it.
      const c = get(config);
      const beforeQueue = [msg.setAppMode(c.app_mode === 'create' ? 'create' : 'learn')];
      if (c.selected_daw && c.selected_daw !== DEFAULT_DAW) beforeQueue.push(msg.switchDaw(c.selected_daw));
      beforeQueue.push(...localModelOpenFrames());
      return { beforeQueue, afterQueue: [msg.getEducationState(), ...strudelOpenFrames()] };
    },
    message: handleServerMessage,
    closed() {
      wsConnected.set(false);
      handleLinkClosed();
    },
  });
}
