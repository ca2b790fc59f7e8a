// Release and development builds expose nothing inside the Strudel frame.
export function installFrameHooks(): void {}
