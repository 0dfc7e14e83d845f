import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, describe, expect, it } from "vitest";

import { DesktopRoot } from "../core/root";
import { useRootState } from "../core/use_root";
import { Deferred, FakeNative, flush, passFrame } from "../testing/fake_native";
import { invitationCodePrefix, setupCodePrefix } from "./codes";
import { codeAccepted, serverAccepted } from "./connection_checks";
import { ConnectionForm } from "./connection_form";
import { formTexts } from "./texts";

afterEach(cleanup);

const hex = (n: number, digit = "a") => digit.repeat(n);
const inviteCode = invitationCodePrefix + hex(64);
const setupCode = setupCodePrefix + hex(64, "b");

function Host({ root, onDone }: { root: DesktopRoot; onDone?: (() => void) | undefined }) {
  const state = useRootState(root);
  return <ConnectionForm view={state.view} native={root.native} busy={state.busy}
    run={(command, args) => root.run(command, args)} onDone={onDone} />;
}

async function mount(native: FakeNative, onDone?: () => void) {
  const root = new DesktopRoot(native, (callback) => callback());
  const view = render(<Host root={root} onDone={onDone} />);
  await act(() => flush());
  return { root, view };
}

const field = (name: string) => screen.getByLabelText(name) as HTMLInputElement;
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

function type(name: string, value: string) {
  fireEvent.input(field(name), { target: { value } });
}

function fill(server: string, code: string, device = "Work laptop") {
  type("Workspace server", server);
  type("Invite code", code);
  type("Device name", device);
}

async function submit() {
  await act(async () => {
    fireEvent.submit(document.querySelector("form")!);
    await flush(10);
  });
}

describe("the server address check", () => {
  it.each([
    ["https://torvi.example.com", true],
    ["https://torvi.example.com:8443/", true],
    ["  https://torvi.example.com  ", true],
    ["http://localhost", true],
    ["http://localhost:8080/", true],
    ["http://127.0.0.1:4000", true],
    ["http://127.10.20.30", true],
    ["http://[::1]:4000/", true],
    ["http://10.0.0.1", false],
    ["http://torvi.example.com", false],
    ["http://127.example.com", false],
    ["https://torvi.example.com/api", false],
    ["https://torvi.example.com/?", false],
    ["https://torvi.example.com/?a=1", false],
    ["https://torvi.example.com/#x", false],
    ["https://user@torvi.example.com", false],
    ["https://user:secret@torvi.example.com", false],
    ["ftp://torvi.example.com", false],
    ["torvi.example.com", false],
    ["", false],
  ])("%s → %s", (text, accepted) => {
    expect(serverAccepted(text)).toBe(accepted);
  });

  it("refuses before any command, with its sentence", async () => {
    const native = new FakeNative().always("get_pending_enrollment", { value: null });
    await mount(native);
    fill("https://torvi.example.com/v1", inviteCode);
    await submit();
    expect(screen.getByRole("alert").textContent).toBe(formTexts.serverRefused);
    expect(native.names()).toEqual(["get_pending_enrollment"]);
  });
});

describe("the code check", () => {
  it.each([
    ["join", inviteCode, true],
    ["join", `  ${inviteCode}\n`, true],
    ["join", invitationCodePrefix + hex(63), false],
    ["join", invitationCodePrefix + hex(65), false],
    ["join", invitationCodePrefix + hex(63) + "A", false],
    ["join", setupCode, false],
    ["setup", setupCode, true],
    ["setup", inviteCode, false],
    ["setup", setupCodePrefix + "g" + hex(63), false],
  ] as const)("%s: %s → %s", (mode, code, accepted) => {
    expect(codeAccepted(code, mode)).toBe(accepted);
  });

  it("a malformed code shows the mode's sentence and takes focus to the code field", async () => {
    const native = new FakeNative().always("get_pending_enrollment", { value: null });
    await mount(native);
    fill("https://torvi.example.com", setupCode);
    await submit();
    expect(screen.getByRole("alert").textContent).toBe("Paste the complete invite code.");
    expect(document.activeElement).toBe(field("Invite code"));
    expect(native.callsOf("enroll_workspace")).toEqual([]);

    await act(() => button("Set up a workspace").click());
    type("Setup code", inviteCode);
    type("Workspace name", "Platform");
    await submit();
    expect(screen.getByRole("alert").textContent).toBe("Paste the complete setup code.");
  });

  it("sends trimmed values, the workspace name only in setup mode, and clears the code when done", async () => {
    let done = 0;
    const native = new FakeNative()
      .always("get_pending_enrollment", { value: null })
      .always("enroll_workspace", { value: { connection: "online" } });
    await mount(native, () => ++done);
    fill("  http://127.0.0.1:4000 ", ` ${inviteCode} `, "  Dana's laptop ");
    await submit();
    expect(native.callsOf("enroll_workspace")[0]!.args).toEqual({
      serverUrl: "http://127.0.0.1:4000", code: inviteCode, deviceName: "Dana's laptop",
    });
    expect(done).toBe(1);
    expect(field("Invite code").value).toBe("");

    await act(() => button("Set up a workspace").click());
    type("Setup code", setupCode);
    type("Workspace name", "  Platform ");
    expect(button("Create workspace").disabled).toBe(false);
    await submit();
    expect(native.callsOf("enroll_workspace")[1]!.args).toEqual({
      serverUrl: "http://127.0.0.1:4000", code: setupCode, deviceName: "Dana's laptop", workspaceName: "Platform",
    });
    // The code was never written anywhere but the form.
    expect(localStorage.length).toBe(0);
    expect(sessionStorage.length).toBe(0);
  });

  it("a mode change clears the code and the error and focuses the code field on the next frame", async () => {
    const native = new FakeNative().always("get_pending_enrollment", { value: null });
    await mount(native);
    fill("https://torvi.example.com", "tvi_inv_short");
    await submit();
    expect(screen.queryByRole("alert")).not.toBeNull();
    await act(() => button("Set up a workspace").click());
    expect(field("Setup code").value).toBe("");
    expect(screen.queryByRole("alert")).toBeNull();
    await act(passFrame);
    expect(document.activeElement).toBe(field("Setup code"));
    expect(field("Setup code").placeholder).toBe(`${setupCodePrefix}…`);
  });
});

describe("the pending enrollment", () => {
  it("unavailable recovery keeps submit disabled until the read succeeds again", async () => {
    const native = new FakeNative()
      .answer("get_pending_enrollment", { failure: "The pending connection could not be read." }, { value: null });
    await mount(native);
    expect(screen.getByRole("heading").textContent).toBe(formTexts.unavailableHeading);
    expect(screen.getByRole("alert").textContent).toBe("The pending connection could not be read.");
    fill("https://torvi.example.com", inviteCode);
    expect(button("Join workspace").disabled).toBe(true);
    await submit();
    expect(native.callsOf("enroll_workspace")).toEqual([]);

    await act(async () => {
      button(formTexts.reload).click();
    });
    await act(() => flush(10));
    expect(screen.queryByRole("heading")).toBeNull();
    expect(button("Join workspace").disabled).toBe(false);
  });

  it("a failure that is not a sentence shows the fallback, and a discard also lifts the lock", async () => {
    const native = new FakeNative()
      .answer("get_pending_enrollment", { failure: new Error("channel") })
      .answer("discard_pending_enrollment", { value: null });
    await mount(native);
    expect(screen.getByRole("alert").textContent).toBe(formTexts.recoveryLoadFailed);
    await act(() => button(formTexts.discard).click());
    await act(async () => {
      button(formTexts.discardConfirm).click();
      await flush(10);
    });
    fill("https://torvi.example.com", inviteCode);
    expect(button("Join workspace").disabled).toBe(false);
  });

  it.each([
    ["a list", []],
    ["a text", "pending"],
    ["a record without its server", { device_name: "Work laptop", workspace_name: null }],
    ["a record whose device name is a number", { server_url: "https://torvi.example.com", device_name: 7, workspace_name: null }],
  ])("a reply of another shape (%s) fails the read with its sentence", async (_name, value) => {
    const native = new FakeNative().answer("get_pending_enrollment", { value });
    await mount(native);
    expect(screen.getByText(formTexts.unavailableHeading)).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toBe(formTexts.recoveryLoadFailed);
    fill("https://torvi.example.com", inviteCode);
    expect(button("Join workspace").disabled).toBe(true);
  });

  it("a pending record locks server, device and mode but not the code, and reads Retry connection", async () => {
    const native = new FakeNative().always("get_pending_enrollment", {
      value: { server_url: "https://torvi.example.com", device_name: "Work laptop", workspace_name: "Platform" },
    });
    await mount(native);
    expect(screen.getByRole("heading").textContent).toBe(formTexts.pendingHeading);
    expect(screen.getByRole("status").textContent).toContain(formTexts.pendingText);
    // The record's workspace name makes it a setup.
    expect(field("Setup code").disabled).toBe(false);
    expect(field("Workspace server").value).toBe("https://torvi.example.com");
    expect(field("Workspace server").disabled).toBe(true);
    expect(field("Device name").disabled).toBe(true);
    expect(field("Workspace name").value).toBe("Platform");
    expect(field("Workspace name").disabled).toBe(true);
    expect(button("Join a workspace").disabled).toBe(true);
    expect(button("Set up a workspace").disabled).toBe(true);
    type("Setup code", setupCode);
    expect(button("Retry connection").disabled).toBe(false);
  });

  it("a failed enrollment reads the pending enrollment again and shows it as pending", async () => {
    const native = new FakeNative()
      .answer("get_pending_enrollment", { value: null },
        { value: { server_url: "https://torvi.example.com", device_name: "Work laptop", workspace_name: null } })
      .answer("enroll_workspace", { failure: "The connection could not be confirmed. Retry with the same code to recover this device." });
    const { root } = await mount(native);
    fill("https://torvi.example.com", inviteCode);
    await submit();
    expect(root.snapshot.error).toBe("The connection could not be confirmed. Retry with the same code to recover this device.");
    expect(screen.getByRole("heading").textContent).toBe(formTexts.pendingHeading);
    expect(button("Retry connection").disabled).toBe(false);
    expect(field("Invite code").value).toBe(inviteCode);
    expect(document.activeElement).toBe(field("Invite code"));
  });

  it("keeps what is typed while the pending enrollment is read, holding back only the submit", async () => {
    const reading = new Deferred();
    const native = new FakeNative().answer("get_pending_enrollment", reading);
    await mount(native);
    for (const name of ["Workspace server", "Invite code", "Device name"]) expect(field(name).disabled).toBe(false);
    expect(button("Set up a workspace").disabled).toBe(false);
    fill("https://torvi.example.com", inviteCode);
    expect(button("Join workspace").disabled).toBe(true);
    await act(async () => {
      reading.resolve(null);
      await flush(10);
    });
    expect(field("Workspace server").value).toBe("https://torvi.example.com");
    expect(field("Invite code").value).toBe(inviteCode);
    expect(field("Device name").value).toBe("Work laptop");
    expect(button("Join workspace").disabled).toBe(false);
  });

  it("a read answering after the form was rebuilt is dropped", async () => {
    const late = new Deferred();
    const native = new FakeNative().answer("get_pending_enrollment", late, { value: null });
    const first = await mount(native);
    first.view.unmount();
    await mount(native);
    await act(async () => {
      late.resolve({ server_url: "https://old.example.com", device_name: "Old", workspace_name: null });
      await flush(10);
    });
    expect(screen.queryByRole("heading")).toBeNull();
    expect(field("Workspace server").value).toBe("");
  });

  it("discard asks first; keeping it returns focus to the discard button", async () => {
    const native = new FakeNative()
      .always("get_pending_enrollment", {
        value: { server_url: "https://torvi.example.com", device_name: "Work laptop", workspace_name: null },
      })
      .answer("discard_pending_enrollment", { failure: 7 }, { value: null });
    await mount(native);
    await act(() => button(formTexts.discard).click());
    expect(screen.getByText(formTexts.discardQuestion)).not.toBeNull();
    button(formTexts.keep).focus();
    await act(() => button(formTexts.keep).click());
    await act(passFrame);
    expect(document.activeElement).toBe(button(formTexts.discard));

    await act(() => button(formTexts.discard).click());
    await act(async () => {
      button(formTexts.discardConfirm).click();
      await flush(10);
    });
    expect(screen.getByRole("alert").textContent).toBe(formTexts.discardFailed);
    await act(async () => {
      button(formTexts.discardConfirm).click();
      await flush(10);
    });
    expect(screen.queryByText(formTexts.pendingHeading)).toBeNull();
    expect(button("Join a workspace").disabled).toBe(false);
  });
});

describe("importing a device credential", () => {
  it("checks the server, runs connect_workspace with it trimmed and closes the host when done", async () => {
    let done = 0;
    const native = new FakeNative()
      .always("get_pending_enrollment", { value: null })
      .always("connect_workspace", { value: { connection: "disconnected" } });
    await mount(native, () => ++done);
    expect(screen.queryByRole("button", { name: formTexts.importCredential })).toBeNull();
    const details = document.querySelector("details")!;
    details.open = true;
    await act(() => {
      fireEvent(details, new Event("toggle"));
    });
    expect(button(formTexts.importCredential).disabled).toBe(true);
    type("Workspace server", "https://torvi.example.com/path");
    await act(async () => {
      button(formTexts.importCredential).click();
      await flush(10);
    });
    expect(screen.getByRole("alert").textContent).toBe(formTexts.serverRefused);
    type("Workspace server", " https://torvi.example.com ");
    await act(async () => {
      button(formTexts.importCredential).click();
      await flush(10);
    });
    expect(native.callsOf("connect_workspace").map((c) => c.args)).toEqual([{ serverUrl: "https://torvi.example.com" }]);
    expect(done).toBe(1);
  });

  it("every control is locked without native availability", async () => {
    await mount(new FakeNative(false));
    for (const control of document.querySelectorAll("button, input")) {
      expect((control as HTMLButtonElement).disabled).toBe(true);
    }
  });
});
