import { cleanup, render } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { useFieldBox } from "./field_box";

// jsdom lays nothing out: the field's height is given here, each read of it counted, and the
// observer reports when the test says the frame has been laid out.
let reads = 0;
let observed: (() => void)[] = [];

beforeEach(() => {
  reads = 0;
  observed = [];
  vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockImplementation(() => {
    reads += 1;
    return 38;
  });
  vi.stubGlobal("ResizeObserver", class {
    constructor(private readonly report: () => void) {}
    observe() {
      observed.push(() => this.report());
    }
    disconnect() {}
  });
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

function Box({ inItsFrame }: { inItsFrame: boolean }) {
  const box = useFieldBox<HTMLSpanElement>(inItsFrame);
  return <span data-testid="box" ref={box}><input aria-label="Field" /></span>;
}

const frameLaidOut = () => {
  for (const report of observed) report();
};

describe("the box a field sits in", () => {
  it.each([
    { inItsFrame: false, readsAtMount: 1, heightAtMount: "38px" },
    { inItsFrame: true, readsAtMount: 0, heightAtMount: "" },
  ])("in its frame $inItsFrame: $readsAtMount layout reads as it mounts, then the field's height", ({ inItsFrame, readsAtMount, heightAtMount }) => {
    const { getByTestId } = render(<Box inItsFrame={inItsFrame} />);
    const box = getByTestId("box");
    expect(reads).toBe(readsAtMount);
    expect(box.style.height).toBe(heightAtMount);
    frameLaidOut();
    expect(box.style.height).toBe("38px");
  });
});
