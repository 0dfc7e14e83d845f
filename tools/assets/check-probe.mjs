// Runs the asset probe and checks that its three commands agree with each other.
import { execFileSync, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import assert from "node:assert/strict";

const probe = process.argv[2];
const run = (...args) => execFileSync(probe, args, { maxBuffer: 64 << 20 });

const listed = run("list").toString().trimEnd().split("\n").map((line) => JSON.parse(line));
const keys = listed.map((entry) => entry.key);
assert.deepEqual(keys, [...keys].sort(), "the keys are listed in order");
assert.ok(keys.includes("/index.html") && keys.includes("/fonts.css"));
for (const entry of listed) {
  assert.deepEqual(Object.keys(entry), ["key", "stored", "bytes"]);
  assert.equal(run("cat", entry.key).length, entry.bytes, entry.key);
}

const page = run("cat", "/index.html");
for (const target of ["/", "/index.html", "/tasks/42", "/missing.js"]) {
  const answer = JSON.parse(run("get", target).toString());
  assert.deepEqual(Object.keys(answer), ["status", "headers", "bytes", "sha256", "body_base64"]);
  assert.equal(answer.status, 200, target);
  assert.deepEqual(answer.headers.map(([name]) => name),
    ["Access-Control-Allow-Origin", "Content-Type", "Content-Security-Policy"], target);
  assert.ok(Buffer.from(answer.body_base64, "base64").equals(page), target);
  assert.equal(answer.bytes, page.length, target);
  assert.equal(answer.sha256, createHash("sha256").update(page).digest("hex"), target);
}

const missing = spawnSync(probe, ["cat", "/no/such/asset"]);
assert.equal(missing.status, 1);
assert.equal(missing.stdout.length, 0);
assert.equal(spawnSync(probe, ["unknown"]).status, 2);
