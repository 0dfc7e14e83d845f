import { act, cleanup, render } from "@testing-library/preact";
import { useState } from "preact/hooks";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { followMotion } from "../core/motion";
import { holdAnimations, MotionSource } from "../testing/motion_source";
import { requestTexts } from "./request_texts";
import { ReviewDialog } from "./review_dialog";

let held: ReturnType<typeof holdAnimations>;
beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
  held = holdAnimations();
  followMotion(new MotionSource(false));
});
afterEach(() => {
  cleanup();
  held.restore();
  vi.useRealTimers();
});

// An opener that is never focused by its click (as in the desktop's web view), a dialog whose
// body shows its control only once `ready`, and a way to close it from outside.
function Host(props: { control: { set?: (open: boolean) => void; ready?: () => void } }) {
  const [open, setOpen] = useState(false);
  const [ready, setReady] = useState(false);
  const [opener, setOpener] = useState<HTMLElement | null>(null);
  props.control.set = setOpen;
  props.control.ready = () => setReady(true);
  return (
    <div>
      <p tabIndex={-1} id="elsewhere">Elsewhere</p>
      <button type="button" id="opener" onClick={(event) => { setOpener(event.currentTarget); setOpen(true); }}>Resolve</button>
      <ReviewDialog open={open} title="Resolve thread" opener={opener} onDismiss={() => setOpen(false)}>
        {ready ? <textarea aria-label="Resolution note" /> : <p role="status">Checking…</p>}
      </ReviewDialog>
    </div>
  );
}

const frames = async () => {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(50);
  });
};

describe("the review action dialog", () => {
  it("rises into place, focuses its body until a control appears, and returns focus to its opener", async () => {
    const control: { set?: (open: boolean) => void; ready?: () => void } = {};
    const view = render(<Host control={control} />);
    const dialog = view.container.querySelector("dialog")!;
    view.container.querySelector<HTMLElement>("#elsewhere")!.focus();
    act(() => view.container.querySelector<HTMLButtonElement>("#opener")!.click());
    expect(dialog.querySelector(".section-eyebrow")?.textContent).toBe(requestTexts.eyebrow);
    expect(dialog.querySelector(`button[aria-label="${requestTexts.close}"]`)).toBeTruthy();
    const opening = held.started[0]!;
    expect(opening.options.duration).toBe(170);
    expect(opening.keyframes[0]).toMatchObject({ opacity: 0, transform: "translateY(6px) scale(0.99)" });
    expect(document.activeElement).toBe(dialog.querySelector(".review-dialog-body"));
    act(() => control.ready!());
    expect(document.activeElement).toBe(dialog.querySelector("textarea"));

    // Asked for again while its closing plays, it opens once the closing ended.
    act(() => control.set!(false));
    act(() => control.set!(true));
    expect(dialog.getAttribute("data-closing")).toBe("true");
    await act(async () => {
      held.started[1]!.finish();
      await vi.advanceTimersByTimeAsync(0);
    });
    await frames();
    expect(dialog.open).toBe(true);
    expect(dialog.getAttribute("data-closing")).toBeNull();
    expect(held.started).toHaveLength(3);

    act(() => control.set!(false));
    await act(async () => {
      held.started[3]!.finish();
      await vi.advanceTimersByTimeAsync(0);
    });
    await frames();
    expect(dialog.open).toBe(false);
    expect(document.activeElement).toBe(view.container.querySelector("#opener"));
  });

  it("leaves focus where the reader put it while it closed", async () => {
    const control: { set?: (open: boolean) => void; ready?: () => void } = {};
    const view = render(<Host control={control} />);
    act(() => view.container.querySelector<HTMLButtonElement>("#opener")!.click());
    act(() => control.ready!());
    const elsewhere = view.container.querySelector<HTMLElement>("#elsewhere")!;
    // The reader moved focus out of the dialog before it closed.
    elsewhere.focus();
    act(() => control.set!(false));
    await act(async () => {
      held.started[1]!.finish();
      await vi.advanceTimersByTimeAsync(0);
    });
    await frames();
    expect(document.activeElement).toBe(elsewhere);
  });
});
