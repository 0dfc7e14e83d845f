import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { holdAnimations, MotionSource } from "../testing/motion_source";
import { arrive, followMotion, MotionPreference } from "./motion";

let held: ReturnType<typeof holdAnimations>;
beforeEach(() => {
  held = holdAnimations();
});
afterEach(() => held.restore());

describe("reduced motion", () => {
  it("starts no animation while it is on and cancels running ones when it turns on", () => {
    const source = new MotionSource(false);
    const preference = new MotionPreference(source);
    const element = document.createElement("div");
    const running = preference.animate(element, [{ opacity: 0 }, { opacity: 1 }], { duration: 220 });
    expect(running).not.toBeNull();
    source.set(true);
    expect(held.started[0]!.cancelled).toBe(true);
    expect(preference.reduced).toBe(true);
    expect(preference.animate(element, [{ opacity: 0 }], { duration: 220 })).toBeNull();
    source.set(false);
    expect(preference.animate(element, [{ opacity: 0 }], { duration: 220 })).not.toBeNull();
  });

  it("leaves a finished animation alone when it turns on", async () => {
    const source = new MotionSource(false);
    const preference = new MotionPreference(source);
    preference.animate(document.createElement("div"), [], { duration: 1 });
    held.started[0]!.finish();
    await held.started[0]!.finished;
    await Promise.resolve();
    source.set(true);
    expect(held.started[0]!.cancelled).toBe(false);
  });

  it("plays the arrival from 0.45 opacity and 4 px lower over 220 ms, only with motion", () => {
    const source = new MotionSource(false);
    followMotion(source);
    arrive(document.createElement("li"));
    expect(held.started[0]!.keyframes).toEqual([
      { opacity: 0.45, transform: "translateY(4px)" },
      { opacity: 1, transform: "none" },
    ]);
    expect(held.started[0]!.options).toEqual({ duration: 220, easing: "cubic-bezier(.2,.8,.2,1)" });
    source.set(true);
    expect(arrive(document.createElement("li"))).toBeNull();
    expect(held.started).toHaveLength(1);
  });
});
