import { act, cleanup, render, screen } from "@testing-library/preact";
import { useState } from "preact/hooks";
import { afterEach, describe, expect, it } from "vitest";

import { boundaryTexts, ScreenBoundary } from "./boundary";

afterEach(cleanup);

// Throws while drawing as long as `broken.now` holds.
const broken = { now: true };
function Screen({ count }: { count: number }) {
  if (broken.now) throw new TypeError("Cannot read properties of null (reading 'connections')");
  return <p>Screen {count}</p>;
}

let bump: () => void = () => {};
function Page({ resetKey }: { resetKey: string }) {
  const [count, setCount] = useState(0);
  bump = () => setCount((n) => n + 1);
  return (
    <>
      <nav>Sidebar {count}</nav>
      <ScreenBoundary resetKeys={[resetKey]}><Screen count={count} /></ScreenBoundary>
      <ScreenBoundary resetKeys={[resetKey]}><p>Other screen {count}</p></ScreenBoundary>
    </>
  );
}

describe("a screen's boundary", () => {
  it("shows its notice in place of a screen that fails, and the rest of the page keeps drawing", async () => {
    broken.now = true;
    const { rerender } = render(<Page resetKey="a" />);
    expect(screen.getByRole("alert").textContent).toContain(boundaryTexts.failed);
    expect(screen.getByText("Sidebar 0")).toBeTruthy();
    expect(screen.getByText("Other screen 0")).toBeTruthy();
    await act(() => bump());
    await act(() => bump());
    expect(screen.getByText("Sidebar 2")).toBeTruthy();
    expect(screen.getByText("Other screen 2")).toBeTruthy();

    // The same keys keep the notice; new keys draw the screen again.
    broken.now = false;
    await act(() => bump());
    expect(screen.queryByText("Screen 3")).toBeNull();
    rerender(<Page resetKey="b" />);
    expect(screen.getByText("Screen 3")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("draws the screen again on Try again", async () => {
    broken.now = true;
    render(<Page resetKey="a" />);
    broken.now = false;
    await act(() => screen.getByRole("button", { name: boundaryTexts.retry }).click());
    expect(screen.getByText("Screen 0")).toBeTruthy();
  });
});
