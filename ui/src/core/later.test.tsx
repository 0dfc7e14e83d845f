import { act, cleanup, render, screen } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";

import { laterModule, type LaterModule } from "./later";

afterEach(cleanup);

type Texts = { text: string };

function reader(later: LaterModule<Texts>) {
  return function Reader({ name }: { name: string }) {
    const module = later.use();
    return <p>{`${name}: ${module ? module.text : "not yet"}`}</p>;
  };
}

describe("a module loaded later", () => {
  it("renders without it, then every reader with it once it arrives, from one load", async () => {
    let arrive: (module: Texts) => void = () => {};
    const importer = vi.fn(() => new Promise<Texts>((resolve) => { arrive = resolve; }));
    const later = laterModule(importer);
    const Reader = reader(later);
    render(<><Reader name="a" /><Reader name="b" /></>);
    expect(screen.getByText("a: not yet")).toBeTruthy();
    expect(screen.getByText("b: not yet")).toBeTruthy();
    expect(later.current()).toBeNull();

    await act(async () => arrive({ text: "in" }));
    expect(screen.getByText("a: in")).toBeTruthy();
    expect(screen.getByText("b: in")).toBeTruthy();
    expect(later.current()).toEqual({ text: "in" });
    expect(await later.load()).toBe(later.current());
    expect(importer).toHaveBeenCalledTimes(1);
  });

  it("gives a reader that starts once it is in the module at its first render", async () => {
    const later = laterModule(() => Promise.resolve({ text: "in" }));
    await later.load();
    const Reader = reader(later);
    const seen: string[] = [];
    const { container } = render(<Reader name="c" />);
    seen.push(container.textContent ?? "");
    expect(seen).toEqual(["c: in"]);
  });

  it("tries a failed load again at a reader's next render", async () => {
    const importer = vi.fn()
      .mockImplementationOnce(() => Promise.reject(new Error("not served")))
      .mockImplementation(() => Promise.resolve({ text: "in" }));
    const later = laterModule<Texts>(importer);
    const Reader = reader(later);
    const { rerender } = render(<Reader name="a" />);
    await act(async () => {});
    expect(screen.getByText("a: not yet")).toBeTruthy();
    expect(importer).toHaveBeenCalledTimes(1);
    expect(later.current()).toBeNull();

    rerender(<Reader name="a" />);
    await act(async () => {});
    expect(importer).toHaveBeenCalledTimes(2);
    expect(screen.getByText("a: in")).toBeTruthy();
  });
});
