// Reduced motion, followed live from the system's setting: while it is on, no animation of the
// page's own scripts starts and the running ones are cancelled. Every script animation of the
// interface goes through `animate` here.

export const reducedMotionQuery = "(prefers-reduced-motion: reduce)";

interface QuerySource {
  readonly matches: boolean;
  addEventListener(type: "change", listener: (event: { matches: boolean }) => void): void;
}

export class MotionPreference {
  private readonly running = new Set<Animation>();
  private reducedNow: boolean;

  constructor(source: QuerySource | null) {
    this.reducedNow = source?.matches ?? false;
    source?.addEventListener("change", (event) => {
      this.reducedNow = event.matches;
      if (event.matches) for (const animation of [...this.running]) animation.cancel();
    });
  }

  get reduced(): boolean {
    return this.reducedNow;
  }

  // Starts the animation unless motion is reduced (or the element cannot animate); null when
  // none started. A cancelled animation rejects its `finished`; callers treat that as its end.
  animate(element: Element, keyframes: Keyframe[], options: KeyframeAnimationOptions): Animation | null {
    if (this.reducedNow || typeof element.animate !== "function") return null;
    const animation = element.animate(keyframes, options);
    this.running.add(animation);
    const done = () => this.running.delete(animation);
    animation.finished.then(done, done);
    return animation;
  }
}

let preference: MotionPreference | null = null;

export function motion(): MotionPreference {
  if (!preference) {
    const query = typeof globalThis.matchMedia === "function"
      ? globalThis.matchMedia(reducedMotionQuery) : null;
    preference = new MotionPreference(query);
  }
  return preference;
}

// Follows another source from now on (the page keeps the system's; tests give their own).
export function followMotion(source: QuerySource | null): MotionPreference {
  preference = new MotionPreference(source);
  return preference;
}

export const entrance = "cubic-bezier(.2,.8,.2,1)";
export const exit = "cubic-bezier(.4,0,1,1)";

// The arrival of a new card, row or notice: once, when motion is allowed.
export function arrive(element: Element): Animation | null {
  return motion().animate(element, [
    { opacity: 0.45, transform: "translateY(4px)" },
    { opacity: 1, transform: "none" },
  ], { duration: 220, easing: entrance });
}
