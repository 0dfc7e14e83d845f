import { act, cleanup, fireEvent, render } from "@testing-library/preact";
import { useState } from "preact/hooks";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { holdAnimations, MotionSource } from "../testing/motion_source";
import { Dialog, dialogMotions, type DialogMotion } from "./dialog";
import { followMotion } from "./motion";

let held: ReturnType<typeof holdAnimations>;
let source: MotionSource;
beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
  held = holdAnimations();
  source = new MotionSource(false);
  followMotion(source);
});
afterEach(() => {
  cleanup();
  held.restore();
  vi.useRealTimers();
});

interface HostProps {
  dismissible?: boolean;
  error?: string;
  initialFocus?: string;
  motion?: DialogMotion;
  onDismiss?: () => void;
  onClosed?: () => void;
}

// A page with an opener button and a dialog it opens; `close` closes it from outside.
function Host(props: HostProps & { control: { close?: () => void } }) {
  const [open, setOpen] = useState(false);
  const [mounted, setMounted] = useState(false);
  props.control.close = () => setOpen(false);
  return (
    <div>
      <button type="button" id="opener" onClick={() => { setMounted(true); setOpen(true); }}>Open</button>
      {mounted ? (
        <Dialog open={open} title="Rename task" dismissible={props.dismissible ?? true}
          error={props.error} initialFocus={props.initialFocus} motion={props.motion}
          onDismiss={() => { props.onDismiss?.(); setOpen(false); }}
          onClosed={() => { props.onClosed?.(); setMounted(false); }}
          actions={<button type="submit" class="button primary">Save</button>}>
          <form method="dialog" id="form"><input id="title" aria-label="Title" /></form>
          <button type="button" id="inner">Inner</button>
        </Dialog>
      ) : null}
    </div>
  );
}

function openHost(props: HostProps = {}) {
  const control: { close?: () => void } = {};
  const view = render(<Host {...props} control={control} />);
  const opener = view.container.querySelector<HTMLButtonElement>("#opener")!;
  opener.focus();
  act(() => opener.click());
  const dialog = () => view.container.querySelector("dialog");
  return { ...view, control, opener, dialog };
}

describe("the modal dialog", () => {
  it("opens as modal, labelled by its heading, with the close button and the error line", () => {
    const { dialog, getByRole } = openHost({ error: "The name is taken." });
    expect(dialog()!.open).toBe(true);
    const heading = dialog()!.querySelector("h2")!;
    expect(heading.textContent).toBe("Rename task");
    expect(dialog()!.getAttribute("aria-labelledby")).toBe(heading.id);
    expect(getByRole("button", { name: "Close dialog" })).toBeTruthy();
    expect(getByRole("alert").textContent).toBe("The name is taken.");
  });

  it("focuses the named element, else the first focusable one", () => {
    const named = openHost({ initialFocus: "#title" });
    expect(document.activeElement!.id).toBe("title");
    named.unmount();
    openHost();
    expect(document.activeElement!.getAttribute("aria-label")).toBe("Close dialog");
  });

  it("animates its opening with its own timing and offset", () => {
    openHost({ motion: dialogMotions.invitation });
    expect(held.started[0]!.keyframes[0]).toEqual({ opacity: 0, transform: "translateY(8px) scale(0.985)" });
    expect(held.started[0]!.options).toMatchObject({ duration: 190, easing: "cubic-bezier(.2,.8,.2,1)" });
    cleanup();
    held.started.length = 0;
    openHost();
    expect(held.started[0]!.keyframes[0]).toEqual({ opacity: 0, transform: "translateY(8px) scale(0.995)" });
    expect(held.started[0]!.options).toMatchObject({ duration: 220 });
  });

  it("closes on Escape and on a click outside its box only while dismissible", () => {
    const onDismiss = vi.fn();
    const fixed = openHost({ dismissible: false, onDismiss });
    fireEvent(fixed.dialog()!, new Event("cancel", { cancelable: true }));
    fireEvent.click(fixed.dialog()!, { clientX: -50, clientY: -50 });
    expect(onDismiss).not.toHaveBeenCalled();
    expect(fixed.getByRole("button", { name: "Close dialog" }).hasAttribute("disabled")).toBe(true);
    fixed.unmount();

    const loose = openHost({ onDismiss });
    const escape = new Event("cancel", { cancelable: true });
    act(() => { loose.dialog()!.dispatchEvent(escape); });
    expect(escape.defaultPrevented).toBe(true);
    expect(onDismiss).toHaveBeenCalledTimes(1);
  });

  it("marks itself closing, swallows clicks, closes when its closing ends and gives focus back on the next frame", async () => {
    const onClosed = vi.fn();
    const inner = vi.fn();
    const { dialog, control, opener } = openHost({ onClosed });
    dialog()!.querySelector("#inner")!.addEventListener("click", inner);
    act(() => control.close!());
    expect(dialog()!.getAttribute("data-closing")).toBe("true");
    expect(dialog()!.open).toBe(true);
    act(() => (dialog()!.querySelector("#inner") as HTMLButtonElement).click());
    expect(inner).not.toHaveBeenCalled();
    const closing = held.started[1]!;
    expect(closing.keyframes[1]).toEqual({ opacity: 0, transform: "translateY(4px) scale(0.995)" });
    expect(closing.options).toMatchObject({ duration: 160, easing: "cubic-bezier(.4,0,1,1)" });
    await act(async () => {
      closing.finish();
      await closing.finished;
    });
    expect(onClosed).toHaveBeenCalledTimes(1);
    expect(dialog()).toBeNull();
    expect(document.activeElement).not.toBe(opener);
    act(() => { vi.advanceTimersToNextFrame(); });
    expect(document.activeElement).toBe(opener);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("closes after 280 ms when its closing's end is never reported", () => {
    const onClosed = vi.fn();
    const { control } = openHost({ onClosed });
    act(() => control.close!());
    act(() => { vi.advanceTimersByTime(279); });
    expect(onClosed).not.toHaveBeenCalled();
    act(() => { vi.advanceTimersByTime(1); });
    expect(onClosed).toHaveBeenCalledTimes(1);
    act(() => { vi.runAllTimers(); });
    expect(vi.getTimerCount()).toBe(0);
  });

  it("leaves no timer when it leaves the page during its closing", () => {
    const onClosed = vi.fn();
    const { control, unmount } = openHost({ onClosed });
    act(() => control.close!());
    expect(vi.getTimerCount()).toBe(1);
    unmount();
    expect(vi.getTimerCount()).toBe(0);
    expect(onClosed).not.toHaveBeenCalled();
  });

  it("leaves focus alone when another dialog is open or the opener left", () => {
    const { control, opener, container } = openHost();
    source.set(true);
    const other = document.createElement("dialog");
    container.appendChild(other);
    other.showModal();
    act(() => control.close!());
    act(() => { vi.advanceTimersToNextFrame(); });
    expect(document.activeElement).not.toBe(opener);
    other.remove();

    const second = openHost();
    act(() => second.control.close!());
    second.opener.remove();
    act(() => { vi.advanceTimersToNextFrame(); });
    expect(document.activeElement).not.toBe(second.opener);
  });

  it("opens and closes at once under reduced motion, leaving no timer", () => {
    source.set(true);
    const onClosed = vi.fn();
    const { dialog, control, opener } = openHost({ onClosed });
    expect(dialog()!.open).toBe(true);
    expect(held.started).toEqual([]);
    act(() => control.close!());
    expect(onClosed).toHaveBeenCalledTimes(1);
    expect(dialog()).toBeNull();
    act(() => { vi.advanceTimersToNextFrame(); });
    expect(document.activeElement).toBe(opener);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("closes at once when reduced motion turns on during its closing", async () => {
    const onClosed = vi.fn();
    const { control } = openHost({ onClosed });
    act(() => control.close!());
    await act(async () => {
      source.set(true);
      await Promise.resolve();
      await Promise.resolve();
    });
    expect(onClosed).toHaveBeenCalledTimes(1);
    expect(vi.getTimerCount()).toBeLessThanOrEqual(1);
    act(() => { vi.runAllTimers(); });
    expect(vi.getTimerCount()).toBe(0);
  });
});
