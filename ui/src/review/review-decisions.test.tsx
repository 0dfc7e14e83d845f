import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/preact";
import { useState } from "preact/hooks";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { followMotion } from "../core/motion";
import type { ClientView } from "../core/view";
import { flush, type FakeNative } from "../testing/fake_native";
import { connectedView, identity, me, other } from "../testing/frame_start";
import { MotionSource } from "../testing/motion_source";
import { answerMutation, model, requestView, reviewNative, type ReviewModel } from "../testing/review_requests_fixture";
import {
  coverageToken, decisionDraftKey, decisionMutation, noteValue, requestFlags, type FlagInputs,
} from "./request_rules";
import { requestTexts } from "./request_texts";
import { RequestsSection } from "./requests_section";

beforeEach(() => {
  followMotion(new MotionSource(true));
  sessionStorage.clear();
  localStorage.clear();
});
afterEach(() => cleanup());

const settle = async () => {
  for (let i = 0; i < 5; ++i) await act(() => flush(20));
};

describe("the flags of a loaded request", () => {
  const token = coverageToken(1, 3, 0, "req-00000001", "online");
  const base: FlagInputs = {
    decisionVersion: 1, connection: "online", userId: me, owner: true, assigneeId: other, taskVersion: 3,
    view: requestView(), loadedToken: token, token, readingCheckpoint: null, busy: false,
  };
  it.each([
    ["an owner who is not the assignee", {}, { mayRequest: true, mayDecide: true, canRecord: true }],
    ["the assignee", { owner: false, assigneeId: me }, { mayRequest: true, mayDecide: false, canRecord: false }],
    ["an owner who is the assignee", { assigneeId: me }, { mayRequest: true, mayDecide: false, canRecord: false }],
    ["a member who is not the assignee", { owner: false }, { mayRequest: false, mayDecide: true, canRecord: true }],
    ["a token that moved", { token: coverageToken(2, 3, 0, "req-00000001", "online") }, { current: false, canRecord: false }],
    ["offline", { connection: "offline" }, { current: false, canRecord: false }],
    ["reading a checkpoint outside the scope", { readingCheckpoint: "c9" }, { readingOutside: true, canRecord: false }],
    ["reading a requested checkpoint", { readingCheckpoint: "c1" }, { readingOutside: false, canRecord: true }],
    ["a newer task version", { taskVersion: 4 }, { taskVersionChanged: true, outside: true, canRecord: false }],
    ["coverage not current", { view: requestView({}, { coverage: { state: "stale" } }) }, { outside: true, canRecord: false }],
    ["busy", { busy: true }, { canRecord: false }],
    ["no decisions support", { decisionVersion: 0 }, { supported: false, canRecord: false }],
  ])("%s", (_name, change, expected) => {
    expect(requestFlags({ ...base, ...change } as FlagInputs)).toMatchObject(expected);
  });

  it("joins the coverage token's parts with colons", () => {
    expect(coverageToken(4, 3, 2, null, "online")).toBe("4:3:2::online");
  });

  it.each([["", null], ["   \n\t", null], ["Looks right\r\n", "Looks right\n"]])("a note %j is sent as %j", (note, sent) => {
    expect(noteValue(note)).toBe(sent);
    expect(decisionMutation({
      operationId: "op", request: requestView().request, decision: "approve", previous: null, note, state: "editing",
    }).note).toBe(sent);
  });
});

const task = { id: "t1", title: "First task", status: "todo", version: 3, assignee_user_id: other };
const view = (extra: Partial<ClientView> = {}) =>
  connectedView({ role: "owner", review_decision_version: 1, review_revision: 1, ...extra });

function drawSection(m: ReviewModel, v: ClientView, options: { reading?: string | null; assignee?: string } = {}) {
  const native = reviewNative(m);
  function Host() {
    const [selection, setSelection] = useState<string | null | undefined>(undefined);
    return (
      <RequestsSection native={native} view={v} task={{ ...task, assignee_user_id: options.assignee ?? other } as never}
        active selection={selection} onSelect={(id) => setSelection(id)} onView={() => undefined}
        onOpenCheckpoint={() => undefined} reading={options.reading ?? null} hasHeads onShareChanges={null}
        onRecorded={() => undefined} />
    );
  }
  render(<Host />);
  return native;
}

async function openApproval(native: FakeNative) {
  await settle();
  fireEvent.click(screen.getByRole("button", { name: requestTexts.approve }));
  await settle();
  void native;
  return screen.getByRole("dialog", { name: requestTexts.approve });
}

describe("account decisions", () => {
  it.each([
    ["the assignee", me, false],
    ["an owner who is not the assignee", other, true],
  ])("%s is offered Approve this request: %s", async (_name, assignee, offered) => {
    drawSection(model({ requests: [requestView()] }), view(), { assignee });
    await settle();
    expect(!!screen.queryByRole("button", { name: requestTexts.approve })).toBe(offered);
    expect(!!screen.queryByText(requestTexts.assignee)).toBe(!offered);
  });

  it("replaces the decision buttons while reading a checkpoint outside the request", async () => {
    drawSection(model({ requests: [requestView()] }), view(), { reading: "c9" });
    await settle();
    expect(screen.getByText(requestTexts.readingOutside)).toBeTruthy();
    expect(screen.queryByRole("button", { name: requestTexts.approve })).toBeNull();
    expect(screen.queryByRole("button", { name: requestTexts.requestChanges })).toBeNull();
  });

  it("sends a note of blanks as null and records the confirmed decision", async () => {
    const native = drawSection(model({ requests: [requestView()] }), view());
    const dialog = await openApproval(native);
    expect(document.activeElement).toBe(within(dialog).getByRole("textbox", { name: requestTexts.decisionNote }));
    fireEvent.input(within(dialog).getByRole("textbox", { name: requestTexts.decisionNote }), { target: { value: "   " } });
    answerMutation(native, { state: "confirmed", receipt: { decision_id: "d1" } });
    fireEvent.click(within(dialog).getByRole("button", { name: requestTexts.recordApproval }));
    await settle();
    const sent = native.callsOf("mutate_review")[0]!.args;
    expect(sent.request).toEqual({
      kind: "decide_review", request_id: "req-00000001", coverage_hash: "d".repeat(64),
      expected_previous_decision: null, decision: "approve", note: null,
    });
    expect(screen.getByText("Decision recorded by your account.")).toBeTruthy();
    expect(localStorage.getItem(decisionDraftKey(identity, "t1", "req-00000001", "approve"))).toBeNull();
  });

  const pendingSentence = "Confirmation is pending. Retry replays the original action unchanged.";
  it.each([
    ["pending without a code", { state: "pending" }, null, pendingSentence, "pending"],
    ["failed as stale_review_decision", { state: "failed", error_code: "stale_review_decision", error: "X" }, null,
      "Your account has a newer decision. Review it before creating a new decision draft.", "failed"],
    ["a failure whose operation is kept", { failure: "Cannot reach the workspace service. Changes remain on this device." },
      { value: { operation_id: "kept", state: "pending", request: { kind: "decide_review" } } }, null, "pending"],
    ["a failure whose operation is not kept", { failure: "Cannot reach the workspace service. Changes remain on this device." },
      { value: null }, requestTexts.notRetained, "pending"],
    ["a failure whose check fails", { failure: "Cannot reach the workspace service. Changes remain on this device." },
      { failure: "Torvi is shutting down." }, requestTexts.checkFailed, "pending"],
  ])("records %s", async (_name, outcome, lookup, sentence, draftState) => {
    const native = drawSection(model({ requests: [requestView()] }), view());
    const dialog = await openApproval(native);
    answerMutation(native, outcome);
    if (lookup) native.answer("review_operation", lookup as never);
    fireEvent.click(within(dialog).getByRole("button", { name: requestTexts.recordApproval }));
    await settle();
    if (sentence) expect(within(dialog).getByText(sentence)).toBeTruthy();
    expect(screen.queryByText("Decision recorded by your account.")).toBeNull();
    const stored = JSON.parse(localStorage.getItem(decisionDraftKey(identity, "t1", "req-00000001", "approve"))!);
    expect(stored.state).toBe(draftState);
    if (sentence === requestTexts.notRetained) {
      expect(within(dialog).getByRole("button", { name: requestTexts.retryOriginal })).toBeTruthy();
    }
  });

  it("keeps a decision draft from recording once the account's decision moved", async () => {
    const m = model({ requests: [requestView()] });
    const native = drawSection(m, view());
    const dialog = await openApproval(native);
    fireEvent.click(screen.getByRole("button", { name: "Close review dialog" }));
    await settle();
    m.requests = [requestView({}, { effective_decisions: [{ id: "d7", actor_user_id: me, decision: "changes_requested" }] })];
    cleanup();
    drawSection(m, view());
    const again = await openApproval(native);
    expect(within(again).getByText(/Your account has a newer recorded decision: changes requested\. Review it before/)).toBeTruthy();
    expect((within(again).getByRole("button", { name: requestTexts.recordApproval }) as HTMLButtonElement).disabled).toBe(true);
    void dialog;
  });
});
