import { cleanup, render } from "@testing-library/preact";
import { afterEach, describe, expect, it } from "vitest";

import { App } from "./app";
import { DesktopRoot } from "./core/root";
import { FakeNative } from "./testing/fake_native";

const browserRoot = () => new DesktopRoot(new FakeNative(false));

afterEach(cleanup);

describe("App", () => {
  it("opens with the drag strip as the frame's first element, hidden from assistive technology", () => {
    const { container } = render(<App root={browserRoot()} />);
    const frame = container.firstElementChild!;
    const strip = frame.firstElementChild!;
    expect(strip.className).toBe("native-titlebar");
    expect(strip.getAttribute("data-drag-region")).toBe("true");
    expect(strip.getAttribute("aria-hidden")).toBe("true");
    // Nothing inside: a press counts as a drag only on the strip itself.
    expect(strip.childNodes.length).toBe(0);
  });

  it("names the product with the full logo and the compact mark from the asset origin", () => {
    const { getByRole } = render(<App root={browserRoot()} />);
    const brand = [...getByRole("navigation", { name: "Workspace navigation" }).querySelectorAll(".brand img")];
    expect(brand.map((image) => [image.getAttribute("src"), image.getAttribute("alt")])).toEqual([
      ["/assets/brand/logo-lockup-dark.svg", "Torvi"],
      ["/assets/brand/logo-mark-dark.svg", "Torvi"],
    ]);
  });
});
