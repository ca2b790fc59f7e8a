// Fixture interface script: loads its on-demand module and reports that it ran.
window.__mainRan = true;
import("./lazy-fixture.js").then((m) => m.mark());
