// A session's use of the application's window over time: snippets, chat beats (turns whose
// reply plays a pattern) and plain turns, one after the other, with the fake cloud as the
// model. Prints the web process's resident memory every minute and, at the end, its idle
// processor use over 20 s. Asserts nothing. Run from web/ in a network namespace of its own,
// with a test build as scripts/test-window makes:
//   VELARION_APP_BINARY=... xvfb-run -a -s "-screen 0 1280x1024x24" node e2e/bench/soak.mjs [--minutes 60] [--parts ...]
import { textReply, toolReply } from '../harness.mjs';
import {
  AppRun,
  closeWindow,
  hushFrame,
  makeHome,
  signedInCreate,
  startCloud,
  useRound,
  webCpuShare,
  webMemoryMiB,
} from '../window/harness.mjs';

const at = process.argv.indexOf('--minutes');
const minutes = at > 0 ? Number(process.argv[at + 1]) : 60;
// `--parts snippets,beats,turns` (all by default) leaves out the others: where memory goes.
const partsAt = process.argv.indexOf('--parts');
const parts = partsAt > 0 ? process.argv[partsAt + 1].split(',') : undefined;

const home = await makeHome();
const cloud = await startCloud();
const run = new AppRun(home);
try {
  await run.start();
  await signedInCreate(run);
  const started = performance.now();
  const mib = () => webMemoryMiB(run).toFixed(0);
  console.log(`minute 0: ${mib()} MiB`);
  let minute = 1;
  let round = 0;
  while (performance.now() - started < minutes * 60000) {
    await useRound(run, cloud, round, { textReply, toolReply }, parts);
    round += 1;
    while (performance.now() - started >= minute * 60000) {
      console.log(`minute ${minute}: ${mib()} MiB after ${round} rounds`);
      minute += 1;
    }
  }
  await hushFrame(run);
  await run.waitScript(
    () => document.getAnimations().every((a) => a.playState !== 'running'),
    'the window to come to rest',
    30000,
  );
  const share = await webCpuShare(run, 20000);
  console.log(
    `after ${round} rounds: ${mib()} MiB; the web process then used ${share.toFixed(1)} % of a core over 20 s`,
  );
  await closeWindow(run);
} catch (e) {
  await run.stop().catch(() => {});
  throw e;
} finally {
  await cloud.close();
  await home.remove();
}
