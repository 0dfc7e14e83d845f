// The bodies of the "Request review" dialog and of the decision dialog. They edit the draft
// they are given; the section stores it, sends it and records the outcome. Their text fields hold
// what is typed, so a key renders the field alone.
import { useFieldBox } from "../core/field_box";
import { useLocalDraft } from "../core/local_draft";
import { short } from "./checkpoints";
import {
  declaredBy, draftPartial, headOf, requestLimits, type DecisionDraft, type EffectiveDecision, type Flags, type RequestDraft, type RequestView,
} from "./request_rules";
import { requestTexts as t } from "./request_texts";

export interface RequestDialogBodyProps {
  draft: RequestDraft | null;
  preparing: boolean;
  error: string | null;
  busy: boolean;
  online: boolean;
  sendable: boolean;
  taskVersion: number;
  notRetained: boolean;
  onChange: (draft: RequestDraft) => void;
  // A key in a reason, kept by the section without rendering the dialog.
  onReason: (kind: "missing" | "unresolved", key: string, reason: string) => void;
  onBlur: () => void;
  onSend: () => void;
  onCheck: () => void;
  onRetryOriginal: () => void;
  onNewDraft: (opener: HTMLElement) => void;
}

// "n of m repositories included": checkpoint entries of all entries and unresolved keys.
export const scopeCount = (request: RequestView["request"]) =>
  `${request.repository_scope.filter((e) => e.disposition === "checkpoint").length} of ${
    request.repository_scope.length + request.unresolved_repository_keys.length} repositories included`;

export function FrozenIntent(props: { version: number; snapshot: RequestView["request"]["task_snapshot"] | null }) {
  const snapshot = props.snapshot ?? {};
  const status = (typeof snapshot.status === "string" && snapshot.status !== "" ? snapshot.status : "todo").replace(/_/g, " ");
  return (
    <div class="frozen-intent">
      <p class="section-eyebrow">Frozen brief and criteria · Task v{props.version}</p>
      <p class="frozen-title">{snapshot.title ?? ""}</p>
      <p class="frozen-text">{snapshot.description ? snapshot.description : t.noBrief}</p>
      <p class="small">{t.criteria}</p>
      <p class="frozen-text">{snapshot.acceptance_criteria ? snapshot.acceptance_criteria : t.noCriteria}</p>
      <p class="small">Status: {status}{snapshot.blocked_reason ? ` · ${snapshot.blocked_reason}` : ""}</p>
    </div>
  );
}


const valueOf = (event: Event) => (event.currentTarget as HTMLInputElement).value;

export function RequestDialogBody(props: RequestDialogBodyProps) {
  const draft = props.draft;
  if (props.preparing) return <p role="status">{t.preparing}</p>;
  if (!draft) {
    return (
      <>
        <p role="alert" class="field-error">{props.error ?? t.scopeUnavailable}</p>
        <div class="dialog-actions">
          <button type="button" class="button" onClick={(event) => props.onNewDraft(event.currentTarget)}>{t.refreshScope}</button>
        </div>
      </>
    );
  }
  const editing = draft.state === "editing";
  const declared = draft.task.repository_keys ?? [];
  const partial = draftPartial(draft);
  const change = (patch: Partial<RequestDraft>) => props.onChange({ ...draft, ...patch });
  const toggle = (id: string, on: boolean) => {
    const selected = on ? [...draft.selected.filter((s) => s !== id), id] : draft.selected.filter((s) => s !== id);
    const missing = { ...draft.missing };
    if (on && !headOf(draft, id)) missing[id] = missing[id] ?? "";
    if (!on) delete missing[id];
    change({ selected: draft.repositories.map((r) => r.id).filter((r) => selected.includes(r)), missing });
  };
  return (
    <>
      <p class="dialog-lead">{draft.task.title ?? ""} · Task v{draft.task.version}</p>
      <p>{t.covers}</p>
      <FrozenIntent version={draft.task.version} snapshot={{
        title: draft.task.title, description: draft.task.description as string | undefined,
        acceptance_criteria: draft.task.acceptance_criteria as string | undefined,
        status: draft.task.status as string | undefined, blocked_reason: draft.task.blocked_reason as string | undefined,
      }} />
      <fieldset class="review-scope" disabled={props.busy || !editing}>
        <legend>{t.declaredFieldset}</legend>
        {draft.repositories.length === 0 ? <p>{t.registerFirst}</p> : null}
        {declared.length === 0 ? <p>{t.noDeclared}</p> : null}
        {draft.repositories.map((repository) => {
          const isDeclared = declaredBy(draft, repository);
          const on = draft.selected.includes(repository.id);
          const head = headOf(draft, repository.id);
          const missing = repository.id in draft.missing;
          return (
            <div key={repository.id} class="scope-row">
              <label class="tick">
                <input type="checkbox" checked={on || isDeclared} disabled={isDeclared}
                  onChange={(event) => toggle(repository.id, (event.currentTarget as HTMLInputElement).checked)} />
                <span>{repository.name} <span class="mono small">{repository.key}</span>{isDeclared ? t.declaredByTask : t.additional}</span>
              </label>
              {on && head ? (
                <label class="field">
                  <span>{t.include}</span>
                  <select aria-label={`Disposition for ${repository.key}`} value={missing ? "missing" : "checkpoint"}
                    onChange={(event) => {
                      const next = { ...draft.missing };
                      if ((event.currentTarget as HTMLSelectElement).value === "missing") next[repository.id] = next[repository.id] ?? "";
                      else delete next[repository.id];
                      change({ missing: next });
                    }}>
                    <option value="checkpoint">Checkpoint {short(head.head_revision)}</option>
                    <option value="missing">{t.missingFromRequest}</option>
                  </select>
                </label>
              ) : null}
              {on && !head ? <p class="small">{t.noPublished}</p> : null}
              {on && missing ? (
                <label class="field">
                  <span>Missing reason for {repository.key}</span>
                  <ReasonField draft={draft} kind="missing" reasonKey={repository.id} onReason={props.onReason}
                    onBlur={props.onBlur} />
                </label>
              ) : null}
            </div>
          );
        })}
        {Object.keys(draft.unresolved).map((key) => (
          <div key={key} class="scope-row">
            <p>{key}{t.unresolved}</p>
            <label class="field">
              <span>Unresolved reason for {key}</span>
              <ReasonField draft={draft} kind="unresolved" reasonKey={key} onReason={props.onReason} onBlur={props.onBlur} />
            </label>
          </div>
        ))}
        <label class="tick">
          <input type="checkbox" checked={draft.asserted}
            onChange={(event) => change({ asserted: (event.currentTarget as HTMLInputElement).checked })} />
          <span>{t.assert}</span>
        </label>
      </fieldset>
      {partial ? <p class="notice">{t.partialNotice}</p> : null}
      {draft.task.version < props.taskVersion ? <p class="notice">{t.draftTaskChanged}</p> : null}
      {!props.online ? <p class="notice">{t.reconnectBefore}</p> : null}
      {draft.state === "pending" ? <p class="notice">{t.requestPending}</p> : null}
      {draft.state === "confirmed" ? <p class="notice">{t.requestConfirmed}</p> : null}
      {draft.state === "failed" ? <p class="notice">{t.requestFailed}</p> : null}
      {draft.state === "pending" ? (
        <button type="button" class="text-button" disabled={props.busy} onClick={props.onCheck}>{t.checkSaved}</button>
      ) : null}
      {draft.state === "pending" && props.notRetained ? (
        <button type="button" class="text-button" disabled={props.busy || !props.online} onClick={props.onRetryOriginal}>
          {t.retryOriginal}
        </button>
      ) : null}
      {props.error ? <p role="alert" class="field-error">{props.error}</p> : null}
      <div class="dialog-actions">
        <button type="button" class="button" disabled={props.busy}
          onClick={(event) => props.onNewDraft(event.currentTarget)}>{t.startNewDraft}</button>
        <button type="button" class="button primary" disabled={!props.sendable} onClick={props.onSend}>
          {partial ? t.requestPartial : t.requestTitle}
        </button>
      </div>
    </>
  );
}

function ReasonField(props: {
  draft: RequestDraft; kind: "missing" | "unresolved"; reasonKey: string;
  onReason: RequestDialogBodyProps["onReason"]; onBlur: () => void;
}) {
  const { kind, reasonKey } = props;
  const [draft, setDraft] = useLocalDraft(props.draft, (typed) => props.onReason(kind, reasonKey, typed[kind][reasonKey] ?? ""));
  return (
    <input type="text" maxLength={requestLimits.reason} value={draft[kind][reasonKey] ?? ""} onBlur={props.onBlur}
      onInput={(event) => setDraft({ ...draft, [kind]: { ...draft[kind], [reasonKey]: valueOf(event) } })} />
  );
}

export interface DecisionDialogBodyProps {
  draft: DecisionDraft;
  flags: Flags;
  own: EffectiveDecision | null;
  current: boolean;
  error: string | null;
  busy: boolean;
  recordable: boolean;
  noteValid: boolean;
  notRetained: boolean;
  partial: boolean;
  // A key in the note, kept by the section without rendering the dialog.
  onNote: (note: string) => void;
  onBlur: () => void;
  onRecord: () => void;
  onCheck: () => void;
  onRetryOriginal: () => void;
  onCreateNew: ((opener: HTMLElement) => void) | null;
  onReconsider: () => void;
}

const decisionWord = (own: EffectiveDecision | null) =>
  !own ? "none" : own.decision === "approve" ? "approval" : "changes requested";

export function DecisionDialogBody(props: DecisionDialogBodyProps) {
  const { draft, flags } = props;
  const request = draft.request;
  const newer = (props.own?.id ?? null) !== draft.previous;
  const off = !flags.current || flags.outside || flags.readingOutside;
  const targetWord = flags.taskVersionChanged ? t.targetTaskChanged : flags.outside ? t.targetCoverageChanged : t.targetUnavailable;
  return (
    <>
      <p class="dialog-lead">Task v{request.task_version} · Request {short(request.id)}</p>
      <p>{scopeCount(request)}</p>
      {props.partial ? <p class="notice">{t.partialApproval}</p> : null}
      <label class="field">
        <span>{t.decisionNote}</span>
        <DecisionNote draft={draft} disabled={draft.state !== "editing" || props.busy} onNote={props.onNote}
          onBlur={props.onBlur} />
      </label>
      <p class="small">{t.recordedByAccount}</p>
      {off ? <p class="notice">{targetWord}{t.targetRetained}</p> : null}
      {newer ? <p class="notice">{t.newerDecision}{decisionWord(props.own)}{t.newerDecisionEnd}</p> : null}
      {draft.state === "pending" ? <p class="notice">{t.decisionPending}</p> : null}
      {draft.state === "confirmed" ? <p class="notice">{t.decisionConfirmed}</p> : null}
      {draft.state === "failed" ? <p class="notice">{t.decisionFailed}</p> : null}
      {draft.state === "pending" ? (
        <button type="button" class="text-button" disabled={props.busy} onClick={props.onCheck}>{t.checkSaved}</button>
      ) : null}
      {draft.state === "pending" && props.notRetained ? (
        <button type="button" class="text-button" disabled={props.busy} onClick={props.onRetryOriginal}>{t.retryOriginal}</button>
      ) : null}
      {!props.noteValid ? <p role="alert" class="field-error">{t.noteInvalid}</p> : null}
      {props.error ? <p role="alert" class="field-error">{props.error}</p> : null}
      <div class="dialog-actions">
        {(!flags.current || flags.outside) && props.onCreateNew ? (
          <button type="button" class="button" onClick={(event) => props.onCreateNew!(event.currentTarget)}>{t.createNew}</button>
        ) : null}
        {(newer || draft.state === "failed") && !flags.outside ? (
          <button type="button" class="button" disabled={!flags.current || props.busy} onClick={props.onReconsider}>{t.reconsider}</button>
        ) : null}
        <button type="button" class="button primary" disabled={!props.recordable} onClick={props.onRecord}>
          {draft.decision === "approve" ? t.recordApproval : t.recordChanges}
        </button>
      </div>
    </>
  );
}

function DecisionNote(props: { draft: DecisionDraft; disabled: boolean; onNote: (note: string) => void; onBlur: () => void }) {
  const [draft, setDraft] = useLocalDraft(props.draft, (typed) => props.onNote(typed.note));
  const box = useFieldBox<HTMLSpanElement>();
  return (
    <span class="field-box" ref={box}>
      <textarea maxLength={requestLimits.note} placeholder={t.notePlaceholder} value={draft.note} disabled={props.disabled}
        onBlur={props.onBlur}
        onInput={(event) => setDraft({ ...draft, note: (event.currentTarget as HTMLTextAreaElement).value })} />
    </span>
  );
}
