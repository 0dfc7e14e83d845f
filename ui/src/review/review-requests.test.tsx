import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { followMotion } from "../core/motion";
import type { ClientView } from "../core/view";
import { sharingTexts } from "../sharing/texts";
import { flush } from "../testing/fake_native";
import { connectedView, identity, me, other } from "../testing/frame_start";
import { MotionSource } from "../testing/motion_source";
import { answerMutation, head, model, repositories, requestView, reviewNative, rev, type ReviewModel } from "../testing/review_requests_fixture";
import type { SavedOperation } from "./operations";
import {
  followListed, isRequestDraft, newRequestDraft, readStored, requestDraftKey, requestFormReady, requestMutation,
  requestSendable, writeStored, type DraftStorage, type RequestDraft,
} from "./request_rules";
import { requestTexts } from "./request_texts";
import { RequestsSection } from "./requests_section";
import { ReviewPanel } from "./review_panel";

beforeEach(() => {
  followMotion(new MotionSource(true));
  sessionStorage.clear();
  localStorage.clear();
});
afterEach(() => cleanup());

// Effects started by a reply run at the end of an act, so a chain of reads takes a few.
const settle = async () => {
  for (let i = 0; i < 5; ++i) await act(() => flush(20));
};

const ids = (n: number) => Array.from({ length: n }, (_, i) => `repo-${i}`);
const draft = (extra: Partial<RequestDraft> = {}): RequestDraft => ({
  operationId: "op-1", task: { id: "t1", version: 3, title: "First task", repository_keys: [] },
  repositories: [], heads: [], selected: ["repo-0"], missing: {}, unresolved: {}, asserted: true, state: "editing",
  ...extra,
});

describe("the request form's readiness", () => {
  it.each([
    ["one selected and asserted", {}, true],
    ["nothing selected", { selected: [] }, false],
    ["not asserted", { asserted: false }, false],
    ["32 selected", { selected: ids(32) }, true],
    ["33 selected", { selected: ids(33) }, false],
    ["29 selected and 3 unresolved", { selected: ids(29), unresolved: { a: "x", b: "y", c: "z" } }, true],
    ["30 selected and 3 unresolved", { selected: ids(30), unresolved: { a: "x", b: "y", c: "z" } }, false],
    ["a missing one with a reason", { missing: { "repo-0": "Not pushed yet" } }, true],
    ["a blank missing reason", { missing: { "repo-0": "" } }, false],
    ["a missing reason of blanks", { missing: { "repo-0": "   " } }, false],
    ["a missing reason of 1,024 bytes", { missing: { "repo-0": "x".repeat(1024) } }, true],
    ["a missing reason of 1,025 bytes", { missing: { "repo-0": "x".repeat(1025) } }, false],
    ["a reason of 513 two-byte characters", { missing: { "repo-0": "é".repeat(513) } }, false],
    ["a reason with a control character", { missing: { "repo-0": "a\u0007b" } }, false],
    ["a blank unresolved reason", { unresolved: { "github.com/acme/docs": "" } }, false],
    ["a missing reason of an unselected one", { missing: { "repo-9": "" } }, true],
  ])("%s", (_name, extra, ready) => {
    expect(requestFormReady(draft(extra as Partial<RequestDraft>))).toBe(ready);
  });

  const context = { busy: false, online: true, mayRequest: true, taskVersion: 3 };
  it.each([
    ["ready", {}, {}, true],
    ["busy", {}, { busy: true }, false],
    ["offline", {}, { online: false }, false],
    ["not allowed to request", {}, { mayRequest: false }, false],
    ["pending", { state: "pending" }, {}, false],
    ["older than the task", {}, { taskVersion: 4 }, false],
  ])("sending while %s", (_name, extra, change, sendable) => {
    expect(requestSendable(draft(extra as Partial<RequestDraft>), { ...context, ...change })).toBe(sendable);
  });
});

describe("a new request draft", () => {
  const api = head("repo-api", "github.com/acme/api", "c1");
  it.each([
    ["selects the declared repositories, missing without a head, unresolved keys left",
      ["github.com/acme/web", "github.com/acme/api", "github.com/acme/docs"], [api],
      { selected: ["repo-api", "repo-web"], missing: { "repo-web": "" }, unresolved: { "github.com/acme/docs": "" } }],
    ["selects those with a head when none is declared", [], [api],
      { selected: ["repo-api"], missing: {}, unresolved: {} }],
  ])("%s", (_name, keys, heads, expected) => {
    const made = newRequestDraft("op-1", { id: "t1", version: 3, repository_keys: keys }, repositories, heads);
    expect({ selected: made.selected, missing: made.missing, unresolved: made.unresolved }).toEqual(expected);
    expect(made.asserted).toBe(false);
    expect(made.state).toBe("editing");
  });

  it("builds the mutation in scope order with expected heads", () => {
    const made = newRequestDraft("op-1", { id: "t1", version: 3, repository_keys: ["github.com/acme/api", "github.com/acme/web"] },
      repositories, [api]);
    made.missing["repo-web"] = "Not pushed\r\nyet";
    expect(requestMutation(made)).toEqual({
      kind: "request_review", task_id: "t1", task_version: 3,
      repository_scope: [
        { disposition: "checkpoint", repository_id: "repo-api", checkpoint_id: "c1" },
        { disposition: "missing", repository_id: "repo-web", reason: "Not pushed\nyet" },
      ],
      unresolved_repository_keys: [],
      expected_heads: [{ repository_id: "repo-api", checkpoint_id: "c1" }, { repository_id: "repo-web", checkpoint_id: null }],
    });
  });
});

describe("stored drafts", () => {
  it("are kept under the profile and task, and in memory only when storage fails", () => {
    const key = requestDraftKey(identity, "t1");
    expect(key).toBe(`torvi-review-draft:${JSON.stringify([identity, "t1"])}:request`);
    writeStored(key, draft());
    expect(readStored(key, isRequestDraft)).toEqual(draft());
    const broken: DraftStorage = {
      getItem: () => { throw new Error("denied"); },
      setItem: () => { throw new Error("full"); },
      removeItem: () => { throw new Error("denied"); },
    };
    expect(() => writeStored(key, draft(), broken)).not.toThrow();
    expect(readStored(key, isRequestDraft, broken)).toBeNull();
    localStorage.setItem(key, "{not json");
    expect(readStored(key, isRequestDraft)).toBeNull();
  });

  const listed = (state: string): SavedOperation => ({ operation_id: "op-1", state, request: { kind: "request_review" } });
  it.each([
    ["pending", "editing", "pending"],
    ["failed", "pending", "failed"],
    ["confirmed", "pending", "confirmed"],
    ["pending", "pending", "pending"],
  ])("take the listed state %s over %s", (state, stored, taken) => {
    expect(followListed(draft({ state: stored as RequestDraft["state"] }), [listed(state)])?.state).toBe(taken);
  });
});

const decisionView = (extra: Partial<ClientView> = {}) => connectedView({ review_decision_version: 1, review_revision: 1, ...extra });
const task = { id: "t1", title: "First task", status: "todo", version: 3, assignee_user_id: me,
  repository_keys: ["github.com/acme/api", "github.com/acme/web"] };

function drawPanel(m: ReviewModel, view: ClientView, taskOf: object = {}) {
  const native = reviewNative(m);
  const draw = (v: ClientView) => (
    <ReviewPanel native={native} view={v} task={{ ...task, ...taskOf } as never} active original={null}
      onReturnToComment={() => undefined} onEvidence={() => undefined} />
  );
  const result = render(draw(view));
  return { native, rerender: (v: ClientView) => result.rerender(draw(v)) };
}

describe("the requests section", () => {
  it("shows only its update notice without decisions support", async () => {
    const { native } = drawPanel(model(), connectedView({ review_decision_version: 0 }));
    await settle();
    expect(screen.getByText(requestTexts.unsupported)).toBeTruthy();
    expect(native.callsOf("review_query").some((c) => (c.args.query as { kind: string }).kind === "requests")).toBe(false);
  });

  it("prepares a draft of the declared scope, sends it and selects the recorded request", async () => {
    const m = model({
      heads: [head("repo-api", "github.com/acme/api", "c1"), head("repo-web", "github.com/acme/web", "c2")],
      task: { id: "t1", version: 3, title: "First task", repository_keys: task.repository_keys },
    });
    const { native } = drawPanel(m, decisionView());
    await settle();
    const ask = screen.getByRole("button", { name: requestTexts.ask });
    ask.focus();
    fireEvent.click(ask);
    await settle();
    const dialog = screen.getByRole("dialog", { name: "Request review" });
    const boxes = within(dialog).getAllByRole("checkbox");
    expect(boxes.slice(0, 2).map((b) => [(b as HTMLInputElement).checked, (b as HTMLInputElement).disabled]))
      .toEqual([[true, true], [true, true]]);
    expect(document.activeElement).toBe(within(dialog).getByRole("combobox", { name: "Disposition for github.com/acme/api" }));
    const send = within(dialog).getByRole("button", { name: "Request review" });
    expect((send as HTMLButtonElement).disabled).toBe(true);

    const recorded = requestView({ id: "req-00000002", created_sequence: 7 });
    answerMutation(native, { state: "confirmed", receipt: { request_id: "req-00000002" } });
    fireEvent.click(within(dialog).getByRole("checkbox", { name: requestTexts.assert }));
    m.requests = [recorded];
    fireEvent.click(send);
    await settle();
    const sent = native.callsOf("mutate_review")[0]!.args;
    expect(sent.request).toEqual({
      kind: "request_review", task_id: "t1", task_version: 3,
      repository_scope: [
        { disposition: "checkpoint", repository_id: "repo-api", checkpoint_id: "c1" },
        { disposition: "checkpoint", repository_id: "repo-web", checkpoint_id: "c2" },
      ],
      unresolved_repository_keys: [],
      expected_heads: [{ repository_id: "repo-api", checkpoint_id: "c1" }, { repository_id: "repo-web", checkpoint_id: "c2" }],
    });
    expect(screen.getByText("Review request recorded.")).toBeTruthy();
    const select = screen.getByRole("combobox", { name: requestTexts.selector }) as HTMLSelectElement;
    expect(select.value).toBe("req-00000002");
    expect(localStorage.getItem(requestDraftKey(identity, "t1"))).toBeNull();
    expect(screen.getByText(requestTexts.assignee)).toBeTruthy();
    expect(screen.queryByRole("button", { name: requestTexts.approve })).toBeNull();
  });

  it.each([
    ["a stale heads reply", { stale: true }, requestTexts.unconfirmedScope],
    ["heads of another task", { task: { id: "t2", version: 1 } }, requestTexts.unconfirmedScope],
  ])("refuses to prepare after %s", async (_name, change, sentence) => {
    const m = model({ heads: [head("repo-api", "github.com/acme/api", "c1")] });
    const { native } = drawPanel(m, decisionView({ role: "member" }), { assignee_user_id: me });
    await settle();
    const invoke = native.invoke.bind(native);
    native.invoke = (<T,>(name: string, args: Record<string, unknown> = {}): Promise<T> => {
      const q = args.query as { kind?: string } | undefined;
      if (name === "review_query" && q?.kind === "heads") {
        const { stale, ...data } = change as { stale?: boolean };
        return Promise.resolve({ data: { items: m.heads, task: m.task, ...data }, stale: stale === true, error: null }) as Promise<T>;
      }
      return invoke<T>(name, args);
    }) as typeof native.invoke;
    fireEvent.click(screen.getByRole("button", { name: requestTexts.ask }));
    await settle();
    expect(within(screen.getByRole("dialog", { name: "Request review" })).getAllByText(sentence).length).toBeGreaterThan(0);
  });

  it("runs the panel's share-changes action when preparing finds no heads", async () => {
    const m = model({ heads: [head("repo-api", "github.com/acme/api", "c1")] });
    const { native } = drawPanel(m, decisionView());
    await settle();
    m.heads = [];
    fireEvent.click(screen.getByRole("button", { name: requestTexts.ask }));
    await settle();
    const asked = native.callsOf("review_query").map((c) => (c.args.query as { kind: string }).kind);
    expect(asked.filter((kind) => kind === "heads").length).toBe(2);
    expect(asked).toContain("repositories");
    expect(screen.queryByRole("dialog", { name: "Request review" })).toBeNull();
    expect(screen.getByRole("dialog", { name: sharingTexts.title })).toBeTruthy();
    expect(localStorage.getItem(requestDraftKey(identity, "t1"))).toBeNull();
  });

  it("says no code has been shared when preparing finds no heads and nothing offers sharing", async () => {
    const native = reviewNative(model());
    render(
      <RequestsSection native={native} view={decisionView()} task={task as never} active selection={undefined}
        onSelect={() => undefined} onView={() => undefined} onOpenCheckpoint={() => undefined} reading={null}
        hasHeads onShareChanges={null} onRecorded={() => undefined} />,
    );
    await settle();
    fireEvent.click(screen.getByRole("button", { name: requestTexts.ask }));
    await settle();
    const dialog = screen.getByRole("dialog", { name: "Request review" });
    expect(within(dialog).getByText(requestTexts.noHeads)).toBeTruthy();
    expect(within(dialog).getByRole("button", { name: requestTexts.refreshScope })).toBeTruthy();
    expect(localStorage.getItem(requestDraftKey(identity, "t1"))).toBeNull();
  });

  it("lists reply items first, earlier ones after, and selects the newest only when nothing was stored", async () => {
    const older = requestView({ id: "req-00000001", created_sequence: 2 });
    const newer = requestView({ id: "req-00000003", created_sequence: 9, task_version: 3 });
    const m = model({ requests: [newer, older], heads: [head("repo-api", "github.com/acme/api", "c1")] });
    drawPanel(m, decisionView());
    await settle();
    const select = screen.getByRole("combobox", { name: requestTexts.selector }) as HTMLSelectElement;
    expect(select.value).toBe("req-00000003");
    expect([...select.options].map((o) => o.value)).toEqual(["", "req-00000003", "req-00000001"]);
    expect(select.options[1]!.textContent).toMatch(/^Task v3 · Request req-0000 · /);
    cleanup();
    sessionStorage.setItem(`torvi-review-selection:${JSON.stringify([identity, "t1"])}`, "null");
    drawPanel(m, decisionView());
    await settle();
    expect((screen.getByRole("combobox", { name: requestTexts.selector }) as HTMLSelectElement).value).toBe("");
    expect(screen.getByText(requestTexts.showingLatest)).toBeTruthy();
  });

  it("shows the selected request's summary, frozen intent and scope", async () => {
    const view = requestView({
      repository_scope: [
        { disposition: "checkpoint", repository_id: "repo-api", repository_key: "github.com/acme/api", checkpoint_id: "c1",
          base_revision: rev("a"), head_revision: rev("1") },
        { disposition: "missing", repository_id: "repo-web", repository_key: "github.com/acme/web", reason: "Not pushed" },
      ],
      unresolved_repository_keys: [{ repository_key: "github.com/acme/docs", reason: "Not shared" }],
    }, { effective_decisions: [{ id: "d1", actor_user_id: other, decision: "approve" }] });
    drawPanel(model({ requests: [view] }), decisionView({
      feedback: [{ id: "f1", task_id: "t1", review_status: "open" }, { id: "f2", task_id: "t1", review_status: "resolved" }],
    }), { assignee_user_id: other });
    await settle();
    expect(screen.getByText("1 of 3 repositories included")).toBeTruthy();
    expect(screen.getByText(requestTexts.partialScope)).toBeTruthy();
    expect(screen.getByText("1 approval recorded · 0 accounts requested changes · Partial scope remains incomplete")).toBeTruthy();
    expect(screen.getByText("1 open thread · Thread resolution is separate from approval")).toBeTruthy();
    expect(screen.getByText(requestTexts.noBrief)).toBeTruthy();
    expect(screen.getByRole("button", { name: `Open github.com/acme/api checkpoint ${rev("1").slice(0, 8)}` })).toBeTruthy();
    // Each scope entry's reason stands apart from its words.
    expect([...document.querySelectorAll(".requested-checkpoints li")].slice(1).map((li) => li.textContent)).toEqual([
      "github.com/acme/web · Missing · Not pushed", "github.com/acme/docs · Identity unresolved · Not shared",
    ]);
    expect(screen.getByText(`Account ${other.slice(0, 8)} Approval recorded`)).toBeTruthy();
  });

  it("marks a checkpoint of the selected request's scope as requested", async () => {
    const m = model({ requests: [requestView()], heads: [head("repo-api", "github.com/acme/api", "c1")] });
    drawPanel(m, decisionView(), { assignee_user_id: other });
    await settle();
    fireEvent.click(screen.getByRole("button", { name: `Open github.com/acme/api checkpoint ${rev("1").slice(0, 8)}` }));
    await settle();
    const group = screen.getByRole("group", { name: "Selected checkpoint" });
    expect(group.querySelector(".section-eyebrow")?.textContent).toBe("Requested checkpoint");
    expect(screen.getByRole("button", { name: requestTexts.approve })).toBeTruthy();
  });
});
