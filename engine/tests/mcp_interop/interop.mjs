// The official MCP TypeScript SDK client starts the engine in MCP mode over stdio, lists
// its tools and calls them, as a desktop AI assistant would.
import assert from "node:assert/strict";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const engine = process.argv[2];
assert.ok(engine, "usage: node interop.mjs <path to velarion-go>");
const home = mkdtempSync(join(tmpdir(), "velarion-mcp-"));

const transport = new StdioClientTransport({
  command: engine,
  args: ["-mcp", "-daw", "strudel"],
  env: { ...process.env, HOME: home },
  stderr: "ignore",
});
const client = new Client({ name: "interop-test", version: "1.0.0" });
await client.connect(transport);

const info = client.getServerVersion();
assert.equal(info.name, "velarion");
assert.equal(info.version, "2.0.0-alpha");

const { tools } = await client.listTools();
const names = tools.map((t) => t.name);
assert.ok(names.includes("ensure_view"), `ensure_view listed: ${names}`);
// Strudel cannot load devices, so the drum-kit tool is not offered.
assert.ok(!names.includes("load_drum_kit"), "load_drum_kit hidden on Strudel");
for (const t of tools) assert.equal(t.inputSchema.type, "object");

const ok = await client.callTool({ name: "ensure_view", arguments: { view: "session" } });
assert.equal(ok.isError ?? false, false);
assert.deepEqual(ok.content, [{ type: "text", text: 'View set to "session"' }]);

const missing = await client.callTool({ name: "ensure_view", arguments: {} });
assert.equal(missing.isError, true);
assert.match(missing.content[0].text, /missing required parameters: view/);

await client.ping();
await client.close();
console.log("mcp interop: ok");
