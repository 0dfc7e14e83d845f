import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { followMotion } from "../core/motion";
import type { ClientView } from "../core/view";
import { flush } from "../testing/fake_native";
import { connectedView, identity, me, other } from "../testing/frame_start";
import { MotionSource } from "../testing/motion_source";
import { answerMutation, model, reviewNative, type ReviewModel } from "../testing/review_requests_fixture";
import type { FeedbackItem } from "./inspector";
import { ThreadResolution } from "./thread_resolution";
import {
  draftOutOfDate, threadDraftKey, threadMutation, threadSendable, threadState, threadTexts as t, type CurrentResolution,
  type ThreadDraft,
} from "./thread_rules";

beforeEach(() => {
  followMotion(new MotionSource(true));
  localStorage.clear();
});
afterEach(() => cleanup());

const settle = async () => {
  for (let i = 0; i < 5; ++i) await act(() => flush(20));
};

const feedback = (extra: Partial<FeedbackItem> = {}): FeedbackItem => ({
  id: "f1", task_id: "t1", version: 2, body: "Please rename it", author_user_id: me, review_status: "open",
  resolution_version: 1, resolution_actor_user_id: null, ...extra,
});
const current = (extra: Partial<CurrentResolution> = {}): CurrentResolution => ({
  feedback_id: "f1", feedback_version: 2, resolution_version: 2, resolved: true, latest: { actor_user_id: other }, ...extra,
});

describe("the current resolution", () => {
  it.each([
    ["a matching read decides", feedback(), current(), { resolved: true, actor: other, resolutionVersion: 2 }],
    ["an equal resolution version decides", feedback({ resolution_version: 2 }), current(),
      { resolved: true, actor: other, resolutionVersion: 2 }],
    ["a lower resolution version is ignored", feedback({ resolution_version: 3, review_status: "open" }), current(),
      { resolved: false, actor: null, resolutionVersion: 3 }],
    ["another feedback version is ignored", feedback({ version: 3, review_status: "resolved", resolution_actor_user_id: me }),
      current(), { resolved: true, actor: me, resolutionVersion: 1 }],
    ["without a read the feedback decides", feedback({ review_status: "resolved" }), null,
      { resolved: true, actor: null, resolutionVersion: 1 }],
    ["an absent resolution version reads as 0", feedback({ resolution_version: undefined }), null,
      { resolved: false, actor: null, resolutionVersion: 0 }],
  ])("%s", (_name, f, c, expected) => {
    expect(threadState(f, c)).toEqual(expected);
  });

  const draft = (extra: Partial<ThreadDraft> = {}): ThreadDraft => ({
    operationId: "op-1", feedback: feedback(), resolutionVersion: 2, resolved: false, note: "", state: "editing", ...extra,
  });
  it.each([
    ["the same feedback and resolution", feedback(), current(), false],
    ["after a feedback edit", feedback({ version: 3 }), current(), true],
    ["after another resolution", feedback(), current({ resolution_version: 3 }), true],
  ])("a draft is out of date %s: %s", (_name, f, c, outOfDate) => {
    expect(draftOutOfDate(draft(), f, c)).toBe(outOfDate);
  });

  const context = { online: true, mayAct: true, busy: false, fresh: true, outOfDate: false, notRetained: false };
  it.each([
    ["a first send", {}, {}, true],
    ["a stale read", {}, { fresh: false }, false],
    ["an out-of-date draft", {}, { outOfDate: true }, false],
    ["offline", {}, { online: false }, false],
    ["a note of 4,097 bytes", { note: "x".repeat(4097) }, {}, false],
    ["a pending draft", { state: "pending" }, {}, false],
    ["a pending draft not retained", { state: "pending" }, { notRetained: true, fresh: false }, true],
  ])("sending %s", (_name, d, c, sendable) => {
    expect(threadSendable(draft(d as Partial<ThreadDraft>), { ...context, ...c })).toBe(sendable);
  });

  it("sends a note of blanks as null", () => {
    expect(threadMutation(draft({ note: "  \n" }))).toEqual({
      kind: "set_thread_resolution", feedback_id: "f1", feedback_version: 2, expected_resolution_version: 2,
      resolved: false, note: null,
    });
  });
});

const view = (extra: Partial<ClientView> = {}) => connectedView({ review_decision_version: 1, review_revision: 1, ...extra });

function draw(m: ReviewModel, v: ClientView, f: FeedbackItem = feedback()) {
  const native = reviewNative(m);
  const result = render(<ThreadResolution native={native} view={v} feedback={f} shown />);
  return { native, rerender: (nv: ClientView, nf: FeedbackItem = f, shown = true) =>
    result.rerender(<ThreadResolution native={native} view={nv} feedback={nf} shown={shown} />) };
}

describe("the thread resolution element", () => {
  it.each([
    ["the author", me, "member", true],
    ["an owner", other, "owner", true],
    ["a member who is neither", other, "member", false],
  ])("offers Resolve to %s: %s", async (_name, author, role, offered) => {
    draw(model(), view({ role }), feedback({ author_user_id: author }));
    await settle();
    expect(screen.getByText(t.open)).toBeTruthy();
    expect(!!screen.queryByRole("button", { name: t.resolve })).toBe(offered);
    expect(screen.getByText(t.history)).toBeTruthy();
  });

  it("resolves the thread, reads it again and reads Resolved by You", async () => {
    const m = model({ resolution: current({ resolution_version: 1, resolved: false, latest: null }) });
    const { native } = draw(m, view());
    await settle();
    const resolve = screen.getByRole("button", { name: t.resolve });
    resolve.focus();
    fireEvent.click(resolve);
    await settle();
    const dialog = screen.getByRole("dialog", { name: t.resolveTitle });
    expect(within(dialog).getByText("Feedback v2 · Resolution v1")).toBeTruthy();
    expect(document.activeElement).toBe(within(dialog).getByRole("textbox", { name: t.note }));
    const stored = JSON.parse(localStorage.getItem(threadDraftKey(identity, "f1"))!);
    expect(stored).toMatchObject({ resolutionVersion: 1, resolved: true, note: "", state: "editing" });

    answerMutation(native, { state: "confirmed", receipt: {} });
    m.resolution = current({ resolution_version: 2, resolved: true, latest: { actor_user_id: me } });
    fireEvent.click(within(dialog).getByRole("button", { name: t.resolveTitle }));
    await settle();
    expect(native.callsOf("mutate_review")[0]!.args.request).toEqual({
      kind: "set_thread_resolution", feedback_id: "f1", feedback_version: 2, expected_resolution_version: 1,
      resolved: true, note: null,
    });
    expect(screen.getByText(t.recorded)).toBeTruthy();
    expect(screen.getByText("Resolved by You")).toBeTruthy();
    expect(localStorage.getItem(threadDraftKey(identity, "f1"))).toBeNull();
  });

  it("closes its dialog when its tab is left, keeping the draft, and opens it only when asked again", async () => {
    const m = model({ resolution: current({ resolution_version: 1, resolved: false, latest: null }) });
    const { rerender } = draw(m, view());
    await settle();
    fireEvent.click(screen.getByRole("button", { name: t.resolve }));
    await settle();
    fireEvent.input(within(screen.getByRole("dialog", { name: t.resolveTitle })).getByRole("textbox", { name: t.note }),
      { target: { value: "Renamed" } });
    rerender(view(), feedback(), false);
    await settle();
    expect(screen.queryByRole("dialog")).toBeNull();
    rerender(view(), feedback(), true);
    await settle();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(JSON.parse(localStorage.getItem(threadDraftKey(identity, "f1"))!).note).toBe("Renamed");
    fireEvent.click(screen.getByRole("button", { name: t.resolve }));
    await settle();
    const dialog = screen.getByRole("dialog", { name: t.resolveTitle });
    expect((within(dialog).getByRole("textbox", { name: t.note }) as HTMLTextAreaElement).value).toBe("Renamed");
  });

  it("keeps an out-of-date draft from being sent after a feedback edit", async () => {
    const m = model({ resolution: current({ resolution_version: 1, resolved: false, latest: null }) });
    const { rerender } = draw(m, view());
    await settle();
    fireEvent.click(screen.getByRole("button", { name: t.resolve }));
    await settle();
    m.resolution = current({ feedback_version: 3, resolution_version: 1, resolved: false, latest: null });
    rerender(view(), feedback({ version: 3 }));
    await settle();
    const dialog = screen.getByRole("dialog", { name: t.resolveTitle });
    expect(within(dialog).getByText(t.feedbackChanged + t.retained)).toBeTruthy();
    expect((within(dialog).getByRole("button", { name: t.resolveTitle }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("shows a pending outcome's sentence and lists it in the saved thread actions", async () => {
    const m = model({ resolution: current({ resolution_version: 1, resolved: false, latest: null }) });
    const { native } = draw(m, view());
    await settle();
    fireEvent.click(screen.getByRole("button", { name: t.resolve }));
    await settle();
    const dialog = screen.getByRole("dialog", { name: t.resolveTitle });
    answerMutation(native, { state: "pending", error_code: "stale_thread_resolution" });
    fireEvent.click(within(dialog).getByRole("button", { name: t.resolveTitle }));
    await settle();
    const sentence = "This thread changed. Review its current version before starting a new action.";
    const saved = within(dialog).getByRole("region", { name: t.savedActions });
    expect(within(saved).getByText(sentence)).toBeTruthy();
    expect(within(saved).getByRole("button", { name: t.retryUnchanged })).toBeTruthy();
    expect(within(dialog).getByText(t.pending)).toBeTruthy();
    expect(JSON.parse(localStorage.getItem(threadDraftKey(identity, "f1"))!).state).toBe("pending");
  });

  it("takes the listed state for a stored draft when the saved thread actions load", async () => {
    const draft: ThreadDraft = {
      operationId: "op-9", feedback: feedback(), resolutionVersion: 1, resolved: true, note: "Done", state: "pending",
    };
    localStorage.setItem(threadDraftKey(identity, "f1"), JSON.stringify(draft));
    const m = model({ resolution: current({ resolution_version: 1, resolved: false, latest: null }) });
    const { native } = draw(m, view());
    native.always("review_operations_page", { value: { operations: [{
      operation_id: "op-9", state: "failed", task_id: "t1",
      request: { kind: "set_thread_resolution", feedback_id: "f1", feedback_version: 2, expected_resolution_version: 1, resolved: true },
    }], next_before: null } });
    await settle();
    fireEvent.click(screen.getByRole("button", { name: t.resolve }));
    await settle();
    expect(JSON.parse(localStorage.getItem(threadDraftKey(identity, "f1"))!).state).toBe("failed");
    expect(within(screen.getByRole("dialog", { name: t.resolveTitle })).getByText(t.failed)).toBeTruthy();
  });
});
