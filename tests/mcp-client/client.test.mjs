// The official MCP TypeScript SDK as a client of `torvi bridge mcp`, against the stand-in
// engine program. Usage: node client.test.mjs TORVI FAKE_ENGINE VERSION (the project's version)
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { McpError } from "@modelcontextprotocol/sdk/types.js";

const [torvi, fakeEngine, version] = process.argv.slice(2);
assert.ok(torvi && fakeEngine && version, "usage: node client.test.mjs TORVI FAKE_ENGINE VERSION");

// Private, as the engine writes its transfer files: mkdtemp makes the directory 0700.
const scratch = mkdtempSync(join(realpathSync(tmpdir()), "torvi-mcp-client-"));
const png = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==",
  "base64");
const pngPath = join(scratch, "transfer.png");
writeFileSync(pngPath, png, { mode: 0o600 });
const image = {
  byte_length: png.length, height: 1, image_id: "i-1", media_version: 1, mime_type: "image/png",
  sha256: createHash("sha256").update(png).digest("hex"), width: 1,
};
const script = {
  get_feedback: { reply: JSON.stringify({ ok: true, result: { state: "ready", delivery: { z: 1, a: 2 } } }) },
  acknowledge_feedback: { reply: JSON.stringify({ ok: false, error: "The engine's own words." }) },
  get_feedback_image: {
    reply: JSON.stringify({ ok: true, result: { image_transfer: { image, path: pngPath } } }),
  },
};
const scriptPath = join(scratch, "script.json");
writeFileSync(scriptPath, JSON.stringify(script));

const engine = spawn(fakeEngine, ["--script", scriptPath], { stdio: ["pipe", "pipe", "inherit"] });
const engineLines = createInterface({ input: engine.stdout });
const requests = [];
const credential = await new Promise((resolve) => {
  engineLines.once("line", resolve);
});
engineLines.on("line", (line) => requests.push(JSON.parse(line).request));

let failed = false;
try {
  const transport = new StdioClientTransport({
    command: torvi,
    args: ["bridge", "mcp", "--connection", credential],
    // The transport hands the child only a few variables unless told.
    env: { ...process.env },
    stderr: "pipe",
  });
  let serverErrors = "";
  transport.stderr.on("data", (chunk) => { serverErrors += chunk; });
  const client = new Client({ name: "torvi-test", version: "1.0.0" });
  await client.connect(transport);

  assert.deepEqual(client.getServerVersion(), { name: "torvi", version });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((tool) => tool.name), [
    "get_feedback", "acknowledge_feedback", "get_code_context", "get_feedback_image",
    "stage_image", "post_image_comment", "list_staged_images", "discard_staged_image",
    "get_connection_status", "get_group_context",
  ]);
  for (const tool of tools) assert.equal(tool.inputSchema.additionalProperties, false, tool.name);
  assert.deepEqual(tools[0].inputSchema, {
    type: "object", additionalProperties: false, required: ["delivery_id"],
    properties: { delivery_id: { type: "string", minLength: 1 } },
  });
  assert.deepEqual(tools[8].annotations, { readOnlyHint: true });

  const feedback = await client.callTool({ name: "get_feedback", arguments: { delivery_id: "d-1" } });
  assert.deepEqual(feedback, {
    content: [{ type: "text", text: '{"delivery":{"a":2,"z":1},"state":"ready"}' }], isError: false,
  });

  const rejected = await client.callTool({
    name: "acknowledge_feedback", arguments: { delivery_id: "d", feedback_id: "f", feedback_version: 2 },
  });
  assert.deepEqual(rejected, {
    content: [{ type: "text", text: "Torvi rejected the local operation" }], isError: true,
  });

  const picture = await client.callTool({
    name: "get_feedback_image",
    arguments: { delivery_id: "d", feedback_id: "f", feedback_version: 1, image_id: "i-1" },
  });
  assert.equal(picture.isError, false);
  assert.equal(picture.content.length, 2);
  assert.deepEqual(JSON.parse(picture.content[0].text), { image });
  assert.deepEqual(picture.content[1], { type: "image", mimeType: "image/png", data: png.toString("base64") });

  await assert.rejects(
    client.callTool({ name: "get_feedback", arguments: { delivery_id: "d", extra: 1 } }),
    (error) => error instanceof McpError && error.code === -32602 &&
      error.message.includes("Unknown tool or invalid arguments"));

  const server = transport._process;
  await client.close();
  // Ended by the end of its input, not by the transport's SIGTERM two seconds later.
  assert.equal(server.signalCode, null);
  assert.equal(server.exitCode, 0);
  assert.equal(serverErrors, "");

  // The engine heard exactly the three calls that passed their checks, in order.
  await new Promise((resolve) => setTimeout(resolve, 200));
  assert.deepEqual(requests.map((line) => JSON.parse(line).operation),
    ["get_feedback", "acknowledge_feedback", "get_feedback_image"]);
  console.log("the SDK client passed");
} catch (error) {
  failed = true;
  console.error(error);
} finally {
  engine.stdin.end();
  rmSync(scratch, { recursive: true, force: true });
}
process.exitCode = failed ? 1 : 0;
