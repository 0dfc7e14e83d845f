import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { followMotion } from "../core/motion";
import { FakeNative, flush } from "../testing/fake_native";
import { identity } from "../testing/frame_start";
import { MotionSource } from "../testing/motion_source";
import { CodeSharingDialog, type RegistrationRequest } from "./code_sharing";
import { registrationReady, type SavedOperation } from "./model";
import { runSharingAction, type SharingPanel } from "./sharing_sources";
import { sharingTexts as t } from "./texts";

beforeEach(() => followMotion(new MotionSource(true)));
afterEach(cleanup);

const worktree = { worktree_id: "w1111111-aaaa", path: "/work/api", branch: "main", kind: "repository" };
const sourcesReply = (sources: unknown[] = []) => ({
  value: { sources, repositories: { discovery: { root: "/work", repositories: [
    worktree, { worktree_id: "bare-1", path: "/work/b.git", branch: null, kind: "bare" }] } } },
});
const registered = { id: "r1", workspace_id: identity.workspace_id, key: "services/api", name: "API" };
const preview = (base: string, files: unknown[] = []) => ({
  value: { base_revision: base, head_revision: "headheadhead", identity_fingerprint: `fp-${base}`, snapshot: { task: { files } } },
});

function dialogNative(sources: unknown[] = []): FakeNative {
  return new FakeNative()
    .answer("review_query", { value: { data: { items: [registered] }, stale: false, error: null } })
    .answer("review_sources", sourcesReply(sources));
}

async function open(native: FakeNative, extra: {
  submit?: (request: RegistrationRequest, id: string) => Promise<SavedOperation | null>;
  onEnabled?: () => void;
} = {}) {
  const closed: string[] = [];
  render(<CodeSharingDialog native={native} open profile={identity} taskId="t1" canWrite
    submit={extra.submit ?? (() => Promise.resolve(null))} onEnabled={extra.onEnabled ?? (() => {})}
    onClose={() => closed.push("closed")} />);
  await act(() => flush(10));
  return closed;
}

const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement | HTMLSelectElement;
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

async function change(label: string, value: string) {
  await act(async () => {
    const element = field(label);
    element.value = value;
    fireEvent.input(element);
    fireEvent.change(element);
    await flush(10);
  });
}

async function press(name: string) {
  await act(async () => {
    button(name).click();
    await flush(10);
  });
}

describe("registration", () => {
  it.each([
    ["a key of 96 bytes", "k".repeat(94) + "é", "API", true],
    ["a key of 97 bytes", "k".repeat(95) + "é", "API", false],
    ["a name of 160 bytes", "services/api", "n".repeat(157) + "€", true],
    ["a name of 161 bytes", "services/api", "n".repeat(158) + "€", false],
    ["a blank key", "  ", "API", false],
    ["a blank name", "services/api", "\t", false],
  ] as const)("with %s", async (_name, key, name, ready) => {
    expect(registrationReady(key, name)).toBe(ready);
    await open(dialogNative());
    await press(t.registerToggle);
    await change(t.key, key);
    await change(t.name, name);
    expect(button(t.register).disabled).toBe(!ready);
  });

  it.each([
    ["confirmed", { state: "confirmed", receipt: { repository_id: "r9" } }, false, null],
    ["pending", { state: "pending", error: null }, true, t.registrationUnsettled],
    ["failed", { state: "failed", error: "That key is taken." }, false, "That key is taken."],
  ] as const)("a %s registration", async (_name, outcome, locked, alert) => {
    const sent: [RegistrationRequest, string][] = [];
    await open(dialogNative(), {
      submit: (request, id) => {
        sent.push([request, id]);
        return Promise.resolve({ operation_id: id, request, ...outcome } as SavedOperation);
      },
    });
    await press(t.registerToggle);
    await change(t.key, "services/web");
    await change(t.name, "Web");
    await press(t.register);
    expect(sent.map(([request]) => request)).toEqual([{ kind: "register_repository", key: "services/web", name: "Web" }]);
    expect(screen.queryByRole("alert")?.textContent ?? null).toBe(alert);
    if (outcome.state === "confirmed") {
      expect(field(t.repository).value).toBe("r9");
      expect(screen.getByRole("option", { name: "Web · services/web" })).toBeTruthy();
      expect(screen.queryByLabelText(t.key)).toBeNull();
    } else {
      expect(field(t.key).disabled).toBe(locked);
    }
  });
});

describe("steps", () => {
  it("number 01, 02 and 03 from the start; the worktree step waits for a repository", async () => {
    await open(dialogNative());
    const legends = () => [...document.querySelectorAll(".sharing-step legend")].map((l) => l.textContent);
    expect(legends()).toEqual(["01", "02", "03"]);
    const worktreeStep = document.querySelectorAll<HTMLFieldSetElement>(".sharing-step")[1]!;
    expect(worktreeStep.disabled).toBe(true);
    expect(screen.queryByText(t.noWorktrees)).toBeNull();
    await change(t.repository, "r1");
    expect(legends()).toEqual(["01", "02", "03"]);
    expect(worktreeStep.disabled).toBe(false);
  });
});

describe("preview and enabling", () => {
  it("forgets the preview when the base changes and enables only with a new preview, sending its base and fingerprint", async () => {
    const native = dialogNative()
      .answer("preview_checkpoint", preview("base1111", [{ new_path: "src/a.ts", status: "modified" }]), preview(""))
      .answer("save_review_source", { value: { id: "s1" } });
    let enabled = 0;
    const closed = await open(native, { onEnabled: () => ++enabled });
    expect(document.activeElement).toBe(field(t.repository));
    await change(t.repository, "r1");
    await change(t.worktree, worktree.worktree_id);
    expect(screen.queryByRole("option", { name: /b\.git/ })).toBeNull();
    await change(t.base, "HEAD~1");
    await press(t.preview);
    expect(screen.getByText(`${t.previewHeading}1${t.changedFiles}`)).toBeTruthy();
    expect(button(t.enableCommit).disabled).toBe(false);
    await change(t.base, "");
    expect(screen.queryByText(`${t.previewHeading}1${t.changedFiles}`)).toBeNull();
    expect(button(t.enableCommit).disabled).toBe(true);
    await press(t.preview);
    expect(screen.getByText(t.noChanges)).toBeTruthy();
    await act(async () => {
      (screen.getByLabelText(t.manually) as HTMLInputElement).click();
      await flush(10);
    });
    await press(t.enableManual);
    expect(native.callsOf("preview_checkpoint").map((c) => c.args.baseRevision)).toEqual(["HEAD~1", ""]);
    expect(native.callsOf("save_review_source")[0]!.args).toEqual({
      profile: identity, taskId: "t1", repositoryId: "r1", worktreeId: worktree.worktree_id, baseRevision: "",
      mode: "manual", enabled: true, expectedIdentity: "fp-",
    });
    expect(enabled).toBe(1);
    expect(closed).toEqual(["closed"]);
  });

  it("fills base, worktree and mode from an existing source and keeps its base read-only; a refusal keeps the choices", async () => {
    const native = dialogNative([{ id: "s1", task_id: "t1", repository_id: "r1", worktree_id: worktree.worktree_id,
      base_revision: "abcdef1234", mode: "manual", enabled: true }])
      .answer("preview_checkpoint", { failure: "The worktree is not the one previewed." });
    await open(native);
    await change(t.repository, "r1");
    expect(field(t.worktree).value).toBe(worktree.worktree_id);
    expect((field(t.base) as HTMLInputElement).readOnly).toBe(true);
    expect(field(t.base).value).toBe("abcdef1234");
    expect(screen.getByText(t.baseFixed)).toBeTruthy();
    await press(t.preview);
    expect(screen.getByRole("alert").textContent).toBe("The worktree is not the one previewed.");
    expect(field(t.worktree).value).toBe(worktree.worktree_id);
    expect(button(t.enableManual).disabled).toBe(true);
  });
});

describe("publishing and stopping", () => {
  function panel(native: FakeNative) {
    const seen = { busy: [] as boolean[], error: null as string | null, status: null as string | null,
                   recorded: [] as SavedOperation[], sources: null as unknown, reloads: 0 };
    const p: SharingPanel = {
      native, profile: identity, taskId: "t1",
      setBusy: (busy) => seen.busy.push(busy),
      setError: (error) => (seen.error = error),
      setStatus: (status) => (seen.status = status),
      record: (operation) => seen.recorded.push(operation),
      setSources: (sources) => (seen.sources = sources),
      reloadOperations: () => ++seen.reloads,
    };
    return { p, seen };
  }

  it.each([
    ["unchanged with a receipt", { value: { state: "unchanged", receipt: { checkpoint_id: "c" } } }, t.alreadyShared, 0],
    ["unchanged without one", { value: { state: "unchanged" } }, t.nothingNew, 0],
    ["a saved operation", { value: { operation_id: "op", state: "confirmed" } }, null, 1],
  ] as const)("a publication answered %s", async (_name, answer, status, recorded) => {
    const native = new FakeNative().answer("publish_checkpoint", answer).answer("review_sources", { value: { sources: [] } });
    const { p, seen } = panel(native);
    await runSharingAction(p, "publish", "s1");
    expect(seen.status).toBe(status);
    expect(seen.recorded).toHaveLength(recorded);
    expect(seen.sources).toEqual([]);
    expect(seen.busy).toEqual([true, false]);
  });

  it("stops sharing at once, and a failure shows its sentence and reloads the saved operations", async () => {
    const native = new FakeNative().answer("remove_review_source", { value: null }, { failure: "Not yours." })
      .answer("review_sources", { value: { sources: [] } });
    const { p, seen } = panel(native);
    await runSharingAction(p, "stop", "s1");
    expect(native.callsOf("remove_review_source")[0]!.args).toEqual({ profile: identity, sourceId: "s1" });
    expect(seen.error).toBeNull();
    await runSharingAction(p, "stop", "s1");
    expect(seen.error).toBe("Not yours.");
    expect(seen.reloads).toBe(1);
  });
});
