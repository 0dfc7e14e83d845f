import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, describe, expect, it } from "vitest";

import { Deferred, FakeNative, flush } from "../testing/fake_native";
import { SessionPicker, type SessionPickerProps } from "./session_picker";
import { inventoryOf, listing, rowAfterKey, rowState, rowTitle, sessionKey, tabStop, type Listed } from "./sessions";
import { pickerTexts as t } from "./texts";

afterEach(cleanup);

const session = (id: string, extra: Record<string, unknown> = {}) => ({
  session_id: id, name: `Session ${id}`, workspace: "/work/app", live: false, status: "recent", updated_at: 100, ...extra,
});
const inventory = (sessions: unknown[], extra: Record<string, unknown> = {}) =>
  ({ sessions, supported: true, truncated: false, note: "", ...extra });

describe("the session listing", () => {
  it("lists a session reported twice once, live first, newest next, then by key", () => {
    const claude = inventoryOf(inventory([
      session("old", { updated_at: 10 }), session("dup", { updated_at: 50 }), session("dup", { updated_at: 50 }),
      session("b-tie", { updated_at: 50 }), session("live", { live: true, updated_at: 1 }),
    ]));
    const codex = inventoryOf(inventory([session("dup", { updated_at: 50 }), session("new", { updated_at: 90 })]));
    const rows = listing({ claude_code: claude, codex }, "");
    expect(rows.map((r) => `${r.provider}:${r.session_id}`)).toEqual([
      "claude_code:live", "codex:new", "claude_code:b-tie", "claude_code:dup", "codex:dup", "claude_code:old",
    ]);
  });

  it.each([
    ["name", "SESSION OLD", ["old"]],
    ["folder", "other", ["new"]],
    ["session id", "ne", ["new"]],
    ["client name", "codex", ["new"]],
  ])("searches the %s", (_field, search, ids) => {
    const rows = listing({
      claude_code: inventoryOf(inventory([session("old")])),
      codex: inventoryOf(inventory([session("new", { name: null, workspace: "/other/new" })])),
    }, `  ${search} `);
    expect(rows.map((r) => r.session_id)).toEqual(ids);
  });

  it("takes no rows from an inventory that is not supported", () => {
    expect(listing({ claude_code: inventoryOf(inventory([session("a")], { supported: false })) }, "")).toEqual([]);
  });

  it.each([
    [{ name: "  Fix login  " }, "Fix login", "Recent"],
    [{ name: " ", workspace: "/work/site/" }, "site", "Recent"],
    [{ name: null, workspace: "" }, t.untitled, "Recent"],
    [{ status: "busy" }, "Session x", "Busy"],
    [{ status: "other", live: true }, "Session x", "Open"],
    [{ status: "other", live: false }, "Session x", "Recent"],
  ])("titles %j as %s, state %s", (extra, title, state) => {
    const row = inventoryOf(inventory([session("x", extra)])).sessions[0]!;
    expect([rowTitle(row), rowState(row)]).toEqual([title, state]);
  });

  it("walks only rows with an id, wrapping at both ends", () => {
    const rows = listing({ claude_code: inventoryOf(inventory([
      session("a", { updated_at: 3 }), session("", { updated_at: 2 }), session("c", { updated_at: 1 }),
    ])) }, "");
    const key = (id: string) => rows.find((r) => r.session_id === id)!.key;
    expect(rowAfterKey(rows, key("a"), "ArrowDown")).toBe(key("c"));
    expect(rowAfterKey(rows, key("c"), "ArrowRight")).toBe(key("a"));
    expect(rowAfterKey(rows, key("a"), "ArrowUp")).toBe(key("c"));
    expect(rowAfterKey(rows, key("c"), "Home")).toBe(key("a"));
    expect(rowAfterKey(rows, key("a"), "End")).toBe(key("c"));
    expect(rowAfterKey(rows, key("a"), "x")).toBeNull();
    expect(tabStop(rows, null)).toBe(key("a"));
    expect(tabStop(rows, key("c"))).toBe(key("c"));
    expect(tabStop(rows, sessionKey("codex", { session_id: "gone", workspace: "/" }))).toBe(key("a"));
  });
});

function picker(native: FakeNative, change: Partial<SessionPickerProps> = {}) {
  const chosen: Listed[] = [];
  let props: SessionPickerProps = {
    native, enabled: true, folder: "/work", scopeId: "t1", selectedKey: null, disabled: false, search: "",
    keepSearch: (search) => { props = { ...props, search }; },
    showSearch: () => rendered.rerender(<SessionPicker {...props} />),
    onChoose: (row) => { chosen.push(row); props = { ...props, selectedKey: row.key }; rendered.rerender(<SessionPicker {...props} />); },
    ...change,
  };
  const rendered = render(<SessionPicker {...props} />);
  return {
    chosen,
    async update(next: Partial<SessionPickerProps>) {
      props = { ...props, ...next };
      rendered.rerender(<SessionPicker {...props} />);
      await act(() => flush(10));
    },
  };
}

const radios = () => screen.queryAllByRole("radio");

describe("the session picker", () => {
  it("asks both clients at once for the folder, and keeps one client's failure to its own line", async () => {
    const claude = new Deferred();
    const native = new FakeNative().answer("discover_agent_sessions", claude, { failure: "Codex could not be found." });
    picker(native);
    await act(() => flush(10));
    expect(native.callsOf("discover_agent_sessions").map((c) => c.args)).toEqual([
      { request: { provider: "claude_code", workspace: "/work", name: null } },
      { request: { provider: "codex", workspace: "/work", name: null } },
    ]);
    expect(screen.getByRole("button", { name: t.refreshName }).textContent).toBe(t.reading);
    await act(async () => { claude.resolve(inventory([session("a")])); await flush(10); });
    expect(screen.getByText("Claude Code · 1")).toBeTruthy();
    expect(screen.getByText("Codex · unavailable").getAttribute("data-unavailable")).toBe("true");
    expect(screen.getByText(`Codex${t.unreadable}`)).toBeTruthy();
    expect(radios()).toHaveLength(1);
  });

  it("moves focus and the choice together, skipping a row without an id and wrapping around", async () => {
    const native = new FakeNative()
      .answer("discover_agent_sessions", { value: inventory([session("a", { updated_at: 3 }), session("", { updated_at: 2 })]) },
        { value: inventory([session("c", { updated_at: 1 })]) });
    const { chosen } = picker(native);
    await act(() => flush(10));
    const [first, blank, last] = radios();
    expect(blank!.getAttribute("aria-disabled")).toBe("true");
    expect(blank!.textContent).toContain(t.noId);
    expect(radios().map((r) => r.tabIndex)).toEqual([0, -1, -1]);
    first!.focus();
    await act(() => { fireEvent.keyDown(first!, { key: "ArrowDown" }); });
    expect(chosen.map((r) => r.session_id)).toEqual(["c"]);
    expect(document.activeElement).toBe(last);
    expect(last!.getAttribute("aria-checked")).toBe("true");
    expect(last!.tabIndex).toBe(0);
    await act(() => { fireEvent.keyDown(last!, { key: "ArrowDown" }); });
    expect(chosen.map((r) => r.session_id)).toEqual(["c", "a"]);
    expect(document.activeElement).toBe(first);
    await act(() => blank!.click());
    expect(chosen).toHaveLength(2);
  });

  it("empties both lists when the folder changes and reads them again", async () => {
    const late = new Deferred();
    const native = new FakeNative()
      .answer("discover_agent_sessions", { value: inventory([session("a")]) }, late,
        { value: inventory([session("b", { workspace: "/other" })]) }, { value: inventory([]) });
    const view = picker(native);
    await act(() => flush(10));
    expect(radios()).toHaveLength(1);
    await view.update({ folder: "/other" });
    expect(native.callsOf("discover_agent_sessions").at(-1)!.args).toEqual(
      { request: { provider: "codex", workspace: "/other", name: null } });
    expect(radios().map((r) => r.textContent)).toEqual([expect.stringContaining("Session b")]);
    // The earlier folder's reply arrives late and is dropped.
    await act(async () => { late.resolve(inventory([session("stale")])); await flush(10); });
    expect(radios()).toHaveLength(1);
  });

  it("shows an unsupported client's note and no rows of it, and says when nothing was found", async () => {
    const native = new FakeNative().answer("discover_agent_sessions",
      { value: inventory([session("a")], { supported: false, note: "Update Claude Code to list sessions." }) },
      { value: inventory([]) });
    picker(native);
    await act(() => flush(10));
    expect(radios()).toEqual([]);
    expect(screen.getByText("Claude Code: Update Claude Code to list sessions.")).toBeTruthy();
    expect(screen.getByText(t.none)).toBeTruthy();
  });

  it.each([
    ["without a folder", { folder: null }, t.noFolder],
    ["without native availability", { native: new FakeNative(false) }, t.noNative],
  ])("asks nothing %s", async (_name, change, text) => {
    const native = (change as { native?: FakeNative }).native ?? new FakeNative();
    picker(native, change);
    await act(() => flush(10));
    expect(native.callsOf("discover_agent_sessions")).toEqual([]);
    expect(screen.getByText(text)).toBeTruthy();
  });

  it("refreshes on request, and a press while reading does nothing", async () => {
    const first = new Deferred();
    const native = new FakeNative().answer("discover_agent_sessions", first, { value: inventory([]) })
      .always("discover_agent_sessions", { value: inventory([]) });
    picker(native);
    await act(() => flush(10));
    const refresh = screen.getByRole("button", { name: t.refreshName });
    await act(() => refresh.click());
    expect(native.callsOf("discover_agent_sessions")).toHaveLength(2);
    await act(async () => { first.resolve(inventory([])); await flush(10); });
    await act(() => refresh.click());
    await act(() => flush(10));
    expect(native.callsOf("discover_agent_sessions")).toHaveLength(4);
    expect(screen.getByText(t.none)).toBeTruthy();
  });
});
