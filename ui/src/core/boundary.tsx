// One screen's guard: a fault while drawing the screen replaces only that screen with a notice,
// so the frame, the sidebar and the other screens keep drawing (an error that reached the
// renderer's queue would stop every later redraw of the page). The screen is drawn again when
// one of its reset keys changes (a new view, the screen shown again) or on "Try again".
import { Component, type ComponentChildren } from "preact";

export const boundaryTexts = {
  failed: "This screen could not be shown. Try again, or open another screen.",
  retry: "Try again",
} as const;

interface BoundaryProps {
  // Compared one by one with the last render's; a change draws the screen again.
  resetKeys: readonly unknown[];
  children?: ComponentChildren;
}

interface BoundaryState {
  failed: boolean;
  keys: readonly unknown[];
}

const sameKeys = (a: readonly unknown[], b: readonly unknown[]) =>
  a.length === b.length && a.every((key, index) => Object.is(key, b[index]));

export class ScreenBoundary extends Component<BoundaryProps, BoundaryState> {
  override state: BoundaryState = { failed: false, keys: this.props.resetKeys };

  static override getDerivedStateFromError(): Partial<BoundaryState> {
    return { failed: true };
  }

  static override getDerivedStateFromProps(props: BoundaryProps, state: BoundaryState): Partial<BoundaryState> | null {
    return sameKeys(props.resetKeys, state.keys) ? null : { failed: false, keys: props.resetKeys };
  }

  override render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div class="screen-failure" role="alert">
        <p>{boundaryTexts.failed}</p>
        <button type="button" class="button" onClick={() => this.setState({ failed: false })}>{boundaryTexts.retry}</button>
      </div>
    );
  }
}
