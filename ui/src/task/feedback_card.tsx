// One saved feedback entry as the discussion and the review inspector show it, with its
// delivery state against the task's first agent binding.
import { fullDateTime, shortDateTime } from "../core/dates";
import { shortId } from "../core/labels";
import type { DesktopRoot } from "../core/root";
import { list, type ClientView } from "../core/view";
import { profileKey } from "../core/profile";
import { FeedbackImages } from "./feedback_images";
import type { FeedbackItem } from "./inspector";
import { ThreadResolution } from "./thread_resolution";

interface Binding {
  id?: unknown;
  task_id?: unknown;
  generation?: unknown;
  session_id?: unknown;
}

interface Delivery {
  feedback_id?: unknown;
  feedback_version?: unknown;
  binding_id?: unknown;
  binding_generation?: unknown;
  session_id?: unknown;
  state?: unknown;
}

export interface DeliveryState {
  label: string;
  detail: string;
}

export const deliveryStates = {
  acknowledged: {
    label: "Model acknowledged",
    detail: "The model explicitly acknowledged this version. A fix and reviewer acceptance are separate.",
  },
  provided: {
    label: "Context provided",
    detail: "The request reached the agent client. Explicit model acknowledgment is still pending.",
  },
  queued: {
    label: "Queued for delivery",
    detail: "Waiting for the assigned session to retrieve this version. No model acknowledgment has been recorded.",
  },
  none: {
    label: "No delivery assigned",
    detail: "Saved feedback is available to the team. This version has no delivery to the current task assignment.",
  },
} as const satisfies Record<string, DeliveryState>;

// The deliveries of this feedback version to the task's first binding (its id, generation and
// session), superseded ones left out, decide the state.
export function deliveryState(view: ClientView, feedback: FeedbackItem): DeliveryState {
  const binding = list<Binding>(view, "bindings").find((b) => b?.task_id === feedback.task_id);
  if (!binding) return deliveryStates.none;
  const deliveries = list<Delivery>(view, "deliveries").filter((d) =>
    d?.feedback_id === feedback.id && d.feedback_version === feedback.version && d.binding_id === binding.id &&
    d.binding_generation === binding.generation && d.session_id === binding.session_id && d.state !== "superseded");
  if (deliveries.some((d) => d.state === "acknowledged")) return deliveryStates.acknowledged;
  if (deliveries.some((d) => d.state === "provided")) return deliveryStates.provided;
  if (deliveries.length > 0) return deliveryStates.queued;
  return deliveryStates.none;
}

export function authorLabel(authorId: unknown, userId: string | null): string {
  if (typeof authorId !== "string" || authorId === "") return "Team feedback";
  return authorId === userId ? "You" : `Account ${shortId(authorId)}`;
}

// The creation time as a short local date and time, and in full; none when it does not parse.
export function createdTimes(created: unknown, locale?: string): { short: string; full: string } | null {
  const short = shortDateTime(created, locale);
  const full = fullDateTime(created, locale);
  return short !== null && full !== null ? { short, full } : null;
}

const text = (value: unknown) => (typeof value === "string" ? value : "");
const num = (value: unknown) => (typeof value === "number" ? value : null);

// The code anchor's button text and tooltip, made of the parts the anchor holds: a stored
// anchor may lack some, and a missing part leaves no empty separator behind. The path is the
// commented side's, else the file's other path.
export function codeAnchorText(anchor: NonNullable<FeedbackItem["anchor"]>): { text: string; title: string } {
  const old = anchor.side === "old";
  const path = text(old ? anchor.old_path : anchor.new_path) || text(old ? anchor.new_path : anchor.old_path);
  const start = num(anchor.line_start);
  const end = num(anchor.line_end);
  const side = anchor.side === "old" || anchor.side === "new" ? anchor.side : "";
  const lines = side === "" || start === null ? ""
    : `${side} lines ${end !== null && end !== start ? `${start}–${end}` : start}`;
  const comparison = anchor.comparison === "previous" ? "Since previous checkpoint" : "All task changes";
  const revision = text(old ? anchor.base_revision : anchor.head_revision).slice(0, 8);
  const base = text(anchor.base_revision);
  const head = text(anchor.head_revision);
  const checkpoint = text(anchor.checkpoint_id);
  return {
    text: [path, lines, comparison, revision, "Open original code"].filter((part) => part !== "").join(" · "),
    title: [checkpoint ? `Checkpoint ${checkpoint}` : "", base && head ? `${base} → ${head}` : base || head]
      .filter((part) => part !== "").join(" · "),
  };
}

export interface FeedbackCardProps {
  root: DesktopRoot;
  feedback: FeedbackItem;
  view: ClientView;
  inspector?: boolean;
  // The tab holding the card shows; leaving it closes the resolution's dialog.
  shown: boolean;
  disclosed: boolean;
  onDisclosure: (open: boolean) => void;
  onOpenOriginal: (feedback: FeedbackItem, opener: Element) => void;
  cardRef?: ((element: HTMLElement | null) => void) | undefined;
}

export function FeedbackCard({
  root, feedback, view, inspector, shown, disclosed, onDisclosure, onOpenOriginal, cardRef,
}: FeedbackCardProps) {
  const author = authorLabel(feedback.author_user_id, view.user_id);
  const version = num(feedback.version) ?? 0;
  const times = createdTimes(feedback.created_at);
  const anchor = feedback.anchor ?? null;
  const anchorTask = text(anchor?.task_id) || feedback.task_id;
  const anchorVersion = num(anchor?.task_version);
  const release = anchor?.kind === "release_task" && typeof anchor.release_id === "string" && num(anchor.plan_version) !== null
    ? { id: anchor.release_id, plan: num(anchor.plan_version)! } : null;
  const code = anchor?.kind === "code" ? codeAnchorText(anchor) : null;
  const delivery = deliveryState(view, feedback);
  return (
    <article class="feedback-card" tabIndex={-1} data-feedback-id={feedback.id}
      data-inspector={inspector ? "true" : undefined} aria-label={`${author}, version ${version}`} ref={cardRef ?? null}>
      <header class="card-header">
        <span class="card-author">{author}</span>
        <span class="pill">v{version}</span>
        {times ? <time class="card-time" title={times.full}>{times.short}</time> : null}
      </header>
      <p class="card-anchor">
        Task <span class="mono">{shortId(anchorTask)}</span>
        {anchorVersion !== null ? ` · version ${anchorVersion}` : ""}
        {release ? <span title={`Release ${release.id} · plan ${release.plan}`}> · Release plan {release.plan}</span> : null}
      </p>
      {code ? (
        <button type="button" class="text-button code-anchor" title={code.title}
          onClick={(event) => onOpenOriginal(feedback, event.currentTarget)}>{code.text}</button>
      ) : null}
      <p class="card-body">{text(feedback.body)}</p>
      <FeedbackImages root={root} view={view} feedback={feedback} />
      <div class="card-resolution-slot">
        <ThreadResolution key={JSON.stringify([profileKey(view), feedback.id])} native={root.native} view={view}
          feedback={feedback} shown={shown} onOpenOriginal={onOpenOriginal} />
      </div>
      <p class="card-saved">Saved to task</p>
      <details class="card-delivery" open={disclosed}
        onToggle={(event) => {
          const open = (event.currentTarget as HTMLDetailsElement).open;
          if (open !== disclosed) onDisclosure(open);
        }}>
        <summary>{delivery.label}</summary>
        <p>{delivery.detail}</p>
      </details>
    </article>
  );
}
