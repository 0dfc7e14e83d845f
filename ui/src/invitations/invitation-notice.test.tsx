import { act, cleanup, render, screen } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";

import { initialView } from "../core/view";
import { Deferred, FakeNative, flush } from "../testing/fake_native";
import { InvitationNotice } from "./invitation_notice";
import { dialogTexts, noticeTexts as t } from "./texts";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  document.querySelectorAll("dialog").forEach((dialog) => dialog.remove());
});

const first = { request_id: "5d0c2f8e-1111-4a2b-8c3d-4e5f60718293", server_url: "https://torvi.example.com" };
const second = { request_id: "7e1d3a9f-2222-4a2b-8c3d-4e5f60718293", server_url: "https://other.example.com" };
const inbox = (change: Record<string, unknown> = {}) => ({ invitation: null, ready: true, queued: 0, notice: null, ...change });
const preview = (invitation: typeof first) => ({
  invitation, preview: null, error: "Unreachable.", recovery: false, device_name: null, current_workspace_id: null,
});

function native(pending: unknown = { value: inbox() }): FakeNative {
  return new FakeNative()
    .answer("pending_invitation", pending as { value: unknown })
    .always("preview_invitation", { value: preview(first) });
}

async function mount(fake: FakeNative, busy = false) {
  const element = (b: boolean) => (
    <InvitationNotice native={fake} busy={b} view={initialView()} onJoined={() => {}} />
  );
  const view = render(element(busy));
  await act(() => flush(10));
  return { rerender: (b: boolean) => view.rerender(element(b)) };
}

const emit = async (fake: FakeNative, payload: unknown) => {
  await act(async () => {
    fake.emit("torvi://invitation", payload);
    await flush(10);
  });
};
const invitationDialog = () => document.querySelector("dialog.invitation-dialog");
const status = () => screen.queryByRole("status")?.textContent ?? null;

describe("the invitation notice follows the inbox", () => {
  it("applies the first read only when no event came while it was on its way", async () => {
    const reading = new Deferred();
    const fake = native(reading);
    await mount(fake);
    expect(fake.names()).toEqual(["listen", "pending_invitation"]);
    await emit(fake, inbox({ invitation: first, ready: false }));
    await act(async () => {
      reading.resolve(inbox());
      await flush(10);
    });
    expect(status()).toBe(t.received + t.restoring);
  });

  it.each([
    ["the subscription", (fake: FakeNative) => fake.answerListen("torvi://invitation", { failure: "no" })],
    ["the first read", (fake: FakeNative) => fake.answer("pending_invitation", { failure: "no" })],
  ])("says the links could not be loaded when %s fails", async (_, fail) => {
    const fake = new FakeNative();
    fail(fake);
    await mount(fake);
    expect(screen.getByRole("alert").textContent).toBe(t.loadFailed + t.dismiss);
  });

  it("shows the inbox's notice and dismisses it without a request id", async () => {
    const fake = native({ value: inbox({ notice: "This invitation link is incomplete or unsupported. Ask the workspace owner for a new link." }) })
      .answer("dismiss_invitation", { value: null })
      .answer("pending_invitation", { value: inbox() });
    await mount(fake);
    expect(screen.getByRole("alert").textContent).toContain("incomplete or unsupported");
    await act(async () => {
      screen.getByRole("button", { name: t.dismiss }).click();
      await flush(10);
    });
    expect(fake.callsOf("dismiss_invitation").map((c) => c.args)).toEqual([{ requestId: null }]);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("shows nothing without native availability, and never the queue's count", async () => {
    const absent = new FakeNative(false);
    const { container } = render(<InvitationNotice native={absent} busy={false} view={initialView()} onJoined={() => {}} />);
    expect(container.childNodes.length).toBe(0);
    expect(absent.calls).toEqual([]);
    cleanup();
    const fake = native({ value: inbox({ invitation: first, queued: 3, ready: false }) });
    await mount(fake);
    expect(document.body.textContent).not.toContain("3");
  });
});

describe("a notice raised while a dialog is open", () => {
  const refused = "This invitation link is incomplete or unsupported. Ask the workspace owner for a new link.";
  const modal = () => {
    const dialog = document.createElement("dialog");
    document.body.append(dialog);
    dialog.showModal();
    return dialog;
  };
  const alertHome = () => screen.getByRole("alert").parentElement?.parentElement;

  it("is drawn inside the dialog opened last, and back beside the frame once none is open", async () => {
    const fake = native();
    const { container } = render(<InvitationNotice native={fake} busy={false} view={initialView()} onJoined={() => {}} />);
    await act(() => flush(10));
    const lower = modal();
    const upper = modal();
    await emit(fake, inbox({ notice: refused }));
    expect(alertHome()).toBe(upper);
    expect(upper.querySelector(".dialog-notices [role=alert]")?.textContent).toBe(refused + t.dismiss);
    await act(async () => {
      upper.close();
      await flush(10);
    });
    expect(alertHome()).toBe(lower);
    // A dialog playing its closing no longer holds the notice.
    await act(async () => {
      lower.setAttribute("data-closing", "true");
      await flush(10);
    });
    expect(screen.getByRole("alert").closest("dialog")).toBeNull();
    expect(container.querySelector(".invitation-notice [role=alert]")?.textContent).toBe(refused + t.dismiss);
  });

  it("shows the waiting invitation's line inside the dialog that holds it back", async () => {
    const other = modal();
    await mount(native({ value: inbox({ invitation: first }) }));
    expect(other.querySelector("[role=status]")?.textContent).toBe(t.received + t.finishDialog);
    expect(invitationDialog()).toBeNull();
  });
});

describe("when the invitation dialog shows", () => {
  it("waits for another open dialog to close, on the page's own changes and no timer", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "setInterval", "requestAnimationFrame"] });
    const other = document.createElement("dialog");
    document.body.append(other);
    other.showModal();
    const fake = native({ value: inbox({ invitation: first }) });
    await mount(fake);
    expect(status()).toBe(t.received + t.finishDialog);
    expect(invitationDialog()).toBeNull();
    // Another dialog opening and closing meanwhile changes nothing while one is still open.
    const third = document.createElement("dialog");
    document.body.append(third);
    await act(async () => {
      third.setAttribute("open", "");
      await flush(10);
      third.remove();
      await flush(10);
    });
    expect(invitationDialog()).toBeNull();
    await act(async () => {
      other.close();
      await flush(10);
    });
    expect(invitationDialog()).not.toBeNull();
    expect(status()).toBe(dialogTexts.checking);
    expect(fake.callsOf("preview_invitation").map((c) => c.args)).toEqual([{ requestId: first.request_id }]);
  });

  it.each([
    ["the inbox is not ready", inbox({ invitation: first, ready: false }), false, t.received + t.restoring],
    ["the runner is busy", inbox({ invitation: first }), true, t.received + t.finishDialog],
  ])("holds back while %s", async (_, view, busy, shown) => {
    const fake = native({ value: view });
    const mounted = await mount(fake, busy);
    expect(invitationDialog()).toBeNull();
    expect(status()).toBe(shown);
    if (busy) {
      mounted.rerender(false);
      await act(() => flush(10));
      expect(invitationDialog()).not.toBeNull();
    }
  });

  it("closes while the runner is busy and tests the page again once it is idle", async () => {
    const fake = native({ value: inbox({ invitation: first }) });
    const mounted = await mount(fake);
    expect(invitationDialog()).not.toBeNull();
    mounted.rerender(true);
    await act(() => flush(10));
    expect(invitationDialog()).toBeNull();
    const other = document.createElement("dialog");
    document.body.append(other);
    other.showModal();
    mounted.rerender(false);
    await act(() => flush(10));
    expect(invitationDialog()).toBeNull();
    await act(async () => {
      other.remove();
      await flush(10);
    });
    expect(invitationDialog()).not.toBeNull();
  });

  it("builds a new dialog for a new front invitation and dismisses with the request id", async () => {
    const fake = native({ value: inbox({ invitation: first }) })
      .answer("dismiss_invitation", { value: null })
      .answer("pending_invitation", { value: inbox({ invitation: second }) });
    await mount(fake);
    const shown = invitationDialog();
    expect(shown).not.toBeNull();
    await act(async () => {
      screen.getByRole("button", { name: dialogTexts.notNow }).click();
      await flush(10);
    });
    await act(() => flush(10));
    expect(fake.callsOf("dismiss_invitation").map((c) => c.args)).toEqual([{ requestId: first.request_id }]);
    expect(invitationDialog()).not.toBeNull();
    expect(invitationDialog()).not.toBe(shown);
    expect(invitationDialog()!.textContent).toContain(second.server_url);
    expect(fake.callsOf("preview_invitation").map((c) => c.args.requestId)).toEqual([first.request_id, second.request_id]);
  });

  it("shows a failed dismissal's sentence", async () => {
    const fake = native({ value: inbox({ invitation: first }) })
      .answer("dismiss_invitation", { failure: "Wait for this join to finish before closing the invitation." });
    await mount(fake);
    await act(async () => {
      screen.getByRole("button", { name: dialogTexts.close }).click();
      await flush(10);
    });
    expect(screen.getAllByRole("alert").map((a) => a.textContent))
      .toContain("Wait for this join to finish before closing the invitation." + t.dismiss);
  });
});
