import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, describe, expect, it } from "vitest";

import { fallbacks } from "../core/failures";
import { initialView, type ClientView } from "../core/view";
import { Deferred, FakeNative, flush } from "../testing/fake_native";
import { pageHolds } from "../testing/page_holds";
import { InvitationDialog } from "./invitation_dialog";
import { dialogTexts as t } from "./texts";

afterEach(cleanup);

const invited = "0b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f60";
const elsewhere = "9f9f9f9f-8d51-4f36-9a0e-5c1d2b3a4f60";
const invitation = { request_id: "5d0c2f8e-1111-4a2b-8c3d-4e5f60718293", server_url: "https://torvi.example.com" };
const previewed = { workspace_id: invited, workspace_name: "Studio", role: "member", expires_at: "2026-12-17T10:05:00Z" };

const reply = (change: Record<string, unknown> = {}) => ({
  invitation, preview: previewed, error: null, recovery: false, device_name: null, current_workspace_id: null, ...change,
});
const connected = (workspaceId: string, name: string | null = null): ClientView => ({
  ...initialView(), connection: "online", workspace_id: workspaceId, workspace_name: name,
});

interface Mounted {
  native: FakeNative;
  dismissed: number;
  joined: number;
}

async function mount(native: FakeNative, view: ClientView = initialView()): Promise<Mounted> {
  const mounted: Mounted = { native, dismissed: 0, joined: 0 };
  render(<InvitationDialog native={native} view={view} invitation={invitation}
    onDismiss={() => ++mounted.dismissed} onJoined={() => ++mounted.joined} />);
  await act(() => flush(10));
  return mounted;
}

const buttons = () => [...document.querySelectorAll("dialog button")].map((b) => b.getAttribute("aria-label") ?? b.textContent!.replace("↗", "").trim());
const title = () => document.querySelector("dialog h2")!.textContent;
const description = () => document.getElementById(document.querySelector("dialog")!.getAttribute("aria-describedby")!)!.textContent;
const deviceField = () => screen.queryByLabelText(t.deviceName) as HTMLInputElement | null;
const press = async (name: string) => {
  await act(async () => {
    screen.getByRole("button", { name }).click();
    await flush(10);
  });
};

describe("where this computer stands towards the invitation", () => {
  it.each([
    {
      name: "not connected, the invitation previewed",
      view: initialView(), preview: reply(),
      title: "Studio", description: t.bringWork, text: "Join as a member",
      buttons: [t.close, t.notNow, t.join], field: true,
    },
    {
      name: "not connected, the preview failed",
      view: initialView(), preview: reply({ preview: null, error: "This invitation has expired." }),
      title: t.fallbackTitle, description: t.bringWork, alert: "This invitation has expired.",
      buttons: [t.close, t.notNow, t.checkAgain], field: false,
    },
    {
      name: "connected to the invited workspace",
      view: connected(invited, "Studio"), preview: reply(),
      title: t.alreadyHereTitle, description: t.alreadyHere,
      buttons: [t.close, t.back], field: false,
    },
    {
      name: "connected to another named workspace",
      view: connected(elsewhere, "Platform"), preview: reply(),
      title: "Studio", description: t.currentStays, text: `${t.connectedTo}Platform. ${t.changeWorkspaces}`,
      buttons: [t.close, t.notNow], field: false,
    },
    {
      name: "connected to another workspace, the preview failed",
      view: connected(elsewhere), preview: reply({ preview: null, error: "The workspace service is unreachable." }),
      title: t.fallbackTitle, description: t.currentStays, text: `${t.savedWorkspace}${t.changeWorkspaces}`,
      buttons: [t.close, t.notNow, t.checkAgain], field: false,
    },
    {
      name: "a saved workspace found by the preview",
      view: initialView(), preview: reply({ current_workspace_id: elsewhere }),
      title: "Studio", description: t.currentStays, text: `${t.savedWorkspace}${t.changeWorkspaces}`,
      buttons: [t.close, t.notNow], field: false,
    },
    {
      name: "the invited workspace saved on this computer",
      view: initialView(), preview: reply({ current_workspace_id: invited }),
      title: t.alreadyHereTitle, description: t.alreadyHere,
      buttons: [t.close, t.back], field: false,
    },
    {
      name: "a recovery without a preview",
      view: initialView(), preview: reply({ preview: null, recovery: true, device_name: "Dana's laptop", error: "Unreachable." }),
      title: t.recoveryTitle, description: t.bringWork, text: t.recovery,
      buttons: [t.close, t.notNow, t.recover], field: true,
    },
  ])("$name", async (c) => {
    await mount(new FakeNative().answer("preview_invitation", { value: c.preview }), c.view);
    expect(title()).toBe(c.title);
    expect(description()).toBe(c.description);
    expect(buttons()).toEqual(c.buttons);
    expect(deviceField() !== null).toBe(c.field);
    if (c.text) expect(document.querySelector("dialog")!.textContent).toContain(c.text);
    const alerts = screen.queryAllByRole("alert").map((a) => a.textContent);
    expect(alerts).toEqual(c.alert ? [c.alert] : []);
    expect(document.querySelector("dialog")!.textContent).toContain(invitation.server_url);
  });
});

describe("the invitation dialog", () => {
  it("opens as a modal with focus on its close button and checks the invitation under its request id", async () => {
    const checking = new Deferred();
    const { native } = await mount(new FakeNative().answer("preview_invitation", checking));
    const dialog = document.querySelector("dialog")!;
    expect(dialog.open).toBe(true);
    expect(dialog.getAttribute("aria-labelledby")).toBe(dialog.querySelector("h2")!.id);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: t.close }));
    expect(screen.getByRole("status").textContent).toBe(t.checking);
    expect(native.callsOf("preview_invitation").map((c) => c.args)).toEqual([{ requestId: invitation.request_id }]);
    expect(pageHolds("invite=")).toBe(false);
    await act(async () => {
      checking.resolve(reply());
      await flush(10);
    });
    expect(deviceField()!.value).toBe(t.defaultDevice);
    expect(deviceField()!.maxLength).toBe(120);
  });

  it("keeps the pending device name for a recovery, not editable, and joins with it", async () => {
    const native = new FakeNative()
      .answer("preview_invitation", { value: reply({ recovery: true, device_name: "Dana's laptop" }) })
      .answer("join_invitation", { value: {} });
    const mounted = await mount(native);
    expect(deviceField()!.value).toBe("Dana's laptop");
    expect(deviceField()!.disabled).toBe(true);
    await press(t.recover);
    expect(native.callsOf("join_invitation").map((c) => c.args))
      .toEqual([{ requestId: invitation.request_id, deviceName: "Dana's laptop" }]);
    expect(mounted.joined).toBe(1);
  });

  it("joins with the trimmed name, and reports the join", async () => {
    const joining = new Deferred();
    const native = new FakeNative().answer("preview_invitation", { value: reply() }).answer("join_invitation", joining);
    const mounted = await mount(native);
    fireEvent.input(deviceField()!, { target: { value: "  " } });
    expect((screen.getByRole("button", { name: t.join }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.input(deviceField()!, { target: { value: "  Dana's laptop " } });
    await press(t.join);
    expect(native.callsOf("join_invitation").map((c) => c.args))
      .toEqual([{ requestId: invitation.request_id, deviceName: "Dana's laptop" }]);
    // During the join nothing dismisses it.
    expect(screen.getByRole("button", { name: t.joining })).toBeTruthy();
    expect((screen.getByRole("button", { name: t.close }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: t.notNow }) as HTMLButtonElement).disabled).toBe(true);
    expect(deviceField()!.disabled).toBe(true);
    fireEvent.keyDown(document.querySelector("dialog")!, { key: "Escape" });
    fireEvent(document.querySelector("dialog")!, new Event("cancel", { cancelable: true }));
    expect(mounted.dismissed).toBe(0);
    await act(async () => {
      joining.resolve({});
      await flush(10);
    });
    expect(mounted.joined).toBe(1);
  });

  it.each([
    ["keeps the typed name when the new preview carries none", null, "Studio desk"],
    ["takes the new preview's device name", "Dana's laptop", "Dana's laptop"],
  ])("after a refused join, shows its sentence, checks again and %s", async (_, carried, kept) => {
    const native = new FakeNative()
      .answer("preview_invitation", { value: reply() }, { value: reply({ device_name: carried }) })
      .answer("join_invitation", { failure: "This invitation was already used." });
    const mounted = await mount(native);
    fireEvent.input(deviceField()!, { target: { value: "Studio desk" } });
    await press(t.join);
    expect(screen.getByRole("alert").textContent).toBe("This invitation was already used.");
    expect(native.callsOf("preview_invitation")).toHaveLength(2);
    expect(deviceField()!.value).toBe(kept);
    expect(mounted.joined).toBe(0);
    expect((screen.getByRole("button", { name: t.join }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("dismisses on Escape, the close button and Not now, and leaves the dialog open itself", async () => {
    const mounted = await mount(new FakeNative().answer("preview_invitation", { value: reply() }));
    const dialog = document.querySelector("dialog")!;
    const escape = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
    dialog.dispatchEvent(escape);
    expect(escape.defaultPrevented).toBe(true);
    await press(t.close);
    await press(t.notNow);
    expect(mounted.dismissed).toBe(3);
    expect(dialog.open).toBe(true);
  });

  it("checks again with the fallback sentence for a failure without one", async () => {
    const native = new FakeNative()
      .answer("preview_invitation", { failure: new Error("channel") }, { value: reply() });
    await mount(native);
    expect(screen.getByRole("alert").textContent).toBe(fallbacks.invitationCheck);
    await press(t.checkAgain);
    expect(native.callsOf("preview_invitation")).toHaveLength(2);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(title()).toBe("Studio");
  });

  it("drops a check answered after the dialog went away and gives focus back", async () => {
    const opener = document.createElement("button");
    document.body.append(opener);
    opener.focus();
    const checking = new Deferred();
    const native = new FakeNative().answer("preview_invitation", checking);
    const view = render(<InvitationDialog native={native} view={initialView()} invitation={invitation}
      onDismiss={() => {}} onJoined={() => {}} />);
    await act(() => flush(10));
    expect(document.activeElement).not.toBe(opener);
    view.unmount();
    expect(document.activeElement).toBe(opener);
    await act(async () => {
      checking.resolve(reply({ device_name: "late" }));
      await flush(10);
    });
    expect(document.querySelector("dialog")).toBeNull();
    opener.remove();
  });
});
