import { describe, expect, it, vi } from "vitest";

import { firstFaces, firstFacesLimitMs, firstFacesLoaded } from "./first_faces";

// A font set whose loads settle when the case says so.
function fontSet() {
  const settle = new Map<string, { resolve: () => void; reject: (reason: unknown) => void }>();
  return {
    settle,
    load: (font: string) => new Promise<FontFace[]>((resolve, reject) => {
      settle.set(font, { resolve: () => resolve([]), reject });
    }),
  };
}

describe("the first faces", () => {
  it("are in once every face has loaded or failed, and not before", async () => {
    const fonts = fontSet();
    let done = false;
    const loaded = firstFacesLoaded(fonts).then(() => { done = true; });
    expect([...fonts.settle.keys()]).toEqual(firstFaces);
    const [first, ...rest] = firstFaces;
    fonts.settle.get(first)!.reject(new Error("not served"));
    for (const face of rest.slice(0, -1)) fonts.settle.get(face)!.resolve();
    await Promise.resolve();
    await Promise.resolve();
    expect(done).toBe(false);
    fonts.settle.get(rest[rest.length - 1])!.resolve();
    await loaded;
    expect(done).toBe(true);
  });

  it("stop being waited for at the limit when a load never settles", async () => {
    vi.useFakeTimers();
    try {
      const fonts = fontSet();
      let done = false;
      const loaded = firstFacesLoaded(fonts).then(() => { done = true; });
      await vi.advanceTimersByTimeAsync(firstFacesLimitMs - 1);
      expect(done).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      await loaded;
      expect(done).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });

  it("are in at once where the page has no font set", async () => {
    await expect(firstFacesLoaded(undefined)).resolves.toBeUndefined();
  });
});
