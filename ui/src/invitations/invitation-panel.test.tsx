import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";

import { Deferred, FakeNative, flush, passFrame } from "../testing/fake_native";
import { connectedView, frameNative, startFrame } from "../testing/frame_start";
import { pageHolds } from "../testing/page_holds";
import { InvitationPanel } from "./invitation_panel";
import { copyRefused, panelTexts as t } from "./texts";

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const code = "tvinvite" + "c".repeat(64);
const link = `https://torvi.example.com/#invite=${code}`;
const active = { invite_id: "aaaaaaaa-0000-4000-8000-000000000001", state: "active", expires_at: "2026-12-20T10:05:00Z", created_at: "2026-12-13T10:05:00Z" };
const used = { invite_id: "bbbbbbbb-0000-4000-8000-000000000002", state: "used", expires_at: "2026-12-20T10:05:00Z", created_at: "2026-12-12T09:00:00Z" };
const created = { invite_id: "cccccccc-0000-4000-8000-000000000003", code, share_url: link, expires_at: "2026-12-17T10:05:00Z" };
const createdRecord = { invite_id: created.invite_id, state: "active", expires_at: created.expires_at, created_at: "2026-12-16T10:05:00Z" };

const list = (...invites: unknown[]) => ({ value: { invites } });

interface Mounted {
  native: FakeNative;
  mutations: boolean[];
  rerender: (props: { online?: boolean; disabled?: boolean }) => void;
  unmount: () => void;
}

async function mount(native: FakeNative, props: { online?: boolean; disabled?: boolean } = {}): Promise<Mounted> {
  const mutations: boolean[] = [];
  const element = (p: { online?: boolean; disabled?: boolean }) => (
    <InvitationPanel native={native} online={p.online ?? true} disabled={p.disabled ?? false}
      onMutation={(inFlight) => mutations.push(inFlight)} />
  );
  const view = render(element(props));
  await act(() => flush(10));
  return { native, mutations, rerender: (p) => view.rerender(element(p)), unmount: view.unmount };
}

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const press = async (name: string) => {
  await act(async () => {
    button(name).click();
    await flush(10);
  });
};

describe("the invitation panel's list", () => {
  it.each([
    ["a sentence", { failure: "The workspace service is unreachable." }, "The workspace service is unreachable."],
    ["no sentence", { failure: new Error("channel") }, t.loadFailed],
  ])("shows the first list's failure: %s", async (_, answer, shown) => {
    await mount(new FakeNative().answer("list_workspace_invites", answer));
    expect(screen.getByRole("alert").textContent).toBe(shown);
    expect(button(t.create).disabled).toBe(false);
  });

  it("lists the invitations in order, with a named Revoke only for an active one", async () => {
    await mount(new FakeNative().answer("list_workspace_invites", list(active, used)));
    const rows = [...document.querySelectorAll(".invitation-row")].map((row) => row.textContent);
    expect(rows[0]).toMatch(/^activeaaaaaaaa ·Expires .+Revoke$/);
    expect(rows[1]).toMatch(/^usedbbbbbbbb ·Created .+$/);
    expect(screen.getByRole("list", { name: t.recent })).toBeTruthy();
    expect(screen.getAllByRole("button", { name: /^Revoke invitation / }).map((b) => b.getAttribute("aria-label")))
      .toEqual(["Revoke invitation aaaaaaaa"]);
  });

  it("reads as loading until the list arrives, then empty; offline it asks to reconnect", async () => {
    const first = new Deferred();
    const panel = await mount(new FakeNative().answer("list_workspace_invites", first));
    expect(button(t.loading).disabled).toBe(true);
    expect(document.querySelector(".invitation-panel")!.getAttribute("aria-busy")).toBe("true");
    expect(pageHolds(t.empty)).toBe(false);
    await act(async () => {
      first.resolve({ invites: [] });
      await flush(10);
    });
    expect(pageHolds(t.empty)).toBe(true);
    panel.rerender({ online: false });
    expect(pageHolds(t.offline)).toBe(true);
    expect(button(t.create).disabled).toBe(true);
    expect(button(t.refresh).disabled).toBe(true);
    panel.rerender({ online: true, disabled: true });
    expect(button(t.create).disabled).toBe(true);
  });
});

describe("the invitation panel's actions", () => {
  it("runs one action at a time and reports a creation in flight until it ends", async () => {
    const creating = new Deferred();
    const native = new FakeNative()
      .answer("list_workspace_invites", list(active), list(createdRecord, active))
      .answer("create_workspace_invite", creating);
    const panel = await mount(native);
    await press(t.create);
    expect(panel.mutations).toEqual([true]);
    // The buttons are disabled, and a press that still lands starts nothing.
    expect(button(t.loading).disabled).toBe(true);
    await act(async () => {
      fireEvent.click(button(t.refresh));
      fireEvent.click(button("Revoke invitation aaaaaaaa"));
      await flush(10);
    });
    expect(native.names().filter((name) => name !== "listen")).toEqual(["list_workspace_invites", "create_workspace_invite"]);
    await act(async () => {
      creating.resolve(created);
      await flush(10);
    });
    expect(panel.mutations).toEqual([true, false]);
    expect(native.names()).toEqual(["list_workspace_invites", "create_workspace_invite", "list_workspace_invites"]);
    // The link is shown, its field focused with its whole text selected.
    const field = screen.getByLabelText(t.linkLabel) as HTMLInputElement;
    expect(field.value).toBe(link);
    expect(document.activeElement).toBe(field);
    expect(field.readOnly).toBe(true);
    expect([field.selectionStart, field.selectionEnd]).toEqual([0, link.length]);
    expect(document.querySelector(".invitation-share .field-help")!.textContent)
      .toMatch(new RegExp(`^${t.linkText} Expires .+\\.$`));
  });

  it("clears the share of a creation answered after the panel went away", async () => {
    const creating = new Deferred();
    const native = new FakeNative()
      .answer("list_workspace_invites", list())
      .answer("create_workspace_invite", creating)
      .always("clear_invite_share", { value: null });
    const panel = await mount(native);
    await press(t.create);
    panel.unmount();
    expect(panel.mutations).toEqual([true, false]);
    await act(async () => {
      creating.resolve(created);
      await flush(10);
    });
    expect(native.callsOf("clear_invite_share").map((c) => c.args)).toEqual([{ inviteId: created.invite_id }]);
    expect(native.callsOf("list_workspace_invites")).toHaveLength(1);
  });

  it("clears the share it holds when it goes away", async () => {
    const native = new FakeNative()
      .answer("list_workspace_invites", list(), list(createdRecord))
      .answer("create_workspace_invite", { value: created })
      .always("clear_invite_share", { value: null });
    const panel = await mount(native);
    await press(t.create);
    expect(native.callsOf("clear_invite_share")).toHaveLength(0);
    panel.unmount();
    expect(native.callsOf("clear_invite_share").map((c) => c.args)).toEqual([{ inviteId: created.invite_id }]);
  });

  it("drops the shared invitation when it is revoked, clears its share and focuses Create invitation", async () => {
    const native = new FakeNative()
      .answer("list_workspace_invites", list(), list(createdRecord))
      .answer("create_workspace_invite", { value: { ...created, share_url: null } })
      .answer("revoke_workspace_invite", list({ ...createdRecord, state: "revoked" }))
      .always("clear_invite_share", { value: null });
    const panel = await mount(native);
    await press(t.create);
    expect((screen.getByLabelText(t.codeLabel) as HTMLInputElement).value).toBe(code);
    await press(`Revoke invitation ${created.invite_id.slice(0, 8)}`);
    expect(panel.mutations).toEqual([true, false, true, false]);
    expect(native.callsOf("revoke_workspace_invite").map((c) => c.args)).toEqual([{ inviteId: created.invite_id }]);
    expect(native.callsOf("clear_invite_share").map((c) => c.args)).toEqual([{ inviteId: created.invite_id }]);
    expect(pageHolds(code)).toBe(false);
    expect(document.querySelector(".invitation-row")!.textContent).toMatch(/^revokedcccccccc ·Created /);
    await act(passFrame);
    expect(document.activeElement).toBe(button(t.create));
    // Nothing is held any more: going away clears nothing again.
    panel.unmount();
    expect(native.callsOf("clear_invite_share")).toHaveLength(1);
  });

  it.each([
    ["a sentence", { failure: "Only owners can manage invitations." }, "Only owners can manage invitations."],
    ["no sentence", { failure: 42 }, t.actionFailed],
  ])("shows a failed action's %s and ends its mutation", async (_, answer, shown) => {
    const native = new FakeNative().answer("list_workspace_invites", list()).answer("create_workspace_invite", answer);
    const panel = await mount(native);
    await press(t.create);
    expect(screen.getByRole("alert").textContent).toBe(shown);
    expect(panel.mutations).toEqual([true, false]);
    expect(button(t.create).disabled).toBe(false);
  });
});

describe("sharing an invitation", () => {
  async function sharing(native: FakeNative, reply: unknown = created) {
    native.answer("list_workspace_invites", list(), list(createdRecord))
      .answer("create_workspace_invite", { value: reply });
    const panel = await mount(native);
    await press(t.create);
    return panel;
  }

  it("leaves the page without the code once sharing is done, and focuses Create invitation", async () => {
    const native = new FakeNative().always("clear_invite_share", { value: null });
    await sharing(native);
    await act(async () => {
      (document.querySelector(".invitation-code summary") as HTMLElement).click();
      await flush(10);
    });
    const codeField = screen.getByLabelText(t.codeLabel) as HTMLInputElement;
    expect(codeField.value).toBe(code);
    await press(t.doneSharing);
    expect(native.callsOf("clear_invite_share").map((c) => c.args)).toEqual([{ inviteId: created.invite_id }]);
    expect(pageHolds(code)).toBe(false);
    expect(localStorage.length + sessionStorage.length).toBe(0);
    await act(passFrame);
    expect(document.activeElement).toBe(button(t.create));
  });

  it("says when the local draft could not be cleared", async () => {
    const native = new FakeNative().answer("clear_invite_share", { failure: "gone" });
    await sharing(native);
    await press(t.doneSharing);
    expect(screen.getByRole("alert").textContent).toBe(t.clearFailed);
  });

  it.each([
    ["link", created, link, t.copyLink],
    ["code", { ...created, share_url: null }, code, t.copyCode],
  ] as const)("copies the %s, reading Copied with the hidden status", async (_, reply, written, label) => {
    const writeText = vi.fn(() => Promise.resolve());
    vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText } });
    await sharing(new FakeNative(), reply);
    await press(label);
    expect(writeText).toHaveBeenCalledWith(written);
    expect(button(t.copied)).toBeTruthy();
    expect(screen.getByRole("status").textContent).toBe(t.copiedStatus);
  });

  it.each([
    ["link", created, t.copyLink, t.linkLabel, link.length],
    ["code", { ...created, share_url: null }, t.copyCode, t.codeLabel, code.length],
  ] as const)("on a refused copy of the %s, focuses and selects the field and says how to copy", async (kind, reply, label, fieldLabel, length) => {
    vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText: () => Promise.reject(new Error("denied")) } });
    await sharing(new FakeNative(), reply);
    (document.activeElement as HTMLElement).blur();
    await press(label);
    const field = screen.getByLabelText(fieldLabel) as HTMLInputElement;
    expect(document.activeElement).toBe(field);
    expect([field.selectionStart, field.selectionEnd]).toEqual([0, length]);
    expect(screen.getByRole("alert").textContent).toBe(copyRefused(kind));
    expect(button(label)).toBeTruthy();
  });
});

describe("the panel in the connection dialog", () => {
  it("shows for an owner and, while a creation runs, keeps the dialog open and Disconnect disabled", async () => {
    const creating = new Deferred();
    const fake = frameNative(connectedView({ role: "owner" }))
      .answer("list_workspace_invites", list(), list(createdRecord))
      .answer("create_workspace_invite", creating);
    await startFrame(fake);
    await act(async () => {
      document.querySelector<HTMLButtonElement>(".connection-control")!.click();
      await flush(10);
    });
    await act(() => flush(10));
    const dialog = document.querySelector("dialog")!;
    const disconnect = () => within(dialog).getByRole("button", { name: "Disconnect workspace" }) as HTMLButtonElement;
    expect(within(dialog).getByRole("heading", { name: t.heading })).toBeTruthy();
    await press(t.create);
    expect(disconnect().disabled).toBe(true);
    expect((within(dialog).getByRole("button", { name: "Close dialog" }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => {
      dialog.dispatchEvent(new Event("cancel", { cancelable: true }));
      await flush(10);
    });
    expect(dialog.getAttribute("data-closing")).toBeNull();
    await act(async () => {
      creating.resolve(created);
      await flush(10);
    });
    expect(disconnect().disabled).toBe(false);
  });

  it("is not shown to a member", async () => {
    await startFrame(frameNative(connectedView()));
    await act(async () => {
      document.querySelector<HTMLButtonElement>(".connection-control")!.click();
      await flush(10);
    });
    expect(screen.queryByRole("heading", { name: t.heading })).toBeNull();
  });
});
