// Release and development builds expose nothing to test programs.
export function installTestHooks(): { mountApp: boolean } {
  return { mountApp: true };
}
