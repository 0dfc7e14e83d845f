// A reduced-motion setting for tests, switched by the test like the system's.
export class MotionSource {
  private listeners: ((event: { matches: boolean }) => void)[] = [];
  constructor(public matches: boolean) {}
  addEventListener(_type: "change", listener: (event: { matches: boolean }) => void): void {
    this.listeners.push(listener);
  }
  set(matches: boolean): void {
    this.matches = matches;
    for (const listener of this.listeners) listener({ matches });
  }
}

// An animation the test ends by hand (or never), recorded with its keyframes.
export class HeldAnimation {
  cancelled = false;
  private end!: () => void;
  private fail!: (reason: unknown) => void;
  readonly finished = new Promise<HeldAnimation>((resolve, reject) => {
    this.end = () => resolve(this);
    this.fail = reject;
  });
  constructor(readonly element: Element, readonly keyframes: Keyframe[], readonly options: KeyframeAnimationOptions) {
    this.finished.catch(() => {});
  }
  finish(): void {
    this.end();
  }
  cancel(): void {
    this.cancelled = true;
    this.fail(new DOMException("cancelled", "AbortError"));
  }
}

// Replaces Element.animate with held animations; returns them as they start.
export function holdAnimations(): { started: HeldAnimation[]; restore: () => void } {
  const started: HeldAnimation[] = [];
  const original = Element.prototype.animate;
  const originalList = Element.prototype.getAnimations;
  Element.prototype.animate = function (this: Element, keyframes: unknown, options: unknown) {
    const animation = new HeldAnimation(this, keyframes as Keyframe[], options as KeyframeAnimationOptions);
    started.push(animation);
    return animation as unknown as Animation;
  } as typeof Element.prototype.animate;
  Element.prototype.getAnimations = function (this: Element) {
    return started.filter((a) => a.element === this && !a.cancelled) as unknown as Animation[];
  };
  return {
    started,
    restore: () => {
      Element.prototype.animate = original;
      Element.prototype.getAnimations = originalList;
    },
  };
}
